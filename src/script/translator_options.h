// The translator option numbers each kind of connection asks for, and those the engine
// and the command options add, in one place so the back ends and the engine agree.
#pragma once

#include <initializer_list>
#include <string_view>

#include "script/sql_translator.h"

namespace qel {

TTranslatorOptions MakeTranslatorOptions(std::initializer_list<int> numbers);

// 3, 11, 16, 37; 34 when the server's version text begins with "3.0"; without 11 when
// compatibility is forced.
TTranslatorOptions FirebirdTranslatorOptions(std::string_view server_version,
                                             bool force_compatibility);

// 5, 7, 8, 16, 20, 24, 27, 28, 29, 30, 32, 35, 36; a database whose compatibility level
// divided by ten is below 14 (Azure counts as 14) trades 32 for 26 and 33.
TTranslatorOptions MssqlTranslatorOptions(int compatibility_level, bool azure);

// 10, 19, 20, 22, 23.
TTranslatorOptions OracleTranslatorOptions();

// What the engine adds to its connection's options: 2 always, 1 with a table-access
// listener, 30 when compatibility is forced.
void AddEngineTranslatorOptions(TTranslatorOptions& options, bool table_access_listener,
                                bool force_compatibility);

}  // namespace qel
