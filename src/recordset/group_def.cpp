/*
 * Matches the reserved group name without regard to case and passes other names through unchanged.
 */
#include "recordset/group_def.h"

#include "foundation/ansi_case.h"

namespace qel {

std::string TQELGroupDef::StoredName(std::string_view name) {
  return AnsiSameText(name, "Dados Gerais") ? std::string() : std::string(name);
}

}  // namespace qel
