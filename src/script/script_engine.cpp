// The script engine's life, its settings and the running of a script: the statements one
// after the other, cancellation, savepoints, the order and group texts and references to
// the engine. Parsing and keeping the statements (engine_parse.cpp), variables and the name
// list (engine_variables.cpp), the server filter (engine_server_filter.cpp), materializing
// into a table (engine_materialize.cpp), one statement's SQL (engine_single_statement.cpp),
// what the engine does for its commands (engine_command_services.cpp) and the result
// cursor (engine_cursor.cpp) live beside it.
#include "script/script_engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "script/ascii_no_case.h"
#include "db/change_logger.h"
#include "db/data_source.h"
#include "db/table_metadata.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/log_files.h"
#include "foundation/scanner.h"
#include "foundation/server_settings.h"
#include "foundation/stream_adapters.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "script/connection_fields.h"
#include "script/filters.h"
#include "script/script_command.h"
#include "script/script_error.h"
#include "script/script_text.h"
#include "script/table_fields.h"
#include "server/counters/counter_generator.h"
#include "server/pipeline/input.h"
#include "server/counters/nsu_server.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

namespace {

void RemoveTrailingComma(std::string& text) {
  if (!text.empty() && text.back() == ',') text.pop_back();
}

TqelCustomScriptEngine::TReferenceMaker& EngineReferenceMaker() {
  static TqelCustomScriptEngine::TReferenceMaker maker;
  return maker;
}

}  // namespace

bool TNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
  });
}

// ---- Life ----------------------------------------------------------------------------------

TqelCustomScriptEngine::TqelCustomScriptEngine() {
  force_compatibility_ = TqelServerCfg::ForceCompatibility();
}

TqelCustomScriptEngine::~TqelCustomScriptEngine() { Shutdown(); }

HRESULT TqelCustomScriptEngine::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelData) {
    *object = static_cast<IqelData*>(this);
  } else if (iid == IID_IqelMaterializeToTable) {
    *object = static_cast<IqelMaterializeToTable*>(this);
  } else if (iid == IID_IqelReferenceable) {
    *object = static_cast<IqelReferenceable*>(this);
  } else if (iid == IID_IqelFieldLists) {
    *object = static_cast<IqelFieldLists*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

void TqelCustomScriptEngine::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  tid_ = -1;
  // Closing takes a command out of the list; work on a copy.
  TCommandList commands = commands_;
  for (auto& command : commands) command->Close();
  commands.clear();
  commands_.clear();
  statements_.clear();
  scanner_.reset();
  local_vars_.clear();
  filters_.reset();
  name_list_.clear();
  for (auto it = drop_at_end_.rbegin(); it != drop_at_end_.rend(); ++it) {
    try {
      ExecuteDirect(*it);
    } catch (const std::exception&) {
    }
  }
  drop_at_end_.clear();
  std::lock_guard lock(connection_mutex_);
  connection_.Reset();
}

void TqelCustomScriptEngine::RemoveCommand(TqelCommand* command) {
  statements_.erase(std::remove(statements_.begin(), statements_.end(), command),
                    statements_.end());
  auto it = std::find_if(commands_.begin(), commands_.end(),
                         [&](const ComPtr<TqelCommand>& c) { return c.Get() == command; });
  if (it != commands_.end()) {
    ComPtr<TqelCommand> hold = *it;  // released after the list no longer holds it
    commands_.erase(it);
  }
}

// ---- Settings --------------------------------------------------------------------------------

void TqelCustomScriptEngine::SetConnection(IqelConnection* connection) {
  {
    std::lock_guard lock(connection_mutex_);
    connection_ = connection;
  }
  table_substs_.reset();
  if (!connection) return;
  const std::string alias =
      ReadText([&](IqelString** r) { connection->GetDataSourceName(r); });
  if (alias.empty()) return;
  try {
    table_substs_ = SharedTableSubstitutions(alias);
  } catch (const std::exception& e) {
    WriteLog(1, std::string("TABLE_SUBSTS_ERROR:") + e.what());
  }
}

