// One pass over the text; quotes and comments are copied whole.
#include "db/named_params.h"

#include "db/ascii_names.h"

namespace qel {

// Rewrites a statement's parameters as "?" markers and records which name each marker stands for.
// The branches are tried in order at each position, and each moves i past what it consumed, so a
// colon or question mark inside a literal or comment is not taken for a parameter. The add helper
// alone writes markers, which keeps positions in step with them.
TNamedParamsSQL ParseNamedParams(const std::string& sql, bool double_colon_casts) {
  TNamedParamsSQL out;
  out.text.reserve(sql.size());
  const size_t n = sql.size();
  auto add = [&out](std::string name) {
    int32_t index = -1;
    // A repeated name reuses its first index: ":a + :b + :a" gives names A, B and positions 0, 1,
    // 0.
    for (size_t k = 0; k < out.names.size() && index < 0; ++k)
      if (SameAscii(out.names[k], name)) index = static_cast<int32_t>(k);
    if (index < 0) {
      index = static_cast<int32_t>(out.names.size());
      out.names.push_back(std::move(name));
    }
    out.positions.push_back(index);
    out.text += '?';
  };
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {  // quoted text or name; a doubled quote stays inside
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unclosed quote leaves j at n; the cap keeps i from passing the end.
      j = std::min(j + 1, n);
      out.text.append(sql, i, j - i);
      i = j;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      j = j == std::string::npos ? n : j;
      out.text.append(sql, i, j - i);
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string::npos ? n : j + 2;
      out.text.append(sql, i, j - i);
      i = j;
    } else if (double_colon_casts && c == ':' && i + 1 < n && sql[i + 1] == ':') {
      // Both colons go together, or the second one in "x::int" would start a parameter INT.
      out.text += "::";
      i += 2;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == '"') {
      const size_t j = sql.find('"', i + 2);
      if (j == std::string::npos) {
        out.text.append(sql, i, n - i);
        break;
      }
      add(sql.substr(i + 2, j - i - 2));
      i = j + 1;
    } else if (c == ':' && i + 1 < n && IsNameStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsNameChar(sql[j])) ++j;
      add(UpperAscii(sql.substr(i + 1, j - i - 1)));
      i = j;
    } else if (c == '?') {
      // Numbered by the markers before it, named ones included: "a = :x AND b = ?" yields PARAM_1.
      add("PARAM_" + std::to_string(out.positions.size()));
      ++i;
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

}  // namespace qel
