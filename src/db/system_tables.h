// The broker's own tables (the key/value store's, the change log's markers, ...) are made
// at their first use on a connection of their own, whose statement commits before the
// caller goes on. Made inside a caller's transaction instead, a table would stay unseen by
// the broker's other connections until that commit (a named lock's, a second store's),
// and a rollback would take it away again while the process believed it made.
#pragma once

#include <string>

namespace qel {

// The database's identity table: one row (held to one by its key, so that two first users
// racing to add it leave one) with the columns the schema patcher keeps there as well, so
// that whichever of the two makes it first, both find theirs.
inline constexpr const char kMainTableColumns[] =
    "qelsys_main(guid varchar(40), clientname varchar(128), domainname varchar(50),"
    " datecreated date, datechanged date, version varchar(30),"
    " one_row smallint default 1 not null check (one_row = 1),"
    " constraint pk_qelsys_main primary key (one_row))";

// The event system's tables: the listeners and the events' argument signatures. They are
// made with the other tables of the broker at a process's first connection, so that a
// script that reads the listeners before any event was registered finds them there.
inline constexpr const char kEventTableColumns[] =
    "qelsys_event(ArgsKey integer not null, Key1 varchar(150) not null,"
    " Key2 varchar(150) not null, Key3 varchar(150) not null, Key4 varchar(150) not null,"
    " Key5 varchar(150) not null, HandlerGUID varchar(38) not null,"
    " EventData varchar(250) not null, RetVals varchar(250), DueDate timestamp,"
    " AutoReset char(1))";
inline constexpr const char kEventArgsTableColumns[] =
    "qelsys_event_args(qelsys_event_args integer not null primary key,"
    " EventName varchar(250), ArgNames varchar(1000))";

// Makes the table by the statement unless the alias's database has it; once per alias
// and table in a process (the next call after a failure tries again). A failure that
// leaves the table missing is raised; one because another process made it first is not.
void EnsureSystemTable(const std::string& alias, const std::string& table, const std::string& ddl);

// Forgets which tables were made (tests that drop them).
void ForgetEnsuredSystemTables();

}  // namespace qel
