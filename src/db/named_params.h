// The scanner of statement texts with ":name" parameters, shared by the back ends whose
// servers take "?" markers: each parameter becomes a "?", and the names are listed once
// each (compared without case) with, per marker, the position of its name. Quoted texts
// and names, comments and, where the dialect has them, "::" casts are left alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

struct TNamedParamsSQL {
  std::string text;                // the statement with "?" markers
  std::vector<std::string> names;  // ":name" upper-cased, ":\"Name\"" as written, "?" as PARAM_<n>
  std::vector<int32_t> positions;  // per marker, its name's index in `names`
};

// double_colon_casts: "::" is a cast (PostgreSQL), not the start of a parameter.
TNamedParamsSQL ParseNamedParams(const std::string& sql, bool double_colon_casts = false);

}  // namespace qel
