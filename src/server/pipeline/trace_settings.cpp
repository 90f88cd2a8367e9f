// Per-request trace settings read from each data source's "qelsys_trace".
#include "server/pipeline/trace_settings.h"

#include <optional>

#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "recordset/server_objects.h"
#include "recordset/var_data.h"
#include "server/seams/data_pool_services.h"
#include "server/server_errors.h"

namespace qel {
namespace {

// Both the index and the searches build their keys here, so they agree on case: "ann" and "Run"
// give "ANN|RUN".
std::string TraceKeyOf(const std::string& user, const std::string& method) {
  return AnsiUpperCase(user) + "|" + AnsiUpperCase(method);
}

}  // namespace

TTraceDataSource::TTraceDataSource(std::vector<TqelTraceEntry> entries,
                                   std::vector<std::string>* duplicates)
    : entries_(std::move(entries)) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string key = TraceKeyOf(entries_[i].user_name, entries_[i].method_name);
    // emplace leaves an existing key alone, so the first row stays indexed. A repeated row remains
    // in entries_, where Find cannot reach it but Count still includes it.
    if (!index_.emplace(key, i).second && duplicates != nullptr)
      duplicates->push_back(entries_[i].user_name + "|" + entries_[i].method_name);
  }
}

const TqelTraceEntry* TTraceDataSource::Find(const std::string& user,
                                             const std::string& method) const {
  if (index_.empty()) return nullptr;  // most sources trace nobody: no key is built
  auto found = index_.find(TraceKeyOf(user, method));
  // An exact row wins over the wildcard: with rows "ANN|RUN" and "ANN|*", Run gets the first and
  // any other method of ann the second. Only the method has this fallback, not the user.
  if (found == index_.end()) found = index_.find(TraceKeyOf(user, "*"));
  return found == index_.end() ? nullptr : &entries_[found->second];
}

TqelTraceSettings::TqelTraceSettings(TReader reader) : reader_(std::move(reader)) {
  if (!reader_) reader_ = &TqelTraceSettings::ReadTable;
}

TqelTraceEntry TqelTraceSettings::Lookup(const std::string& alias, const std::string& user,
                                         const std::string& method) {
  // Made only by the call that reads the source: its shared state is a block of its own.
  std::optional<std::promise<TSource>> reading;
  std::shared_future<TSource> source;
  {
    std::lock_guard guard(lock_);
    // A missing alias gets an empty, invalid future here. The caller that finds it so becomes the
    // reader and, still under the lock, leaves a valid future for later callers, so two requests
    // cannot both start the reading.
    std::shared_future<TSource>& slot = cache_[AnsiUpperCase(alias)];
    if (!slot.valid()) {
      reading.emplace();
      slot = reading->get_future().share();
    }
    // The copy keeps the result alive outside the lock, even if Reset erases the slot meanwhile.
    source = slot;
  }
  // The database is read with the lock released. The result goes through the promise and not into
  // the map, so a reading overtaken by Reset does not put its old rows back in the cache.
  if (reading) reading->set_value(Load(alias));
  TqelTraceEntry settings;
  // Waits here while another request is reading. The entry is copied because Find's pointer is
  // into the shared source.
  if (const TqelTraceEntry* found = source.get()->Find(user, method)) settings = *found;
  return settings;
}

void TqelTraceSettings::Reset(const std::string& alias) {
  std::lock_guard guard(lock_);
  // A reading in progress still answers its waiters.
  if (alias.empty()) {
    cache_.clear();
  } else {
    cache_.erase(AnsiUpperCase(alias));
  }
}

// Turns a reader's exception into an empty source, so that waiting requests get zero settings
// instead of an error. That empty result stays cached like any other.
TqelTraceSettings::TSource TqelTraceSettings::Load(const std::string& alias) {
  std::vector<TqelTraceEntry> entries;
  try {
    entries = reader_(alias);
  } catch (const std::exception& e) {
    WriteLog(0, "Error reading trace definition table for " + alias + ":" + e.what(), "FAULTS");
    entries.clear();
  } catch (...) {
    WriteLog(0, "Error reading trace definition table for " + alias + ":unknown error", "FAULTS");
    entries.clear();
  }
  std::vector<std::string> duplicates;
  auto source = std::make_shared<const TTraceDataSource>(std::move(entries), &duplicates);
  for (const std::string& key : duplicates) {
    WriteLog(0, "Duplicated trace definition for " + alias + ": " + key + " (the first row holds)",
             "FAULTS");
  }
  return source;
}

// Reads all rows inside one transaction on a pool made for this call; a failure at any step in the
// block rolls back and reaches Load as an exception.
std::vector<TqelTraceEntry> TqelTraceSettings::ReadTable(const std::string& alias) {
  ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
  pool->SetDefaultAlias(alias.c_str());
  pool->StartTransaction();
  std::vector<TqelTraceEntry> entries;
  try {
    ComPtr<IqelData> data;
    pool->CreateData(alias.c_str(), data.Receive());
    ComPtr<IqelCommand> command = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
    if (!command) throw EqelServerError("The data pool gave no command");
    command->Execute("select * from qelsys_trace");
    auto text = [&](const char* name) {
      VarData value;
      command->GetFieldValueByName(name, value.Out());
      return value.AsString();
    };
    auto number = [&](const char* name) {
      VarData value;
      command->GetFieldValueByName(name, value.Out());
      return static_cast<int32_t>(value.AsInt64());
    };
    for (command->First(); !command->GetEof(); command->Next()) {
      TqelTraceEntry& entry = entries.emplace_back();
      entry.user_name = text("user_name");
      entry.method_name = text("method_name");
      entry.trace_level = number("trace_level");
      entry.trace_limit = number("trace_limit");
      entry.trace_type = number("trace_type");
    }
    // Every reference goes before the pool releases its data, or the command is reported
    // as leaked.
    command.Reset();
    data.Reset();
    pool->ReleaseAllData();
    pool->Commit();
  } catch (...) {
    // Unwinding has already dropped command and data, so the pool is again released after them. A
    // second failure during cleanup is swallowed so that the rethrow below reports the original
    // one.
    try {
      pool->ReleaseAllData();
      pool->Rollback();
    } catch (...) {
    }
    throw;
  }
  return entries;
}

}  // namespace qel
