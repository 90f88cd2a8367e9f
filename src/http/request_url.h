// The small steps every gateway request goes through before it reaches a method: the
// percent-decoding of URL text, the split of a path under "/api/" into a dotted method
// name and its query options, the request headers as a map, and whether the reply may be
// deflated.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ansi_case.h"

namespace qel {

// Request headers by name, names compared without case; a repeated header keeps its last
// value.
struct THttpHeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return AnsiCompareText(a, b) < 0;
  }
};
using THttpHeaderMap = std::map<std::string, std::string, THttpHeaderNameLess>;

// The header text of a request context ("Name: value" lines ended by CR LF) as a map;
// spaces after the colon are skipped, lines without a colon ignored.
THttpHeaderMap ParseHeaderText(std::string_view text);

// The value of one header in such a text, read in place (no map is built): as the map has
// it, names compared without case, the last of a repeated header, spaces after the colon
// skipped; empty when absent.
std::string_view FindHeaderValue(std::string_view text, std::string_view name);

// Every "%" followed by two hexadecimal digits becomes the byte they give; "+" stays.
// Raises EConvertError "Invalid hex digit in URL" for a "%" without two hex digits after
// it.
std::string DecodeURLText(std::string_view text);

// Percent-decodes a text of a query string, where "+" stands for a space (as HTML forms and
// client libraries send it; "%2B" is a plus). Raises as DecodeURLText.
std::string DecodeQueryText(std::string_view text);

// A request URL under "/api/": the method path (the text after "/api/" up to the last "?",
// percent-decoded, every "/" but a final one and those inside a key's parentheses
// ("set('a/b')") turned into "."; an escaped "/" or NUL stays as
// it came, so that it never separates or ends a name), and the query options after the last
// "?" as two parallel arrays, the names decoded (DecodeQueryText), the values as they came.
// Options named "_" (cache breakers) are skipped. Raises as DecodeURLText on a bad escape.
void SplitRequestURL(std::string_view url, std::string& method_path,
                     std::vector<std::string>& names, std::vector<std::string>& values);

// Whether the client lists "deflate" among its accepted encodings (the header
// "Accept-Encoding"), and has not refused it with a quality of 0.
bool AcceptsDeflate(const THttpHeaderMap& headers);
// The same from the header's value.
bool AcceptsDeflateValue(std::string_view accept_encoding);

}  // namespace qel
