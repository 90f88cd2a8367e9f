// The values of a case's parameters as the script engine asks for its variables.
#pragma once

#include <string>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/variant.h"
#include "mdq_diff/mdq_cases.h"
#include "recordset/variant_convert.h"

namespace qel::mdq_diff {

// The parameter named `name` (without case): true with its field kind and value.
inline bool ResolveCaseParam(const std::vector<TCaseParam>& params, const std::string& name, int32_t& kind,
                             Variant& value) {
  for (const TCaseParam& param : params) {
    if (!AnsiSameText(name, param.name)) continue;
    switch (param.kind) {
      case TParamKind::kInteger:
        kind = 3;
        value = Variant(static_cast<int32_t>(std::stol(param.value)));
        return true;
      case TParamKind::kDate:
        kind = 11;
        value = Variant::Date(ParseDateTime(param.value));
        return true;
      case TParamKind::kText:
        kind = 1;
        value = Variant(std::string(param.value));
        return true;
    }
  }
  return false;
}

}  // namespace qel::mdq_diff
