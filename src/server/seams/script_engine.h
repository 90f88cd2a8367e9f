// What the request pipeline needs of the script engine. A method with a command text is
// a script: the pipeline makes one engine per top-level call from the call's data pool,
// points it at the call's current temporary table, runs the text once per parameter row,
// hands the engine's result to the output and, once the output has read it, keeps the
// number of rows the result gave.
//
// The script engine sits above the server core and registers its implementation when the
// program starts; until it does, a script method fails with EqelServerError
// "Script engine not available in this broker".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/com.h"
#include "recordset/server_objects.h"

namespace qel {

class TqelScriptEngine {
 public:
  virtual ~TqelScriptEngine() = default;

  // The temporary table a script's result is written into (empty: none).
  virtual std::string CurrentTable() = 0;
  virtual void SetCurrentTable(const std::string& table) = 0;
  // Whether the last run wrote its result into the current table rather than answering it.
  virtual bool Materialized() { return false; }
  // Runs a text of the script language against the data pool's default alias.
  virtual void Execute(const std::string& text) = 0;
  // The result of the last run, positioned on its first row, for the call's output.
  virtual ComPtr<IqelData> Result() = 0;
  // Rows the result of the last run has given its reader so far.
  virtual int32_t RowCount() = 0;
};

using TScriptEngineFactory = std::function<std::unique_ptr<TqelScriptEngine>(IqelDataPool* pool)>;

// Installs the script engine of the process (an empty factory removes it).
void RegisterScriptEngine(TScriptEngineFactory factory);
bool ScriptEngineAvailable();
// A new engine over the pool; raises EqelServerError when none is registered.
std::unique_ptr<TqelScriptEngine> CreateScriptEngine(IqelDataPool* pool);

}  // namespace qel