const THashMap& TqelCustomScriptEngine::TableSubstitutions() const {
  static const TTableSubstitutions* const kNone = new TTableSubstitutions();
  return (table_substs_ ? table_substs_.get() : kNone)->map;
}

void TqelCustomScriptEngine::SetDriverName(std::string_view name) { dialect_ = AnsiUpperCase(name); }

void TqelCustomScriptEngine::SetClientTags(std::string_view tags) {
  client_tags_ = tags;
  if (filters_) filters_->Clear();
  filter_tag_.clear();
  if (tags.empty()) {
    filters_.reset();
    user_group_.clear();  // a kept engine's next caller may have no group at all
    return;
  }
  TqelTagBag& bag = client_tag_scratch_;
  struct TEmptyAfterUse {
    TqelTagBag& bag;
    ~TEmptyAfterUse() { bag.Clear(); }
  } empty_after_use{bag};
  bag.LoadFromString(tags);
  const std::string_view filter = bag.TagView("castelwyne_data_filter");
  filter_tag_.assign(filter);
  if (!filter.empty()) {
    if (!filters_) filters_ = std::make_unique<TFilters>();
    TMemoryStream stream;
    stream.WriteBuffer(filter.data(), static_cast<int64_t>(filter.size()));
    stream.SetPosition(0);
    filters_->LoadFromStream(stream);
  }
  user_group_ = bag.TagView("castelwyne_c_grp");
}

void TqelCustomScriptEngine::SetMaterializeTable(const char* table) {
  materialize_table_ = TextArg(table);
  materialized_ = false;
}

void TqelCustomScriptEngine::GetMaterializeTable(IqelString** result) {
  PutQelString(materialize_table_, result);
}

TScriptClock& TqelCustomScriptEngine::RetryClock() const {
  return retry_clock_ ? *retry_clock_ : SystemScriptClock();
}

// ---- Running ---------------------------------------------------------------------------------

void TqelCustomScriptEngine::Cancel() {
  // The flag goes first: a statement that starts after this point meets it at its safe
  // point instead of running to its end.
  cancelled_.store(true);
  std::lock_guard lock(connection_mutex_);
  if (connection_) connection_->CancelRunningStatements();
}

void TqelCustomScriptEngine::BeginSavePoint(const std::string& name) {
  if (auto* logger = static_cast<TChangeLogger*>(change_logger_)) {
    logger->BeginSavePoint(name);
  } else if (connection_) {
    connection_->BeginSavePoint(name.c_str());
  }
}

void TqelCustomScriptEngine::RollBackToSavePoint(const std::string& name) {
  if (auto* logger = static_cast<TChangeLogger*>(change_logger_)) {
    logger->RollBackToSavePoint(name);
  } else if (connection_) {
    connection_->RollBackToSavePoint(name.c_str());
  }
}

void TqelCustomScriptEngine::CheckCancelled() const {
  if (cancelled_.load()) RaiseCancelled();
}

void TqelCustomScriptEngine::RunScript(std::string_view text) {
  for (auto& [key, handler] : std::vector(run_handlers_)) handler(*this, kRunHandlerBeforeRun);
  ForEachCommandSnapshot([](TqelCommand& command) { command.NotifyRerun(); });
  run_start_tick_ = platform::GetTickCount64();
  materialized_ = false;
  rows_served_ = 0;
  running_ = true;
  struct TRunningFlag {
    bool& flag;
    ~TRunningFlag() { flag = false; }
  } running_flag{running_};
  TScriptDepthGuard depth;
  try {
    CheckCancelled();
    bool parse = !parsed_ || text != last_text_ || !reuse_ ||
                 parsed_generation_ != TableFieldsGeneration();
    if (!parse) {
      ParseContext(context_scratch_);
      parse = context_scratch_ != parse_context_;
      // The caller's client tags came anew with this run; the input's server filter joins
      // them as the parse would have.
      if (!parse) LoadServerFilters();
    }
    ++run_count_;
    if (parse) {
      ++parse_count_;
      last_text_ = text;
      parsed_ = false;
      definition_ran_ = false;
      keep_for_calls_ = true;
      workstation_read_ = false;
      parsed_generation_ = TableFieldsGeneration();
      ParseScript(last_text_);
      // After the parse, which settles the dialect when nobody named it.
      ParseContext(parse_context_);
      parsed_ = true;
    }
    ReloadNameList();
    const bool workstation_read = workstation_read_;
    RunStatements();
    // A statement wrote the caller's workstation into the text it keeps, at its first run:
    // from now on the kept statements are this workstation's.
    if (workstation_read_ && !workstation_read) ParseContext(parse_context_);
    if (joined_mode) FirstJoined();
  } catch (const std::exception&) {
    // Once cancelled, the database's own report of the cancel is not what the client reads.
    if (cancelled_.load()) RaiseCancelled();
    throw;
  }
  RemoveTrailingComma(order_text_);
  RemoveTrailingComma(group_text_);
}

