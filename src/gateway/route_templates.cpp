/*
 * Rewrites a URL by comparing tokens: one tokenizer cuts the URL and the templates' texts, a
 * matching source binds its placeholders to the URL's tokens, and the target's tokens are joined
 * with those bindings. The URL is cut once per call, a target only after its source has matched,
 * and nothing is kept between calls.
 */
#include "gateway/route_templates.h"

#include <map>

namespace qel {
namespace {

struct TToken {
  std::string text;
  bool placeholder = false;
};

bool IsWordChar(char c) {
  // Bytes from 0x80 up count as word characters, so a UTF-8 letter stays inside one token; the
  // cast is needed where char is signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || static_cast<unsigned char>(c) >= 0x80;
}

// A URL has no placeholders: its braces are characters like any other.
std::vector<TToken> Tokens(std::string_view text, bool placeholders) {
  std::vector<TToken> tokens;
  for (size_t i = 0; i < text.size();) {
    if (IsWordChar(text[i])) {
      const size_t start = i;
      while (i < text.size() && IsWordChar(text[i])) ++i;
      tokens.push_back({std::string(text.substr(start, i - start)), false});
    } else if (placeholders && text[i] == '{' && text.find('}', i) != std::string_view::npos) {
      const size_t close = text.find('}', i);
      tokens.push_back({std::string(text.substr(i + 1, close - i - 1)), true});
      i = close + 1;
    } else {
      // An opening brace with no closing one after it also ends here, as a literal character.
      tokens.push_back({std::string(1, text[i]), false});
      ++i;
    }
  }
  return tokens;
}

}  // namespace

std::string ApplyRouteTemplates(const std::vector<TRouteTemplate>& templates, std::string_view url) {
  if (templates.empty()) return std::string(url);
  const std::vector<TToken> parts = Tokens(url, false);
  for (const TRouteTemplate& route : templates) {
    const std::vector<TToken> source = Tokens(route.source, true);
    // "/app/{name}" makes four tokens, as "/app/crm" does; "/app/crm/" makes five and is passed
    // over.
    if (source.size() != parts.size()) continue;
    std::map<std::string, std::string> bound;
    bool matches = true;
    for (size_t i = 0; matches && i < source.size(); ++i) {
      if (source[i].placeholder)
        bound[source[i].text] = parts[i].text;
      else
        matches = source[i].text == parts[i].text;
    }
    if (!matches) continue;
    std::string out;
    for (const TToken& token : Tokens(route.target, true)) {
      if (!token.placeholder) {
        out += token.text;
      } else if (const auto found = bound.find(token.text); found != bound.end()) {
        out += found->second;
      }
    }
    return out;
  }
  return std::string(url);
}

}  // namespace qel
