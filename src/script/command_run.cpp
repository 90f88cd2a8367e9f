// Running a statement: opening a query or a recordset variable, executing a change with
// its change-log record, conditions and bodies.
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
#include "foundation/failure_class.h"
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

// ---- Running -----------------------------------------------------------------------------

int32_t TqelCommand::Execute() {
  // Returns 1 when ExecuteChange met a duplicate generated key and wants another try, and 0
  // otherwise, also when ShouldRun says no. The statement itself runs first, by kind_; the check
  // rule, the bodies, the nested commands, the join index and the crosstabs follow in that order,
  // since they work on what the statement left.
  TqelCustomScriptEngine& engine = *engine_;
  engine.CheckCancelled();
  const auto start = std::chrono::steady_clock::now();
  if (!flushing_) {
    if (kind_ == kCmdSelect) {
      // The rows under handed-out references are about to be replaced.
      if (opened_ || result_cursor_) NotifyRerun();
      ReleaseCursor();
      cross_state_.reset();
    }
    if (depends_on_loop_row) Reset();
  }
  // Each run may prepare again once: MetChangedTable says no while prepared_again_ is set, so a
  // second failure of that sort in the same run is thrown on. met_changed_table_ keeps its
  // verdict, so that ExecuteChange and the catch here get the same answer and the tables are read
  // once.
  prepared_again_ = false;
  met_changed_table_.reset();
  if (!ShouldRun(true)) return 0;
  IqelConnection* connection = engine.Connection();
  switch (kind_) {
    case kCmdSelect:
      try {
        OpenQuery(start);
      } catch (const std::exception& e) {
        // False also when the command was prepared again but ShouldRun then declined it; the first
        // failure is thrown on in that case too.
        if (!PrepareAgainAfterSchemaChange(e)) throw;
        OpenQuery(start);
      }
      // An open that succeeded may still rest on an old translation, one without a row filter that
      // now applies. The rows are then opened a second time before a check rule, a body or a
      // crosstab can see them.
      if (!prepared_again_ && ResultShowsChangedTable()) {
        PrepareAgain();
        if (!ShouldRun(true)) return 0;
        OpenQuery(start);
      }
      break;
    case kCmdRecordset:
      OpenRecordsetVariable();
      break;
    case kCmdCommit:
      // Through the change logger when there is one, so that the records of what is
      // committed are published with it.
      if (auto* logger = engine.ChangeLogger()) {
        // With a logger a transaction is started even if none was open; without one, only a
        // transaction that was open is committed and replaced.
        if (logger->InTransaction()) logger->CommitRetaining();
        logger->StartTransaction();
      } else if (connection->InTransaction()) {
        connection->CommitRetaining(false);
        connection->StartTransaction();
      }
      break;
    case kCmdCondition:
      condition_ = EvaluateCondition();
      break;
    case kCmdCall:
      ExecuteCallCommand(*this);
      break;
    case kCmdDescribe:
      ExecuteDescribeCommand(*this);
      break;
    case kCmdInsert:
    case kCmdUpdate:
    case kCmdDelete:
    case kCmdDefinition:
    case kCmdExec: {
      int32_t outcome = 0;
      try {
        outcome = ExecuteChange(start);
      } catch (const std::exception& e) {
        if (!PrepareAgainAfterSchemaChange(e)) throw;
        outcome = ExecuteChange(start);
      }
      // Leaves before the check rule and the bodies, because the change has not been made yet and
      // they would work on a row that does not exist.
      if (outcome == 1) return 1;
      break;
    }
    default:
      break;
  }
  // The rule describes the forbidden case: when it holds, the call fails with the check's message.
  // It is tested after the statement ran, so it can look at the result.
  if (!check_rule.empty()) {
    bool holds = false;
    try {
      holds = TestCheckRule();
    } catch (const std::exception& e) {
      throw Exception(Ansi("Erro resolvendo #check() ") + check_rule + ":" + e.what());
    }
    if (holds) throw EValidationError(CheckMessageText());
  }
  RunBodies();
  RunNested();
  if (flags.join_slave && kind_ == kCmdSelect) BuildJoinIndex();
  // A #PIVOT source that ran gives the crosstabs that ran before it their columns; a
  // crosstab after its source starts at once.
  if (flags.pivot_source) engine.StartCrosstabs();
  if (flags.crosstab && kind_ == kCmdSelect && engine.crosstab.source != nullptr &&
      !engine.crosstab.loading) {
    StartCrosstab();
  }
  return 0;
}

