// The words that no generated column name may be: the reserved words of the databases a
// multidimensional query runs on (Firebird, PostgreSQL, SQL Server, in their current
// releases), so that a name made from a member's text is a plain identifier everywhere.
#pragma once

#include <string_view>

namespace qel {

// Compares the upper-case ASCII text, as SQL names are made.
bool IsSqlReservedWord(std::string_view upper);

}  // namespace qel
