// The translator's view of a database connection: where a table's fields come from and
// which options its dialect asks for.
#pragma once

#include "db/db_interfaces.h"
#include "script/sql_translator.h"
#include "script/table_fields.h"

namespace qel {

// Loads fields through the connection's table metadata; the database's identity keys the
// cache. The connection must outlive the source.
TTableFieldsSource TableFieldsOfConnection(IqelConnection* connection);

TTranslatorOptions ToTranslatorOptions(TFilterOptionBits bits);

}  // namespace qel