// Opens the statement; while #MAKELIST asks for more values the command is expanded and
// bound again for the next slice, and the rows of every slice are gathered in one
// recordset.
void TqelCommand::OpenQuery(std::chrono::steady_clock::time_point start) {
  TqelCustomScriptEngine& engine = *engine_;
  IqelConnection* connection = engine.Connection();
  ComPtr<IqelWriteData> gathered;
  for (;;) {
    engine.CheckCancelled();
    WriteLog(5, "OPENING");
    if (query_->GetActive()) query_->Close();
    query_->Open();
    engine.CheckCancelled();
    fields_.Reset();
    query_->GetFields(fields_.Receive());
    opened_ = true;
    rows_read_ = 0;
    WriteLog(5, [&] {
      return std::string(query_->Eof() ? "RESULT_EOF TIME:" : "RESULT_NOT_EOF TIME:") +
             std::to_string(MillisecondsSince(start));
    });
    // gathered keeps the last slice on this road. With three slices, more_values is true on passes
    // one and two and false on pass three; the third is still appended because gathered is set,
    // and the loop ends after it.
    const bool slices = options.more_values || gathered;
    if (slices) {
      ComPtr<IqelData> rows;
      query_->Materialize(rows.Receive());
      if (!gathered) {
        // The first slice is copied into a recordset that can be written, since the later slices
        // are appended to it after the query was closed and prepared anew.
        ComPtr<IqelData> copy = CopyDataToRecordset(*rows);
        gathered = QueryAs<IqelWriteData>(copy.Get(), IID_IqelWriteData);
      } else {
        gathered->AppendData(rows.Get());
      }
    } else if (options.fetch_all || flags.join_slave || flags.crosstab ||
               (connection->GetCapabilities() & 2) != 0) {
      // A crosstab must take this road: StartCrosstab does nothing without a result_cursor_.
      query_->Materialize(result_cursor_.Receive());
      if (result_cursor_) result_cursor_->First();
    }
    if (!options.more_values) break;
    // Cleared before the command is prepared again, so that it is true on the next pass only if
    // another slice was asked for. Left set, the loop would not end.
    options.more_values = false;
    query_->Close();
    prepared_ = false;
    sql_prepared_ = false;
    Prepare();
    BindParameters(true);
  }
  if (gathered) {
    result_cursor_ = ComPtr<IqelData>(static_cast<IqelData*>(gathered.Get()));
    result_cursor_->First();
  }
}

// The variable's own object becomes the cursor, held by reference and not copied here, so reading
// this command moves the variable's position too; that is why it is rewound at the end.
void TqelCommand::OpenRecordsetVariable() {
  int32_t field_kind = 0;
  int32_t source = 0;
  const std::string expression = ExpressionOf(expanded_text_);
  const Variant value = ResolveName(expression, false, field_kind, source);
  IUnknown* unknown = value.AsInterface();
  if (!unknown) {
    throw EqelScriptError(
        Ansi("Não foi possível identificar o tipo de comando, use somente "
             "SELECT,INSERT,UPDATE,DELETE ou um campo RECORDSET"));
  }
  ComPtr<IqelData> data = QueryAs<IqelData>(unknown, IID_IqelData);
  // The name led back to this command, which would then be reading its rows from itself.
  if (data && data.Get() == static_cast<IqelData*>(this)) {
    throw Exception("Variable " + name_ + " not found");
  }
  if (!data) {
    // Another object (a stream): it becomes the caller's input data of that name.
    if (IqelInput* input = engine_->Input()) {
      ComPtr<IqelWriteData> target;
      // Without a parameter of that name nothing happens. An object that is not a stream empties
      // the target, so that no rows of an earlier value stay in it. No cursor is set on either
      // road.
      input->GetParamData(expression.c_str(), target.Receive());
      if (target) {
        if (const auto stream = QueryAs<IStream>(unknown, IID_IStream)) {
          target->LoadFromStream(unknown);
        } else {
          target->Clear();
        }
      }
    }
    return;
  }
  result_cursor_ = data;
  result_cursor_->First();
}

