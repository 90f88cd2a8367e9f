// The broker's own tables on a PostgreSQL database: "qelsys_main" (the database's identity,
// one row), "qelsys_mutex" (named lock rows) and "qelsys_trace" (per-user trace settings),
// made at the first connection of a process to a data source when missing, each in a
// transaction of its own that commits before the connection serves anyone. Made later,
// inside a caller's transaction, a table would stay unseen by the other connections until
// that commit, and a rollback would take it away.
#pragma once

#include <string>

namespace qel {

class TOdbcDatabase;

// Once per process and alias (again after a failure). A user who may not make tables
// still gets the connection: what needs the table then fails with the server's message.
void EnsurePostgresSystemTables(TOdbcDatabase& database, const std::string& alias);

// Forgets which data sources were looked at (tests that drop the tables).
void ForgetPostgresSystemTables();

}  // namespace qel
