// The context's operations that make data commands, and its counters.
#include <algorithm>

#include "datapool/custom_data.h"
#include "datapool/data_pool.h"
#include "db/factory_pool.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"

namespace qel {

// The reference from GetConnection passes to the new command. Settings are applied before the
// command is returned, so it starts with the context's caller and change-logging state.
ComPtr<TqelCustomData> TqelCustomDataPool::NewData(const std::string& alias) {
  if (cancelled_.load()) throw Exception("DataPool has been cancelled.");
  TqelConnectionItem* item = GetConnection(alias);
  try {
    WriteLog(7, [&] { return "DATAPOOL_CREATEDATA " + alias; });
    ComPtr<TqelCustomData> command;
    try {
      command = new TqelCustomData(*this, item);
    } catch (...) {
      TqelFactoryPool::Instance().Release(item);  // the command never took it
      throw;
    }
    WriteLog(7, [&] { return "DATAPOOL_CREATEDATA_SUCCEED " + alias; });
    ApplySettings(*command);
    return command;
  } catch (...) {
    WriteLog(7, "DATAPOOL_CREATEDATA_ERROR");
    throw;
  }
}

// The reference taken on the item must end in exactly one place: released when the search throws,
// released before falling back to NewData (which takes its own), or handed to the command by
// Reattach.
ComPtr<TqelCustomData> TqelCustomDataPool::NewScriptData(const std::string& text) {
  if (cancelled_.load()) throw Exception("DataPool has been cancelled.");
  if (default_alias_.empty()) return NewData(default_alias_);
  TqelConnectionItem* item = GetConnection(default_alias_);
  ComPtr<IUnknown> kept;
  TqelCustomData* reused = nullptr;  // the command that `kept` holds
  try {
    // A connection marked for cleaning is reopened when it goes back: nothing prepared on
    // it now is worth keeping.
    if (item->NeedsCleaning.load()) item->DropParked();
    IqelConnection* connection = item->Connection.Get();
    // The test notes the typed pointer in passing, and only for a match, so reused is set exactly
    // when kept is. Objects of another kind are passed over.
    kept = item->TakeParked([&](IUnknown& object) {
      auto* data = dynamic_cast<TqelCustomData*>(&object);
      if (data == nullptr || !data->Serves(text, connection)) return false;
      reused = data;
      return true;
    });
  } catch (...) {
    TqelFactoryPool::Instance().Release(item);
    throw;
  }
  if (!kept) {
    TqelFactoryPool::Instance().Release(item);
    return NewData(default_alias_);
  }
  // This reference is taken before kept lets go, since reused is a bare pointer that keeps nothing
  // alive.
  ComPtr<TqelCustomData> command(reused);
  kept.Reset();
  WriteLog(7, [&] { return "DATAPOOL_REUSEDATA " + default_alias_; });
  command->Reattach(*this, item);
  ApplySettings(*command);
  return command;
}

void TqelCustomDataPool::CreateData(const char* alias, IqelData** result) {
  *result = nullptr;
  CheckNotCancelled();
  std::string name(TextArg(alias));
  if (name.empty()) {
    name = default_alias_;
  } else if (default_alias_.empty()) {
    // The first alias named becomes the default when none is set: after "A" then "B" the default
    // is still "A", and an empty alias then means "A". It stays set even if NewData throws.
    default_alias_ = name;
  }
  ComPtr<TqelCustomData> command = NewData(name);
  *result = static_cast<IqelCommand*>(command.Get());
  (*result)->AddRef();
}

void TqelCustomDataPool::CreateMDData(const char*, IqelCommand** result) {
  *result = nullptr;
  CheckNotCancelled();
  throw Exception("Multidimensional queries are not available in this broker");
}

int32_t TqelCustomDataPool::ExecSQL(const char* sql, const char* const* param_names,
                                    int32_t param_names_high, const TqelVarData* param_values,
                                    int32_t param_values_high, IqelCommand** result) {
  if (result) *result = nullptr;
  CheckNotCancelled();
  ComPtr<TqelCustomData> command = NewData(default_alias_);
  // Both bounds are last indexes, not counts, and the shorter array decides: with 2 and 1, entries
  // 0 and 1 are set and the third name is ignored; -1 sets none.
  const int32_t last = std::min(param_names_high, param_values_high);
  for (int32_t i = 0; i <= last; ++i) {
    const std::string_view name = TextArg(param_names[i]);
    // An unnamed entry is skipped together with its value, so later pairs keep their positions.
    if (!name.empty()) command->SetParam(param_names[i], &param_values[i]);
  }
  command->Execute(std::string(TextArg(sql)));
  // The caller keeps the command, and with it what the script selected.
  if (result) {
    *result = static_cast<IqelCommand*>(command.Get());
    (*result)->AddRef();
  }
  // The result is 0 on every successful run, not a row count; failures arrive as exceptions.
  return 0;
}

int32_t TqelCustomDataPool::GetCounter(const char* name) {
  // Numbers come from the default alias, so an earlier SetDefaultAlias or first CreateData decides
  // which one is asked.
  return TqelCustomScriptEngine::NextNsuCounterValue(default_alias_, std::string(TextArg(name)), 0);
}

ComPtr<IqelDataPool> TqelDataPool::Create(TqelCaller* caller_callback, TqelRVersioner* versioner,
                                          int32_t intent) {
  return ComPtr<IqelDataPool>(new TqelDataPool(caller_callback, versioner, intent));
}

}  // namespace qel