// Kinds 2, 3, 4, 8 and 11: 1 when a duplicate generated key asks for another try.
int32_t TqelCommand::ExecuteChange(std::chrono::steady_clock::time_point start) {
  TqelCustomScriptEngine& engine = *engine_;
  engine.CheckCancelled();
  if (engine.OnDataChanged && !target_table_.empty()) engine.OnDataChanged(target_table_);
  // The statement, its text and the words for the error message are chosen by the same test, so
  // that the change log and a failure name the statement that really ran.
  IqelQuery* statement = batching_ && batch_query_ ? batch_query_.Get() : query_.Get();
  const std::string& sql = batching_ && batch_query_ ? batch_sql_ : prepared_sql_;
  const std::string at_sql = batching_ && batch_query_ ? " at SQL_BATCH: " : " at SQL: ";
  auto* logger = engine.ChangeLogger();
  std::optional<TChangeLogger::TRecordMark> logged_from;
  // Before anything of the statement runs, and never trapped: the call fails as a whole.
  if (!write_guard_.sql.empty() && (kind_ == kCmdUpdate || kind_ == kCmdDelete))
    CheckWriteGuard(statement);
  try {
    if (logger && (kind_ == kCmdUpdate || kind_ == kCmdDelete)) {
      try {
        // Updates and deletes are logged before they run, an insert after it. The mark remembers
        // where this statement's records begin, so they can be dropped again when it touched no
        // row or is about to be run a second time.
        logged_from = logger->RecordMark();
        LogChange(*logger, statement, sql);
      } catch (const std::exception& e) {
        // The database's own failure (its connection went away, a table changed) is told
        // as it is.
        if (IsConnectionLostError(e) || IsSchemaChangeError(e)) throw;
        throw Exception(std::string("Error in replication engine:") + e.what());
      }
      engine.CheckCancelled();
    }
    WriteLog(5, "EXECUTING_SQL");
    if (kind_ == kCmdDefinition) {
      engine.ExecuteDirect(expanded_text_);
      engine.NoteDefinitionRan();
    } else {
      statement->ExecSQL();
      // A delete or an update that found no row changed nothing: nothing to publish.
      if (logged_from && statement->RowsAffected() == 0) logger->DropRecordsAfter(*logged_from);
    }
    if (logger && kind_ == kCmdInsert) {
      engine.CheckCancelled();
      LogChange(*logger, statement, sql);
    }
  } catch (const EKeyViolation& e) {
    // Asked before the trap and the retry: a cancelled statement can fail with an ordinary
    // database error, and neither may carry a cancelled call on.
    if (engine.Cancelled()) RaiseCancelled();
    // A trapped failure returns 0, so Execute goes on to the check rule and the bodies as after a
    // success.
    if (options.trap_errors) {
      WriteLog(0, std::string("EXEC_SQL_TRAPPED_ERROR:") + e.what());
      return 0;
    }
    if (!return_list_.empty() && !batching_) {
      last_duplicate_sql_ = prepared_sql_;
      // Returning 1 ends this handler and with it the exception, so the exception is kept here for
      // whoever gives up trying.
      last_key_violation_ = std::current_exception();
      std::string keys;
      for (const TReturnEntry& entry : return_list_) {
        if (!keys.empty()) keys += ",";
        keys += entry.text;
      }
      WriteLog(0, "DUP_KEY_ERROR:TABLE=" + target_table_ + " KEYS=" + keys);
      return 1;
    }
    throw Exception(std::string("ERROR:") + e.what() + at_sql + sql, e.ClassName());
  } catch (const Exception& e) {
    if (engine.Cancelled()) RaiseCancelled();
    // Asked before the trap, which would otherwise swallow the failure and leave the change undone
    // although a second try can make it. The bare throw keeps the exception's type, by which
    // Execute's catch recognises it.
    if (kind_ != kCmdDefinition && MetChangedTable(e)) {
      // Prepared again and run once more by Execute: what this try logged goes.
      if (logged_from) logger->DropRecordsAfter(*logged_from);
      throw;
    }
    // The connection went away under the statement: nothing of the call stays, and no
    // trap can carry it on. Told as the database away, on every road.
    if (IsConnectionLostError(e))
      throw EqelDatabaseUnavailable(DatabaseUnavailableMessage(e.what()) + at_sql + sql);
    if (options.trap_errors) {
      WriteLog(0, std::string("EXEC_SQL_TRAPPED_ERROR:") + e.what());
      return 0;
    }
    // A value the database refused (a check, a foreign key, a null, a text too long): the
    // client's to mend, told by the kind and name of the rule; the database's words go to
    // the log.
    if (IsValueRefused(e)) {
      WriteLog(0, std::string("EXEC_SQL_VALUE_REFUSED:") + e.what());
      throw EqelValueRefused("ERROR:" + ValueRefusedMessage(e) + at_sql + sql);
    }
    throw Exception(std::string("ERROR:") + e.what() + at_sql + sql, e.ClassName());
  }
  if (batching_) {
    queued_.clear();
    rows_queued_ = 0;
  }
  engine.CheckCancelled();
  WriteLog(5, [&] { return "RESULT_EXEC TIME:" + std::to_string(MillisecondsSince(start)); });
  engine.ReportWrittenTable(target_table_);
  insert_row_ = 0;
  opened_ = true;
  return 0;
}

void TqelCommand::LogChange(TChangeLogger& logger, IqelQuery* statement, const std::string& sql) {
  ComPtr<IqelParams> params;
  if (statement) statement->GetParams(params.Receive());
  // Bit 4 of the replication option does not skip the logger; the statement is still handed over,
  // marked as not logged.
  const uint8_t flags = (options.replication & 4) != 0 ? TChangeLogger::kNotLogged : 0;
  logger.LogStatement(engine_->Connection()->GetTransactionId(), 0, flags, params.Get(), sql,
                      engine_->Alias(), 0, 0);
}

