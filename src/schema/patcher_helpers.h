// Small helpers the patcher's steps share: typed parameters, the text of a result column,
// trimming as the script rules trim.
#pragma once

#include <string>

#include "db/db_interfaces.h"
#include "foundation/field_type.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"

namespace qel {

inline void SetParam(IqelParams* params, int32_t index, TFieldType type, const VarData& value) {
  params->SetValue(index, static_cast<int32_t>(type), &value.Raw());
}

inline std::string ColumnText(IqelBaseFields* fields, int32_t index) {
  VarData value;
  fields->GetValue(index, value.Out());
  return VarToText(ToVariant(value.Raw()));
}

inline int32_t ColumnInteger(IqelBaseFields* fields, int32_t index) {
  VarData value;
  fields->GetValue(index, value.Out());
  return VarToInteger(ToVariant(value.Raw()));
}

// A name as a double-quoted identifier, its own double quotes doubled.
inline std::string QuotedName(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Without the blanks and control characters at either end.
inline std::string TrimText(const std::string& text) {
  size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  size_t last = text.size();
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

}  // namespace qel
