// The texts of a request context made from a request's head: the header text (the
// well-known headers first, in their order, then the others as they came, and the
// server's own last) and the path, decoded and resolved.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string>
#include <string_view>

namespace qel {

// The well-known request headers, in the order the header text lists them.
constexpr std::string_view kKnownRequestHeaders[] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer",
    "Transfer-Encoding", "Upgrade", "Via", "Warning", "Allow", "Content-Length",
    "Content-Type", "Content-Encoding", "Content-Language", "Content-Location",
    "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept", "Accept-Charset",
    "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host",
    "If-Match", "If-Modified-Since", "If-None-Match", "If-Range", "If-Unmodified-Since",
    "Max-Forwards", "Proxy-Authorization", "Referer", "Range", "TE", "Translate",
    "User-Agent"};

inline boost::beast::string_view Boost(std::string_view text) { return {text.data(), text.size()}; }

// Where a request header goes in the header text: its place in kKnownRequestHeaders, or
// kOtherHeader, or kServerOnlyHeader (dropped). Beast has already named most fields
// (without case, as AnsiSameText compares these ASCII names): the name is compared only
// for a field Beast does not know.
constexpr int kOtherHeader = -1;
constexpr int kServerOnlyHeader = -2;
int HeaderPlace(boost::beast::http::field field, std::string_view name);

// A header value as part of a line of the header text: line breaks and NULs become blanks.
void AppendHeaderValue(std::string& text, std::string_view value);

// A header value as one line of the header text.
void AppendHeaderLine(std::string& text, std::string_view name, std::string_view value);

// The path of a request target, percent-decoded, with "." and ".." segments resolved so
// that no path climbs above the root, as Windows-1252 text.
std::string CookedPath(std::string_view target);

}  // namespace qel
