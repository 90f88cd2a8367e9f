/*
 * Takes apart the text of a request: header lines into a map or a single looked-up value, and a
 * URL into a dotted method path with parallel lists of parameter names and values. Path and names
 * go through the strict DecodeURLText, so one malformed escape in them ends SplitRequestURL with
 * an EConvertError. Values are handed on still encoded. The deflate test reads an Accept-Encoding
 * value, either directly or out of the parsed map.
 */
#include "http/request_url.h"

#include "http/http_text.h"
#include "recordset/date_time.h"

namespace qel {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

THttpHeaderMap ParseHeaderText(std::string_view text) {
  THttpHeaderMap headers;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated header keeps its last value, as in FindHeaderValue.
    headers.insert_or_assign(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

// Scans the text without building a map. The result is a view into text and lives no longer than
// it does; a missing header and one with an empty value both give an empty view.
std::string_view FindHeaderValue(std::string_view text, std::string_view name) {
  std::string_view found;
  while (!text.empty()) {
    const size_t end = text.find("\r\n");
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    // The length test comes first because it makes the index of the colon valid.
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !AnsiSameText(line.substr(0, name.size()), name))
      continue;
    found = line.substr(name.size() + 1);
    while (!found.empty() && found.front() == ' ') found.remove_prefix(1);
  }
  return found;
}

std::string DecodeURLText(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must lie inside the text, so a "%" or "%4" at the end throws as well.
    const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) throw EConvertError("Invalid hex digit in URL");
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::string DecodeQueryText(std::string_view text) {
  // Plus signs are replaced before the escapes are decoded, otherwise an escaped plus would turn
  // into a blank: "a+b%2Bc" gives "a b+c".
  std::string plain(text);
  for (char& c : plain)
    if (c == '+') c = ' ';
  return DecodeURLText(plain);
}

namespace {

// The path decoded, but for "%2F" and "%00", which stay as they came.
std::string DecodePathText(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  size_t start = 0;
  // Stops only at the two kept escapes and decodes the stretch before each in one piece:
  // "a%2Fb%20c" becomes "a%2Fb c". A kept "%2F" is thus not taken for a segment separator later.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    const bool slash = text[i + 1] == '2' && (text[i + 2] == 'F' || text[i + 2] == 'f');
    const bool nul = text[i + 1] == '0' && text[i + 2] == '0';
    if (!slash && !nul) continue;
    decoded += DecodeURLText(text.substr(start, i - start));
    decoded.append(text.substr(i, 3));
    start = i + 3;
    i += 2;
  }
  decoded += DecodeURLText(text.substr(start));
  return decoded;
}

}  // namespace

void SplitRequestURL(std::string_view url, std::string& method_path,
                     std::vector<std::string>& names, std::vector<std::string>& values) {
  constexpr size_t kApiPrefix = 5;  // "/api/"
  names.clear();
  values.clear();
  const size_t question = url.rfind('?');
  std::string_view path = url.substr(0, question);
  // The prefix is cut by length, without comparing it; a path of five characters or fewer gives an
  // empty method path.
  path = path.size() > kApiPrefix ? path.substr(kApiPrefix) : std::string_view();
  method_path = DecodePathText(path);
  // A "/" between segments becomes a dot; one inside a key's parentheses ("('a/b')") is the
  // key's own character.
  int depth = 0;
  bool quoted = false;
  // Parentheses inside quotes are not counted, and a doubled quote toggles twice, so the key stays
  // quoted. "Orders('a/b')/Items" becomes "Orders('a/b').Items". The last character is not
  // visited, which leaves a trailing "/" in place.
  for (size_t i = 0; i + 1 < method_path.size(); ++i) {
    const char c = method_path[i];
    if (depth > 0 && c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == '/' && depth == 0) method_path[i] = '.';
  }
  if (question == std::string_view::npos) return;

  std::string_view query = url.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t equals = pair.find('=');
    const std::string name = DecodeQueryText(pair.substr(0, equals));
    // Skipped before either list grows, so names and values keep matching indexes. "a=1&_=5&b"
    // gives the names a and b with the values "1" and "".
    if (name == "_") continue;
    names.push_back(name);
    values.emplace_back(equals == std::string_view::npos ? std::string_view()
                                                         : pair.substr(equals + 1));
  }
}

bool AcceptsDeflate(const THttpHeaderMap& headers) {
  const auto found = headers.find(std::string_view("accept-encoding"));
  return found != headers.end() && AcceptsDeflateValue(found->second);
}

bool AcceptsDeflateValue(std::string_view accept_encoding) {
  std::string_view list = accept_encoding;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view token = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const size_t semicolon = token.find(';');
    // The first "deflate" entry decides; the comparison is case-sensitive.
    if (TrimBlanks(token.substr(0, semicolon)) != "deflate") continue;
    if (semicolon == std::string_view::npos) return true;
    // "deflate;q=0" (any spelling of a zero quality) refuses it.
    std::string_view params = TrimBlanks(token.substr(semicolon + 1));
    // A parameter other than a quality does not refuse the coding.
    if (params.size() < 2 || (params[0] != 'q' && params[0] != 'Q') || params[1] != '=')
      return true;
    params.remove_prefix(2);
    // A character other than "0" and "." makes the quality count as nonzero: "0.5" accepts,
    // "0.000" refuses, and so does an empty quality.
    return params.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

}  // namespace qel
