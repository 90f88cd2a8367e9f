// SQL names (tables, parameters, dialect keywords) as the back ends read them: ASCII
// letters, digits, '_' and '$', compared and stored in upper case.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace qel {

inline std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

inline bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

inline bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// A name as a server that folds unquoted names to lower case answers one: a name start,
// then name characters, no upper-case letter.
inline bool IsFoldedName(const std::string& name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return IsNameChar(c) && !std::isupper(static_cast<unsigned char>(c));
  });
}

inline bool SameAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace qel