// Runs the guard's counting query with the statement's own parameters and refuses the call when
// the count is above zero. With a count of 3 the message says that the filter keeps 3 rows out of
// reach; no row or a null counts as 0 and lets the statement run.
void TqelCommand::CheckWriteGuard(IqelQuery* statement) {
  IqelConnection* connection = engine_->Connection();
  if (connection == nullptr || statement == nullptr) return;
  ComPtr<IqelQuery> probe;
  connection->PrepareQuery(write_guard_.sql.c_str(), probe.Receive());
  ComPtr<IqelParams> probe_params;
  probe->GetParams(probe_params.Receive());
  ComPtr<IqelParams> params;
  statement->GetParams(params.Receive());
  if (probe_params && probe_params->GetCount() > 0 && params) probe_params->AssignFrom(params.Get());
  probe->Open();
  int64_t outside = 0;
  {
    // Closes the probe before the guarded statement runs, also when reading the count throws. A
    // failure to close is swallowed, because an exception leaving a destructor would end the
    // program.
    struct Closer {
      IqelQuery* query;
      ~Closer() {
        try {
          query->Close();
        } catch (...) {
        }
      }
    } closer{probe.Get()};
    ComPtr<IqelFields> fields;
    probe->GetFields(fields.Receive());
    if (!probe->Eof() && !fields->IsNull(0)) {
      VarData count;
      fields->GetValue(0, count.Out());
      outside = count.AsInt64();
    }
  }
  if (outside <= 0) return;
  const std::string verb = kind_ == kCmdUpdate ? "UPDATE" : "DELETE";
  WriteLog(1, [&] {
    return "WRITE_OUTSIDE_FILTER TABLE:" + write_guard_.table + " FILTER:" + write_guard_.filters +
           " ROWS:" + std::to_string(outside);
  });
  throw EqelScriptError("The row filter " + write_guard_.filters + " keeps " +
                        std::to_string(outside) + (outside == 1 ? " row" : " rows") + " of " +
                        write_guard_.table + " that this " + verb +
                        " names out of reach: the call is refused and nothing of it is kept");
}

bool TqelCommand::EvaluateCondition() {
  TConstraintParser parser;
  parser.SetOnGetVariable([this](TExprParser&, const std::string& name, Variant& value) {
    value = ResolveExpressionName(name);
  });
  parser.Parse(expanded_text_);
  const Variant result = parser.Evaluate();
  // An empty or null result counts as false, so the block does not run.
  return !VarIsEmptyOrNull(result) && result.AsBool();
}

void TqelCommand::RunBodies() {
  const bool runs_block = kind_ == kCmdCondition && condition_;
  if (!flags.loop && !runs_block) return;
  // Without a block of its own the command takes the statement that follows it in the list as its
  // body, and each_then_next asks for that even when there is a block. On the last statement of
  // the list nothing follows, and the loop is reported as incomplete.
  std::vector<TqelCommand*> bodies = block_commands_;
  if (bodies.empty() || flags.each_then_next) {
    bodies.clear();
    auto& statements = engine_->StatementList();
    auto it = std::find(statements.begin(), statements.end(), this);
    if (it != statements.end() && it + 1 != statements.end()) bodies.push_back(*(it + 1));
  }
  if (bodies.empty()) RaiseLoopIncomplete();
  for (TqelCommand* body : bodies) body->flags.hidden = true;
  TScriptDepthGuard depth;
  if (runs_block) {
    for (TqelCommand* body : bodies) ExecuteWithRetry(*body);
    return;
  }
  // Only a lone body is asked to batch. With several, queued rows of one would reach the database
  // after the work of the others, and the order row by row would be lost.
  TqelCommand* single = bodies.size() == 1 ? bodies[0] : nullptr;
  if (single) single->RequestBatch(true);
  try {
    while (!AtEnd()) {
      engine_->CheckCancelled();
      for (TqelCommand* body : bodies) ExecuteWithRetry(*body);
      Next();
    }
  } catch (...) {
    // Rows queued before the failure are still sent. If that fails as well it is only logged, so
    // that the caller gets the first error and not the one it led to.
    if (single) {
      try {
        single->FlushBatch();
      } catch (const std::exception& e) {
        WriteLog(0, std::string("BATCH_FLUSH_ERROR:") + e.what());
      }
    }
    throw;
  }
  // Sends what is still queued after the last row; without it a batch that was not full would be
  // lost.
  if (single) single->FlushBatch();
}

}  // namespace qel
