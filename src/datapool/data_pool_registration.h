// What the broker calls once at start, after StartDatabaseAccess and before the server is
// made: the real data pool (per-request contexts over the connection pool and the change
// log) and the script engine (script methods as data commands of the call's context) go
// into the server's seams.
#pragma once

#include <memory>

#include "server/seams/data_pool_services.h"
#include "server/seams/script_engine.h"

namespace qel {

void RegisterDataPool();

// The two pieces RegisterDataPool installs, for tests and tools that install one alone.
std::unique_ptr<TDataPoolServices> MakeDataPoolServices();
// A script method's engine over the call's context: each run is a data command of the
// context's default alias; the result is the command itself.
std::unique_ptr<TqelScriptEngine> MakeScriptMethodEngine(IqelDataPool* pool);

}  // namespace qel
