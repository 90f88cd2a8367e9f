// Names whose values are secrets wherever a log or trace would show a value by its name: a
// password (any name that holds "password" or "senha") or a token.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace qel {

inline bool IsSecretName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "token" || lower == "$token" || lower.find("password") != std::string::npos ||
         lower.find("senha") != std::string::npos;
}

}  // namespace qel
