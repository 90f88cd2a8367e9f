// One statement of a script: its life, its text and the names of a select's output
// columns. Preparing, running, check rules, batched inserts, joined reading and name
// resolution, and the cursor over the result live in the command_*.cpp files beside it.
#include "script/script_command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "db/change_logger.h"
#include "db/data_source.h"
#include "db/db_errors.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/component_interfaces.h"
#include "foundation/elapsed.h"
#include "foundation/log_files.h"
#include "foundation/byte_stream.h"
#include "foundation/stream_adapters.h"
#include "foundation/trimmed.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "recordset/date_time.h"
#include "recordset/expression_parser.h"
#include "recordset/variant_convert.h"
#include "script/ascii_no_case.h"
#include "script/command_translation.h"
#include "script/connection_fields.h"
#include "script/execute_retry.h"
#include "script/filters.h"
#include "script/macro_evaluator.h"
#include "script/method_call.h"
#include "script/recordset_copy.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "script/script_text.h"
#include "script/sql_translator.h"
#include "script/statement_parser.h"
#include "stream/ole_stream_adapter.h"

namespace qel {

// Works on tokens, not raw text, so commas and FROM inside parentheses or strings don't split an
// item. "select a.id, sum(x) total from t" gives "id" and "total"; "sum(x)" without an alias ends
// in ")" and raises.
std::vector<std::string> OutputColumnNames(std::string_view select) {
  std::unique_ptr<TScriptScanner> scanner = CreateScriptScanner();
  std::unique_ptr<TTokenList> tokens = scanner->Tokenize(select, true);
  const int32_t count = tokens->Count();
  auto is_op = [&](int32_t i, char c) {
    const TScanToken& t = tokens->Get(i);
    return t.kind == TTokenKind::kOperator && t.length == 1 &&
           tokens->Text()[static_cast<size_t>(t.start)] == c;
  };
  int32_t i = 0;
  // Skips whatever stands before SELECT. Without a SELECT, i reaches count, the loop below never
  // runs and the answer is empty.
  while (i < count && !(tokens->Get(i).kind == TTokenKind::kKeyword &&
                        tokens->Get(i).keyword_id == kKwSqlSelect))
    ++i;
  std::vector<std::string> names;
  int32_t depth = 0;
  // Index of the current item's latest token; -1 while the item has none, so an empty item adds no
  // name.
  int32_t last = -1;
  auto take = [&] {
    if (last < 0) return;
    const TScanToken& t = tokens->Get(last);
    std::string name = tokens->TextAt(last);
    if (t.kind == TTokenKind::kString) {
      names.push_back(name);
    } else if (t.kind == TTokenKind::kIdentifier || t.kind == TTokenKind::kKeyword) {
      // Cuts at the first dot only: "t.id" becomes "id", "s.t.id" becomes "t.id".
      const size_t dot = name.find('.');
      names.push_back(dot == std::string::npos ? name : name.substr(dot + 1));
    } else {
      throw Exception(Ansi("Nome de campo inválido:") + name);
    }
    last = -1;
  };
  for (++i; i < count; ++i) {
    const TScanToken& t = tokens->Get(i);
    if (is_op(i, '(')) ++depth;
    if (is_op(i, ')')) --depth;
    // Depth must be 0: the FROM of a subselect such as "(select max(x) from u) m" doesn't end the
    // list.
    if (depth == 0 && t.kind == TTokenKind::kKeyword && t.keyword_id == 94) break;  // FROM
    if (depth == 0 && is_op(i, ',')) {
      take();
      continue;
    }
    last = i;
  }
  // The last item has no comma after it to trigger its take.
  take();
  return names;
}

// ---- Life and text -----------------------------------------------------------------------

TqelCommand::TqelCommand(TqelCustomScriptEngine& engine)
    : engine_(&engine), evaluator_(std::make_unique<TqelEvaluator>(*this)) {}

// The local reference ends on return, so the raw pointer answered relies on the one in the
// engine's command list. A position past the end appends: 5 with 3 statements inserts at 3.
TqelCommand* TqelCommand::Create(TqelCustomScriptEngine& engine, int32_t position) {
  ComPtr<TqelCommand> command(new TqelCommand(engine));
  engine.CommandList().push_back(command);
  if (position >= 0) {
    auto& statements = engine.StatementList();
    const size_t at = std::min(static_cast<size_t>(position), statements.size());
    statements.insert(statements.begin() + static_cast<std::ptrdiff_t>(at), command.Get());
  }
  return command.Get();
}

// Defined here because the header only forward-declares types held by unique_ptr. It doesn't call
// Close: a command destroyed unclosed ends its handler list with SourceGone, and references still
// attached get no copy.
TqelCommand::~TqelCommand() = default;

HRESULT TqelCommand::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelData) {
    *object = static_cast<IqelData*>(this);
  } else if (iid == IID_IqelReferenceable) {
    *object = static_cast<IqelReferenceable*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

void TqelCommand::SetText(std::string_view text) {
  // An empty text is never taken as unchanged, so setting one always clears the preparation.
  if (text == text_ && !text_.empty()) return;
  text_ = text;
  expanded_text_.clear();
  prepared_ = false;
  sql_prepared_ = false;
  const TEachHeaderScan scan = PreScanEachHeader(text_);
  flags.loop = scan.loop;
  flags.each_then_next = scan.each_then_next;
}

void TqelCommand::Close() {
  if (closed_) return;
  // RemoveCommand may drop the engine's reference; this one keeps the object alive until the
  // method returns.
  ComPtr<TqelCommand> hold(this);
  // References still attached copy the rows before they go.
  try {
    // Must come before anything is released, as references copy from the live cursor. A failed
    // copy is logged and the close goes on.
    NotifyRerun();
  } catch (const std::exception& e) {
    WriteLog(0, std::string("REFERENCE_COPY_ERROR:") + e.what());
  }
  closed_ = true;
  try {
    FlushBatch();
  } catch (const std::exception& e) {
    WriteLog(0, std::string("BATCH_FLUSH_ERROR:") + e.what());
  }
  // Needs engine_, so it runs before the exchange below clears it.
  RunDeferred();
  for (auto& nested : nested_commands_) nested->Close();
  nested_commands_.clear();
  block_commands_.clear();
  ReleaseCursor();
  cross_state_.reset();
  call_state_.reset();
  fields_.Reset();
  query_.Reset();
  batch_query_.Reset();
  if (engine_) {
    TqelCustomScriptEngine* engine = std::exchange(engine_, nullptr);
    engine->RemoveCommand(this);
  }
}

void TqelCommand::RunDeferred() {
  std::vector<std::string> deferred;
  // Swapping first empties the list even when the engine is gone, and no statement is run twice.
  deferred.swap(deferred_);
  if (!engine_) return;
  for (const std::string& sql : deferred) {
    try {
      engine_->ExecuteDirect(sql);
    } catch (const std::exception&) {
      // Dropping a temporary object that is already gone changes nothing.
    }
  }
}

void TqelCommand::ReleaseCursor() {
  result_cursor_.Reset();
  opened_ = false;
}

// The reference answered holds only until ForgetCall or Close frees the state.
TqelCallState& TqelCommand::CallState() {
  if (!call_state_) call_state_ = std::make_unique<TqelCallState>();
  return *call_state_;
}

void TqelCommand::NotifyRerun() { change_handlers_.Notify(this, TChangeAction::kRerun); }

// The source goes down unchanged. A reference to a nested result thus sees a source other than its
// own command and copies, while one to the moving command itself keeps following the cursor.
void TqelCommand::NotifyChange(const void* source) {
  change_handlers_.Notify(source, TChangeAction::kMove);
  for (auto& nested : nested_commands_) nested->NotifyChange(source);
}

void TqelCommand::Reset() {
  // Queued rows go out first, while the statement and its query still exist.
  FlushBatch();
  for (TqelCommand* block : block_commands_) block->Close();
  block_commands_.clear();
  ReleaseCursor();
  cross_state_.reset();
  fields_.Reset();
  if (query_ && query_->GetActive()) query_->Close();
  prepared_ = false;
  sql_prepared_ = false;
  kind_ = kCmdEmpty;
  flags.loop = flags.each_then_next = flags.inline_loop_source = flags.block_condition = false;
  // The text hasn't changed, so scanning it again restores the loop flags SetText had found.
  const TEachHeaderScan scan = PreScanEachHeader(text_);
  flags.loop = scan.loop;
  flags.each_then_next = scan.each_then_next;
}

// The guard's destructor clears the queue and the batch flags on every way out, also when Execute
// throws. With nothing queued it still ends batching, so a loop must request it anew.
void TqelCommand::FlushBatch() {
  struct TEndBatch {
    TqelCommand& command;
    ~TEndBatch() {
      command.batching_ = command.flushing_ = command.batch_requested_ = false;
      command.queued_.clear();
      command.rows_queued_ = 0;
    }
  };
  if (!batching_ || rows_queued_ == 0) {
    TEndBatch end{*this};
    return;
  }
  TEndBatch end{*this};
  flushing_ = true;
  Execute();
}

void TqelCommand::BufferOpenResult() {
  sql_prepared_ = false;
  // A query already at its end has no rows left to keep, and an existing result cursor doesn't
  // need the query.
  if (kind_ != kCmdSelect || result_cursor_ || !query_ || !query_->GetActive() || query_->Eof())
    return;
  query_->Materialize(result_cursor_.Receive());
}

bool TqelCommand::Keepable() const {
  return !closed_ && deferred_.empty() && rows_queued_ == 0 && !batching_ && !flushing_ &&
         change_handlers_.Empty();
}

// Leaves prepared_, the kind and the expanded text alone, so macros aren't expanded again; only
// sql_prepared_ falls, since the query it described is released.
void TqelCommand::ForgetCall() {
  ReleaseCursor();
  // The queries go back to the connection, whose own cache keeps them prepared under its
  // rules (emptied by its definition statements, its reconnects and its checks).
  fields_.Reset();
  query_.Reset();
  batch_query_.Reset();
  sql_prepared_ = false;
  call_state_.reset();
  condition_ = false;
}

// The statement goes with its translation; the next bind translates and prepares anew.
void TqelCommand::PrepareAgain() {
  // Marks this execution as having had its one new preparation.
  prepared_again_ = true;
  ForgetCall();
  // ForgetCall keeps the translation, so it is dropped here; otherwise the next bind could reuse
  // the outdated SQL.
  kept_translation_.reset();
  prepared_sql_.clear();
}

void TqelCommand::RunNested() {
  // At the end there is no current row for the nested statements to read.
  if (AtEnd()) return;
  for (auto& nested : nested_commands_) ExecuteWithRetry(*nested);
}

}  // namespace qel
