#include "recordset/group_def.h"

#include "recordset/text_case.h"

namespace qel {

std::string TQELGroupDef::StoredName(std::string_view name) {
  return SameTextNoCase(name, "Dados Gerais") ? std::string() : std::string(name);
}

}  // namespace qel
