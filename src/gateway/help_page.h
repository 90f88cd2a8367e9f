// Help pages for developers of web clients: for a library, a page with its objects and
// methods in a navigation column and, for the chosen object, one section per method with
// its verb and URL, its documentation ("doc/<library>/<object>.<method>.md" or ".html"),
// its parameters and results in tables and a sample request. A profile's translation file
// ("<library>.<profile>.translation.json" beside the program) overrides descriptions and
// hides methods or fields. Everything the page echoes is HTML-escaped.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// The page as UTF-8 HTML. `profile`, `object` and `session` are the query options as sent
// (not yet percent-decoded); with a session ("$session") every link of the page carries it,
// so that a browser following them stays logged in. Raises "Invalid profile" for a profile
// that is not a plain name, and the JSON parser's error for a translation file that is not
// valid JSON.
std::string WriteHelpPage(std::string_view library, std::string_view profile,
                          std::string_view object, std::string_view session = {});

// The text with "&", "<", ">", '"' and "'" written as entities.
std::string EscapeHtml(std::string_view text);

// The text lower-cased with every space replaced by "-".
std::string HelpAnchor(std::string_view text);

// Markdown (UTF-8) as HTML (UTF-8).
std::string MarkdownToHtml(std::string_view markdown);

}  // namespace qel
