// Defaults written into the existing rows of a table whose columns got one, and the blank
// row (key -2000000000) of tables the dictionary marks for it.
#pragma once

#include <string>
#include <vector>

#include "schema/table_evolution.h"

namespace qel {

// Recovering re-applies every default of the table (a run stopped in the middle).
void ApplyDefaults(TTableEvolution& table, const std::vector<std::string>& fields,
                   bool recovering);
void CreateBlankRow(TTableEvolution& table);

inline constexpr int32_t kActivityRestructure = 1;
inline constexpr int32_t kActivityDefaults = 2;
inline constexpr int32_t kActivityBlankRow = 10;

}  // namespace qel
