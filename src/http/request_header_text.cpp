// The header text and the cooked path of a request context, made from a request's head.
#include "http/request_header_text.h"

#include <array>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "http/http_text.h"

namespace qel {

namespace http = boost::beast::http;

namespace {

// Headers only the server itself writes into the header text.
constexpr std::string_view kServerOnlyHeaders[] = {"RemoteIP", "ConnectionID"};

// The target's path needs no decoding and no resolving: no escape, no byte past ASCII, no
// empty, "." or ".." segment (its cooked form is then the path itself).
bool IsPlainPath(std::string_view path) {
  // An empty path is not plain, so CookedPath takes its long way and answers "/".
  if (path.empty() || path.front() != '/') return false;
  for (const char c : path)
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    // An empty segment is fine only as the end of a path with a trailing "/".
    if (segment.empty() ? slash != path.size() : segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

static_assert(std::size(kKnownRequestHeaders) <= 64, "places are kept in a 64-bit mask");

int HeaderPlace(http::field field, std::string_view name) {
  // Built once, on the first call. A well-known name that Beast does not know gets no entry here
  // and is found by the name loop below. An int8_t is wide enough because places stay under 64:
  // "Host", for one, is stored as 28.
  static const auto places = [] {
    std::array<int8_t, 1024> table;
    table.fill(static_cast<int8_t>(kOtherHeader));
    for (size_t i = 0; i < std::size(kKnownRequestHeaders); ++i) {
      const auto known = http::string_to_field(Boost(kKnownRequestHeaders[i]));
      if (known != http::field::unknown && static_cast<size_t>(known) < table.size())
        table[static_cast<size_t>(known)] = static_cast<int8_t>(i);
    }
    return table;
  }();
  // A field that Beast knows but the list lacks answers kOtherHeader from the table, without any
  // name comparison.
  if (field != http::field::unknown && static_cast<size_t>(field) < places.size())
    return places[static_cast<size_t>(field)];
  for (size_t i = 0; i < std::size(kKnownRequestHeaders); ++i)
    if (AnsiSameText(name, kKnownRequestHeaders[i])) return static_cast<int>(i);
  for (std::string_view own : kServerOnlyHeaders)
    if (AnsiSameText(name, own)) return kServerOnlyHeader;
  return kOtherHeader;
}

void AppendHeaderValue(std::string& text, std::string_view value) {
  // Cleaning starts at the old end of the text, so the line breaks that close earlier lines stay.
  // Each replaced character gives one blank, and a value can therefore not begin a header line of
  // its own.
  const size_t start = text.size();
  text.append(value);
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') text[i] = ' ';
  }
}

void AppendHeaderLine(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += ": ";
  AppendHeaderValue(text, value);
  text += "\r\n";
}

std::string CookedPath(std::string_view target) {
  // An absolute target loses its scheme and authority; with no slash after them the path is "/".
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the path.
  target = target.substr(0, target.find_first_of("?#"));
  if (IsPlainPath(target)) return std::string(target);
  std::string decoded;
  // An escape without two hex digits is copied as it stands, not refused.
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && HexValue(target[i + 1]) >= 0 &&
        HexValue(target[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2]));
      i += 2;
    } else {
      decoded += target[i];
    }
  }
  // Segments are split after decoding, so an escaped dot or slash counts like a plain one. A ".."
  // with nothing left to remove does nothing, which keeps the path under the root.
  // "/a/%2E%2E/b//c/" leaves the segments b and c and gives "/b/c/". The views point into decoded,
  // which must not change until the path is built.
  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  const bool trailing = !rest.empty() && rest.back() == '/';
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string path;
  for (std::string_view segment : segments) {
    path += '/';
    path += segment;
  }
  if (path.empty() || trailing) path += '/';
  return DecodeUTF8ToAnsi(path);
}

}  // namespace qel
