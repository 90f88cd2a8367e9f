// The SQL name of a query member: the column alias its value has in the generated script
// and in the result. A name is a plain identifier in every dialect (ASCII letters, digits
// and "_", never starting with a digit or "_", never a reserved word), at most 30
// characters, unique among the names of its session, and the same text (case ignored)
// always gets the same name while the session keeps its names.
#pragma once

#include <string>
#include <string_view>

namespace qel {

class TMDSession;

std::string TranslateToSqlName(TMDSession& session, std::string_view text);
// A model table name (it holds "%") is translated; any other text comes back unchanged.
std::string TranslateIfTable(TMDSession& session, std::string_view text);

}  // namespace qel
