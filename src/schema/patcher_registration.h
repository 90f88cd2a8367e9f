// Plugs the database patcher into the data pool's schema evolution: every evolution of an
// alias with a dictionary file loads the file (with its companions) and runs one patcher
// on the alias. In a console program (the dictionary tool) the patcher also writes its
// progress, each failed statement and the error summary to the console. With restructure
// a table that ALTER statements cannot bring to its dictionary is rebuilt through a copy
// of its rows (the broker never asks for it; an operator does, through the tool).
#pragma once

namespace qel {

void RegisterDatabasePatcher(bool console = false, bool restructure = false);

}  // namespace qel