void TqelCustomScriptEngine::RunStatements() {
  if (!parsed_) throw Exception("Can not run an empty command");
  materialized_ = false;
  result_field_count_ = 0;
  bool plain_select_seen = false;
  bool previous_each_then_next = false;
  // The list may grow while it runs (statements split off a command).
  for (size_t index = 0; index < statements_.size(); ++index) {
    TqelCommand* command = statements_[index];
    ComPtr<TqelCommand> hold(command);
    if (command->flags.block_member) continue;
    const bool run_here = !previous_each_then_next;
    if (run_here) {
      CheckCancelled();
      const bool last = index + 1 == statements_.size();
      if (!materialize_table_.empty() && last && !plain_select_seen) {
        command->Prepare();
        // A statement whose rows the table cannot take answers them in the result.
        if (!command->IsPlainSelect() || !MaterializeLastStatement(*command)) ExecuteWithRetry(*command);
      } else {
        ExecuteWithRetry(*command);
      }
      if (command->IsPlainSelect()) plain_select_seen = true;
      // The count covers exactly the statements the cursor serves (LocateField).
      if (command->ServesResult()) {
        result_field_count_ =
            static_cast<int16_t>(result_field_count_ + command->GetFieldCount());
      }
    }
    previous_each_then_next = command->flags.loop && command->flags.each_then_next;
  }
  // Crosstabs whose #PIVOT source came first, or that have none, start once all ran.
  StartCrosstabs();
}

void TqelCustomScriptEngine::ExecuteDirect(const std::string& sql) {
  IqelConnection* connection = Connection();
  if (!connection) throw EqelScriptError("No database connection for the script");
  connection->ExecuteDDL(sql.c_str());
}

void TqelCustomScriptEngine::GetTableMetadata(const std::string& table,
                                              ComPtr<IqelTableMetadata>& metadata) {
  metadata.Reset();
  if (IqelConnection* connection = Connection()) {
    metadata = GetCachedTableMetadata(connection, table, false);
  }
}

void TqelCustomScriptEngine::BufferOpenResults() {
  for (auto& command : TCommandList(commands_)) command->BufferOpenResult();
}

int32_t TqelCustomScriptEngine::GetTID() {
  if (tid_ == -1) {
    if (!OnTransactionIdSeed) {
      throw EqelScriptError(
          "TqelCustomScriptEngine.GetTID: Can not get a transaction ID, seed event not assigned");
    }
    OnTransactionIdSeed(*this, tid_);
  }
  return tid_;
}

void TqelCustomScriptEngine::CreateReference(IUnknown** result) {
  *result = nullptr;
  if (EngineReferenceMaker()) {
    EngineReferenceMaker()(*this, result);
    return;
  }
  ComPtr<IqelData> reference(new TqelReferencedScript(*this));
  *result = reference.Detach();
}

void TqelCustomScriptEngine::SetReferenceMaker(TReferenceMaker maker) {
  EngineReferenceMaker() = std::move(maker);
}

void TqelCustomScriptEngine::GetOrderFields(IqelString** result) {
  std::string text = order_text_;
  RemoveTrailingComma(text);
  PutQelString(text, result);
}

void TqelCustomScriptEngine::GetGroupFields(IqelString** result) {
  std::string text = group_text_;
  RemoveTrailingComma(text);
  PutQelString(text, result);
}

}  // namespace qel
