// Splits a file of SQL statements as database tools write them: each statement ends with
// ";" at the end of a line, lines beginning with "--" are comments, and a last statement
// may lack its ";".
#pragma once

#include <string>
#include <vector>

namespace qel {

std::vector<std::string> SplitSqlStatements(const std::string& text);
// Whether the statement is a bare COMMIT (any case and spacing).
bool IsCommitStatement(const std::string& statement);
// Whether a DDL text makes or drops one of the system's temporary objects ("TMP_" tables,
// views and procedures of one transaction or call): such DDL changes nothing that prepared
// statements or cached metadata hold, as those objects come and go with every request.
bool IsTemporaryObjectDdl(const std::string& sql);

}  // namespace qel
