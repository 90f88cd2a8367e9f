/*
 * Carries one method call from its parameters to a finished result. Execute prepares parameters,
 * header and key values; ExecuteCall then runs the call on the calling thread or queues a TTask
 * holding its own copies. Both ways meet in RunCall, which chooses between the in-process bridge
 * and the wire, and again in CallFinished, which takes over the rows, sends the change notice and
 * may raise. These steps share executing_, pending_ and complete_. SetStructure has to come before
 * Execute, since it supplies method and address. The free functions at the end build single calls
 * and the server's date and time on top of this.
 */
#include "wire/client_recordset.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/activity_list.h"
#include "foundation/ansi.h"
#include "foundation/byte_stream.h"
#include "foundation/log_files.h"
#include "foundation/macro_caption.h"
#include "foundation/secure_random.h"
#include "platform/debug_output.h"
#include "platform/message_loop.h"
#include "platform/synchronize.h"
#include "stream/buffered_temp_stream.h"
#include "recordset/blob_stream.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs_source.h"
#include "recordset/variant_convert.h"
#include "contract/interface_registry.h"
#include "wire/call_context.h"
#include "wire/execute_thread.h"
#include "wire/client_settings.h"
#include "wire/in_process_call.h"
#include "wire/method_name.h"
#include "wire/package_errors.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"
#include "wire/server_clock.h"
#include "wire/wire_call.h"

namespace qel {
namespace {

// Execute stores the data source under this tag, and the parameters then take over the recordset's
// tags, so the choice travels with the call.
constexpr char kDefaultDataSourceTag[] = "QELREQUEST/DEFAULTDS/1.0";
constexpr int32_t kTempBuffer = 8192;
constexpr std::size_t kMaxNameInError = 114;
constexpr uint16_t kKeyFlag = 0x0004;
// Interface types (contract types) that the key values are remembered for.
constexpr uint8_t kTypeCreate = 1;
constexpr uint8_t kTypeUpdate = 2;
constexpr uint8_t kTypeDelete = 3;
constexpr uint8_t kTypeBatch = 17;
// Stream form flags: the definitions travel when they were built rather than taken from
// a contract; a parameter form handed over in-process always carries them in full.
constexpr uint8_t kOwnDefinitionsForm = 0x05;
constexpr uint8_t kInProcessFlags = 0x11;
constexpr uint32_t kWmActivate = 0x0006;
constexpr char kNowMethod[] = "QELSYSTEM.SYSTEM.NOW";
// A nested recordset without a key field names its items so.
constexpr char kItemField[] = "ITEM";

std::mutex notifier_mutex;
TClientChangeNotifier change_notifier;

void NotifyChange(const std::string& interface_name, const std::string& key_field,
                  const std::vector<Variant>& key_values, uint8_t type) {
  // The notifier is copied under the lock and called after it is released, so a notifier may
  // itself call SetClientChangeNotifier without deadlock, and a slow one does not block other
  // threads.
  TClientChangeNotifier notifier;
  {
    const std::lock_guard lock(notifier_mutex);
    notifier = change_notifier;
  }
  if (notifier) notifier(interface_name, key_field, key_values, type);
}

int64_t ElapsedMs(int64_t start) {
  return ElapsedMilliseconds(start);
}

int32_t NewCallId() {
  // The bound is the largest int32_t, so the cast cannot turn an id negative.
  return static_cast<int32_t>(SecureRandomBelow(2147483647));
}

uint8_t InterfaceType(const TqelRecordset& recordset) {
  const auto* defs = recordset.GetFieldDefs();
  return defs ? defs->GetType() : 0;
}

// Answers the first field whose format is '+' or that carries the key flag, and -1 without one.
// With several key fields, the later ones are ignored.
int32_t KeyFieldIndex(TqelRecordset& recordset) {
  for (int32_t i = 0; i < recordset.GetFieldCount(); ++i) {
    const TQELSymbolDef& def = recordset.GetFieldDef(i);
    if (def.Format() == '+' || (def.Flags() & kKeyFlag) != 0) return i;
  }
  return -1;
}

// The key values of the current row: the key field's value, or, when the key field holds
// a nested recordset, its own key field's (or "ITEM"'s) value of each nested row.
void AppendKeyValues(TqelRecordset& recordset, int32_t key, std::vector<Variant>& values) {
  const TQELSymbolDef& def = recordset.GetFieldDef(key);
  if (def.Format() != 'R') {
    values.push_back(recordset.GetFieldValue(key));
    return;
  }
  // A null nested field adds no value, whereas a plain key field adds exactly one. A nested
  // recordset of three rows with keys 4, 5 and 6 adds three values, in row order.
  if (recordset.IsFieldNull(key)) return;
  const std::unique_ptr<TqelRecordset> nested = GetNestedRecordset(recordset, def.Name());
  int32_t nested_key = KeyFieldIndex(*nested);
  // The key field is preferred; "ITEM" is tried only when the nested rows have none, and without
  // either the row adds nothing.
  if (nested_key < 0) nested_key = nested->GetFieldIndex(kItemField);
  if (nested_key < 0) return;
  for (nested->First(); !nested->GetEof(); nested->Next()) {
    values.push_back(nested->GetFieldValue(nested_key));
  }
}

// Whether the contracts know the interface.
bool InterfaceKnown(const std::string& name) {
  TSymbolDefsSource* source = GetSymbolDefsSource();
  if (!source) return false;
  // A lookup that raises counts as "not known". The copied definitions are dropped; only whether
  // the copy succeeded matters.
  try {
    TQELSymbolDefs defs;
    source->CopyInterfaceDefs(name, false, 1, defs);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An activity-list entry for the length of a synchronous call outside the broker.
class TCallActivity {
 public:
  explicit TCallActivity(const std::string& description) {
    // Inside the broker no entry is started and number_ stays -1, which turns Progress and the
    // destructor into no-ops. Copying is deleted because two objects would finish the same entry.
    if (!InServerContext()) number_ = GetActivityList().Start(description);
  }
  ~TCallActivity() {
    if (number_ >= 0) GetActivityList().Finish(number_);
  }
  TCallActivity(const TCallActivity&) = delete;
  TCallActivity& operator=(const TCallActivity&) = delete;

  // Reports progress when it grew by more than 10 or reached 100.
  void Progress(int32_t percent) {
    if (number_ < 0) return;
    TActivity activity;
    if (!GetActivityList().GetActivity(number_, activity)) return;
    // The comparison is with the last stored value, not the last reported one: after 20 is stored,
    // 30 is dropped (30 - 20 = 10), 31 is stored, and 100 passes whatever came before.
    if (percent - activity.progress <= 10 && percent != 100) return;
    activity.progress = percent;
    GetActivityList().SetActivity(number_, activity);
  }

 private:
  int32_t number_ = -1;
};

// The recordset's stream form in a temporary stream, from position 0.
std::unique_ptr<TStream> FormOf(TqelRecordset& recordset, uint8_t flags) {
  auto form = std::make_unique<TqelBufferedTempStream>(kTempBuffer);
  recordset.SaveToStream(*form, flags);
  form->SetPosition(0);
  return form;
}

// Runs the call through the bridge context: the parameters go over as a stream form, or as an
// empty stream when there are none. The reply stream holds either the bare error text or a
// recordset form, and the reply kind tells which. Without a reply stream, result and error text
// stay as they were and only the kind is recorded.
void InProcessCall(IUnknown& context, const std::string& method, const std::string& context_text,
                   TqelCommandHeader& header, int32_t defs_write_mode, std::string& error_text,
                   TqelRecordset& result, TqelRecordset* parameters) {
  std::unique_ptr<TStream> form;
  if (parameters) {
    parameters->SetDefsWriteMode(defs_write_mode);
    form = FormOf(*parameters, kInProcessFlags);
  } else {
    form = std::make_unique<TMemoryStream>();
  }
  TInProcessReply reply = CallInProcess(context, method, context_text, *form);
  result.SetDefsWriteMode(defs_write_mode);
  if (reply.result) {
    TStream& stream = *reply.result;
    // The reply is read from its start, so the stream position left by the callee does not matter.
    stream.SetPosition(0);
    if (reply.kind == TqelCommandHeader::kReplyError) {
      error_text.resize(static_cast<std::size_t>(stream.Size()));
      stream.ReadBuffer(error_text.data(), static_cast<int64_t>(error_text.size()));
    } else {
      result.LoadFromStream(stream, true);
    }
  }
  header.SetReplyKind(reply.kind);
}

void WriteParameters(TqelPackageWriter& writer, TqelRecordset* parameters, int32_t defs_write_mode) {
  if (!parameters) throw EPackageError("Recordset needed at TqelPackageWriter.WriteCommandAsRecordset");
  parameters->SetDefsWriteMode(defs_write_mode);
  const auto* defs = parameters->GetFieldDefs();
  // Definitions that did not come from a contract have to travel with the rows; otherwise flags 0
  // are used and the form is written without that option.
  const auto form = FormOf(*parameters, defs && defs->OwnDefinitions() ? kOwnDefinitionsForm : 0);
  writer.WriteCommandAsRecordsetForm(*form);
}

void ReadResult(TqelPackageReader& reader, TqelRecordset& result, int32_t defs_write_mode) {
  result.SetDefsWriteMode(defs_write_mode);
  TqelBufferedTempStream form(kTempBuffer);
  reader.ReadCommandAsRecordsetForm(form);
  form.SetPosition(0);
  try {
    result.LoadFromStream(form, true);
  } catch (...) {
    // A load that breaks off midway could leave some rows behind, so the data is cleared before
    // the error goes on to RunCall, which makes it an error reply.
    result.ClearData();
    throw;
  }
}

Variant ParameterValue(const Variant& value) {
  if (value.IsString() && value.AsString().empty()) return Variant::Null();
  return value;
}

}  // namespace

void SetClientChangeNotifier(TClientChangeNotifier notifier) {
  const std::lock_guard lock(notifier_mutex);
  change_notifier = std::move(notifier);
}

TqelClientRecordset::TqelClientRecordset() {
  header_.SetReplyKind(TqelCommandHeader::kReplyRecordset);
}

TqelClientRecordset::~TqelClientRecordset() {
  try {
    // An exception leaving a destructor would end the program, so a failed detach is swallowed
    // here.
    DetachThread();
  } catch (...) {
  }
}

void TqelClientRecordset::SetName(std::string_view name) {
  // QueueCall finds the execute thread by the recordset's name, so the thread held under the old
  // name is given up before the name changes. Setting the same name again keeps it.
  if (name != GetName()) DetachThread();
  TqelRecordset::SetName(name);
}

void TqelClientRecordset::SetAsync(bool async) {
  if (async != IsAsync()) DetachThread();
  TqelRecordset::SetAsync(async);
}

void TqelClientRecordset::Cancel() {
  CancelCallId(header_.CallId());
}

void TqelClientRecordset::DetachThread() {
  if (InServerContext() || !execute_thread_) return;
  // The tasks are marked before the release, so none can report back to this recordset afterwards.
  // The name is copied first because the thread object may not outlive the release. During a
  // completion the release does not wait, since the thread may be waiting for that same completion
  // to return.
  execute_thread_->MarkTasksOf(this);
  const std::string name = execute_thread_->Name();
  execute_thread_ = nullptr;
  ReleaseThread(name, !in_completion_);
}

bool TqelClientRecordset::IsAsync() const {
  return GetAsync() && !InServerContext();
}

bool TqelClientRecordset::GetEof() {
  // A partial reply leaves complete_ false, so once the call has ended this answers false even
  // behind the last received row. While a call runs, the base recordset's answer counts. A loop
  // that runs until the end therefore needs a complete result.
  return (complete_ || executing_) && TqelRecordset::GetEof();
}

void TqelClientRecordset::SetStructure(std::string_view text) {
  // Overwrites address and data source even when the text names neither, so SetAddress has to
  // follow SetStructure, as in CallMethod. The base class sees only the method part.
  TMethodName name = ParseMethodName(text);
  address_ = std::move(name.address);
  data_source_ = std::move(name.data_source);
  method_name_ = std::move(name.method);
  TqelRecordset::SetStructure(method_name_);
}

void TqelClientRecordset::Changed() {
  if (pending_ == 0) TqelRecordset::Changed();
}

// Runs a call from start to end, or only up to queueing it when asynchronous. The header is reset
// and given a new call id each time, so Cancel refers to the latest call.
void TqelClientRecordset::Execute(TqelRecordset* parameters) {
  Tags().SetTag(kDefaultDataSourceTag, data_source_);
  if (parameters) {
    // A changed row goes into the parameters first: a new one is written, an existing
    // one rewritten.
    if (parameters->RowModified() && !parameters->AppendPending()) {
      parameters->UpdateRow();
    } else {
      parameters->Post();
    }
    // The cursor goes back to the first row so that the call starts from a defined position, and
    // the tags are replaced, not merged, by this recordset's own.
    parameters->First();
    parameters->Tags().Assign(Tags());
  }
  header_.SetReplyKind(0);
  header_.SetRowsReceived(0);
  header_.SetCallId(NewCallId());
  header_.SetCompression(compress_request_ && !InServerContext() ? 1 : 0);
  // Key values of update, delete and batch calls exist only in the parameters, so they are taken
  // before the call. A create call gets its key from the reply, in CallFinished.
  RememberKeys(parameters);
  const uint8_t mode = page_size_ > 0 ? TWireCallRequest::kModePaged : 0;
  SetError(false, "");
  // The handler sees the new call id and may still change the header, but ExecuteCall sets
  // interface version and method name afterwards, so changes to those two do not last.
  if (on_before_call_) on_before_call_(*this, header_, parameters);

  const std::string name = GetStructureName();
  WriteLog(1, "QELCLIENT_CALL_START " + name, "LOG");
  const int64_t start = GetTimerTicks();
  try {
    ExecuteCall(mode, parameters);
  } catch (...) {
    // The end line is written for a raising call too, so start and end lines stay paired in the
    // log. For an asynchronous call the time covers only the queueing, not the broker's work.
    WriteLog(1, "QELCLIENT_CALL_END " + name + " " + std::to_string(ElapsedMs(start)), "LOG");
    throw;
  }
  const std::string elapsed = std::to_string(ElapsedMs(start));
  WriteLog(1, "QELCLIENT_CALL_END " + name + " " + elapsed, "LOG");
  if (IsAsync())
    platform::OutputDebugText("qelclient: Calling " + name + " async");
  else
    platform::OutputDebugText("qelclient: Calling " + name + ":" + elapsed);
  Refresh();
}

void TqelClientRecordset::RememberKeys(TqelRecordset* parameters) {
  const uint8_t type = InterfaceType(*this);
  if (!parameters || (type != kTypeUpdate && type != kTypeDelete && type != kTypeBatch)) return;
  const int32_t key = KeyFieldIndex(*parameters);
  if (key < 0) return;
  key_field_name_ = parameters->GetFieldDef(key).Name();
  key_values_.clear();
  try {
    // Update and delete take the key of the current row, which is the first one after Execute. A
    // batch walks through all parameter rows and then returns to the first, because the same
    // recordset is sent afterwards.
    if (type != kTypeBatch) {
      key_values_.push_back(parameters->GetFieldValue(key));
      return;
    }
    for (parameters->First(); !parameters->GetEof(); parameters->Next()) {
      AppendKeyValues(*parameters, key, key_values_);
    }
    parameters->First();
  } catch (const std::exception&) {
    // Key values only serve the change notice; a call never fails for them.
  }
}

void TqelClientRecordset::ExecuteCall(uint8_t mode, TqelRecordset* parameters) {
  const auto* defs = GetFieldDefs();
  header_.SetInterfaceVersion(defs ? defs->GetVersion() : -1);
  header_.SetMethodName(GetStructureName().empty() ? method_name_ : GetStructureName());
  if (mode == TWireCallRequest::kModePaged) header_.SetRowsPerReply(page_size_);
  // Both are set before the call leaves: pending_ holds back change events, and the waiting loop
  // below runs until it is 0 again. CallFinished, QueuedCallCancelled or the rollback in QueueCall
  // undoes them.
  executing_ = true;
  ++pending_;
  if (IsAsync()) {
    QueueCall(mode, parameters);
    return;
  }
  if (wait_with_message_loop_ && !InServerContext()) {
    QueueCall(mode, parameters);
    // The guard detaches on every way out, including an error raised by a completion that
    // CheckSynchronize delivers. Its own catch keeps a failing detach from ending the program
    // while another exception is under way.
    struct Detach {
      TqelClientRecordset& call;
      ~Detach() {
        try {
          call.DetachThread();
        } catch (...) {
        }
      }
    } detach{*this};
    while (pending_ > 0) {
      // The main thread must serve synchronized work itself, since a completion may be waiting for
      // it; blocking here would stop both sides. Other threads only look at pending_ every 10 ms.
      if (platform::IsMainThread()) {
        platform::CheckSynchronize(100);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return;
  }
  std::string error_text;
  {
    // The block ends the activity entry before CallFinished runs, so a long call-done handler does
    // not count as part of the call. The progress function refers to the entry and must not be
    // used beyond it.
    TCallActivity activity(method_name_ + " em " + address_);
    const TProgress progress = [&activity](TqelPackageReader*, int32_t percent) {
      activity.Progress(percent);
    };
    DoCall(address_, nullptr, header_, GetDefsWriteMode(), progress, error_text, *this,
           parameters, mode);
  }
  CallFinished(header_, *this, error_text);
}

void TqelClientRecordset::QueueCall(uint8_t mode, TqelRecordset* parameters) {
  try {
    if (!execute_thread_) execute_thread_ = &GetExecuteThread(GetName());
    auto task = std::make_unique<TTask>(method_name_ + " em " + address_);
    task->owner = this;
    task->header = header_;
    task->mode = mode;
    task->method = method_name_.empty() ? GetStructureName() : method_name_;
    task->address = address_;
    task->defs_write_mode = GetDefsWriteMode();
    task->free_owner = free_after_completion_;
    if (parameters) {
      task->parameters = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
      // The task works on a copy, so the caller may change or free its parameters as soon as
      // Execute returns.
      task->parameters->CopyFrom(*parameters, false, true);
      task->parameters->First();
    }
    task->result = std::make_unique<TqelRecordset>();
    // Giving the result the method's structure beforehand lets the reply rely on contract
    // definitions. If the contracts cannot supply them, the call is queued all the same.
    if (GetFieldDefs() && !GetStructureName().empty()) {
      try {
        task->result->SetStructure(GetStructureName());
      } catch (const std::exception&) {
        // The reply brings its own definitions then.
      }
    }
    task->completion = [](TTask& done) {
      // A task without an owner ends silently; this is how a detached recordset stays untouched by
      // late completions.
      if (done.owner) done.owner->QueuedCallDone(done);
    };
    task->cancelled = [](TTask& done) {
      if (done.owner) done.owner->QueuedCallCancelled(done);
    };
    execute_thread_->Enqueue(std::move(task));
  } catch (...) {
    // Nothing was queued: the call is not pending.
    executing_ = false;
    --pending_;
    throw;
  }
}

void TqelClientRecordset::QueuedCallDone(TTask& task) {
  in_completion_ = true;
  // The guard also works when CallFinished raises: it clears in_completion_, finishes the activity
  // entry and posts a message to wake the main thread's loop. The exchange leaves -1 behind, so an
  // entry is not finished twice.
  struct Done {
    TqelClientRecordset& call;
    TTask& task;
    ~Done() {
      call.in_completion_ = false;
      if (task.activity >= 0) GetActivityList().Finish(std::exchange(task.activity, -1));
      platform::PostThreadMessage(platform::MainThreadId(), kWmActivate, 0, 0);
    }
  } done{*this, task};
  CallFinished(task.header, *task.result, task.error_text);
}

void TqelClientRecordset::QueuedCallCancelled(TTask& task) {
  // No call-done event and no change notice follow a cancelled call; lowering pending_ is enough
  // to let a waiting ExecuteCall leave its loop.
  executing_ = false;
  --pending_;
  if (task.activity >= 0) GetActivityList().Finish(std::exchange(task.activity, -1));
}

// Static and limited to the task's own data, so the execute thread does not reach into the
// recordset that queued the call.
void TqelClientRecordset::RunQueuedCall(TTask& task, const TProgress& progress) {
  const std::string* tag_bag = task.tag_bag ? &*task.tag_bag : nullptr;
  RunCall(task.method, task.address, tag_bag, task.header, task.defs_write_mode, progress,
          task.error_text, *task.result, task.parameters.get(), task.mode);
}

void TqelClientRecordset::DoCall(const std::string& address, const std::string* tag_bag_text,
                                 TqelCommandHeader& header, int32_t defs_write_mode,
                                 const TProgress& progress, std::string& error_text,
                                 TqelRecordset& result, TqelRecordset* parameters, uint8_t mode) {
  RunCall(method_name_.empty() ? GetStructureName() : method_name_, address, tag_bag_text, header,
          defs_write_mode, progress, error_text, result, parameters, mode);
}

void TqelClientRecordset::RunCall(const std::string& method, const std::string& address,
                                  const std::string* tag_bag_text, TqelCommandHeader& header,
                                  int32_t defs_write_mode, const TProgress& progress,
                                  std::string& error_text, TqelRecordset& result,
                                  TqelRecordset* parameters, uint8_t mode) {
  try {
    // Building the context text lies inside the try block, so a failure there also ends as an
    // error reply and CallFinished still runs. With a bridge context the address is not used.
    const std::string context_text = CallContextText(tag_bag_text);
    if (const ComPtr<IUnknown> context = GetBridgeContext()) {
      InProcessCall(*context, method, context_text, header, defs_write_mode, error_text, result,
                    parameters);
      return;
    }
    TWireCallRequest request;
    request.address = address;
    request.method = method;
    request.context_text = context_text;
    request.mode = mode;
    // Both functions hold references to this method's arguments, so the request must not be kept
    // after WireCall returns.
    request.write_parameters = [&](TqelPackageWriter& writer) {
      WriteParameters(writer, parameters, defs_write_mode);
    };
    request.read_result = [&](TqelPackageReader& reader, const TqelCommandHeader&) {
      ReadResult(reader, result, defs_write_mode);
    };
    request.progress = progress;
    WireCall(request, header, error_text);
  } catch (const std::exception& error) {
    header.SetReplyKind(TqelCommandHeader::kReplyError);
    error_text = "Erro chamando " + method.substr(0, kMaxNameInError) + ":" + error.what();
  }
}

// The common end of direct and queued calls. The order matters: rows are taken over first, then
// the pending state is lowered, then keys, notice, error state and call-done event follow, and
// raising comes last so that none of them is skipped.
void TqelClientRecordset::CallFinished(const TqelCommandHeader& header, TqelRecordset& result,
                                       const std::string& error_text) {
  if (&header != &header_) header_ = header;
  const uint8_t kind = header_.ReplyKind();
  if (kind == TqelCommandHeader::kReplyError || kind == TqelCommandHeader::kReplyNothing) {
    // These two kinds bring no rows: the recordset keeps what it had and counts as complete. For
    // the others, only kReplyRecordset means complete; a different kind leaves a partial result.
    complete_ = true;
  } else {
    complete_ = kind == TqelCommandHeader::kReplyRecordset;
    // A direct call has already loaded the reply into this recordset; a queued one filled the
    // task's result, which is taken over here.
    if (&result != this) Get(result);
    TqelRecordset::Execute();
  }
  executing_ = false;
  --pending_;
  if (kind != TqelCommandHeader::kReplyError) {
    const uint8_t type = InterfaceType(*this);
    if (type == kTypeCreate) {
      try {
        // Runs after pending_ was lowered, so with no other call outstanding the change event of
        // this refresh gets through.
        Refresh();
        const int32_t key = KeyFieldIndex(*this);
        if (key >= 0) {
          key_field_name_ = GetFieldDef(key).Name();
          key_values_ = {GetFieldValue(key)};
        }
      } catch (const std::exception&) {
        // As for the other calls: key values never fail a call.
      }
    }
    if (!InServerContext() && GetFieldDefs()) {
      NotifyChange(GetFieldDefs()->GetFullName(), key_field_name_, key_values_, type);
    }
  }
  // Set before the event so that a call-done handler already finds the error in the recordset.
  if (kind == TqelCommandHeader::kReplyError) SetError(true, error_text);
  if (on_call_done_) on_call_done_(*this);
  // An asynchronous call has no caller waiting to catch the exception, so its error stays as error
  // state only.
  if (kind == TqelCommandHeader::kReplyError && raise_errors_ && !IsAsync()) {
    RaiseRemoteError(error_text);
  }
}

void TqelClientRecordset::RaiseRemoteError(const std::string& text) {
  std::string message;
  TQelMacroCaption::GetCaption(text, CaptionMode::kIdentifier, message);
  if (TqelClientCfg::GetDebug()) message = "Remote Error:" + message;
  // Replaces the raw text set by CallFinished with the caption, so the error state and the
  // exception carry the same message.
  SetError(true, message);
  throw EqelRemoteError(message);
}

std::unique_ptr<TqelClientRecordset> CallMethod(const std::string& method,
                                                const std::vector<std::string>& names,
                                                const std::string& address,
                                                const std::vector<Variant>& values) {
  TqelRecordset parameters(std::make_unique<TMemoryStream>(), TStructureKind::kParameters);
  parameters.SetStructure(ParseMethodName(method).method);
  // One empty name counts as no names: {""} with values 7 and 8 fills fields 0 and 1 by position,
  // while {"A"} with the same two values raises the mismatch error.
  const bool by_name = names.size() > 1 || (names.size() == 1 && !names.front().empty());
  if (by_name && names.size() != values.size()) {
    throw Exception("Parameter list and names don't match");
  }
  parameters.Append();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Variant value = ParameterValue(values[i]);
    if (by_name)
      parameters.SetFieldValueByName(names[i], value);
    else
      parameters.SetFieldValue(static_cast<int32_t>(i), value);
  }
  parameters.Post();

  auto result = std::make_unique<TqelClientRecordset>();
  result->SetRaiseErrors(true);
  result->SetStructure(method);
  // An address given here wins over one inside the method text; an empty one leaves the parsed
  // address in place.
  if (!address.empty()) result->SetAddress(address);
  result->SetLoadBlobs(true);
  result->Execute(&parameters);
  return result;
}

bool CallMethodRow(const std::string& method, const std::vector<std::string>& names,
                   const std::string& address, const std::vector<Variant>& values,
                   std::vector<Variant>& row) {
  const auto result = CallMethod(method, names, address, values);
  // Sized before the row test, so that a result without rows still leaves one unassigned value per
  // field and nothing from an earlier use of the vector.
  row.assign(static_cast<std::size_t>(result->GetFieldCount()), Variant());
  result->First();
  if (result->GetRecordCount() == 0 || result->GetRecNo() < 0) return false;
  for (int32_t i = 0; i < result->GetFieldCount(); ++i) {
    const TQELSymbolDef& def = result->GetFieldDef(i);
    Variant value = result->IsFieldNull(i) ? Variant::Null() : result->GetFieldValue(i);
    if (def.Format() == 'A' && def.Size() == 0 && value.AsString().empty()) value = Variant::Null();
    row[static_cast<std::size_t>(i)] = std::move(value);
  }
  return true;
}

TDateTime ServerNow(const std::string& address) {
  // The local time is used only when the contracts lack the method or no row comes back. A remote
  // error is raised to the caller instead of being replaced by local time.
  if (InterfaceKnown(kNowMethod)) {
    std::vector<Variant> row;
    if (CallMethodRow(kNowMethod, {}, address, {}, row) && !row.empty()) {
      return VarToDateTime(row.front());
    }
  }
  return Now();
}

namespace {

TServerClock& ClientServerClock() {
  // Created on first use and kept for the program's life, so all callers share one measured
  // difference. It uses ServerNow without an address.
  static TServerClock clock([] { return ServerNow(); }, [] { return Now(); });
  return clock;
}

// Inside the broker the local clock is the server's.
TDateTime CurrentServerTime() {
  return RunsInServerEnvironment() ? Now() : ClientServerClock().Now();
}

}  // namespace

TDateTime ServerDate() {
  // Whole days stand before the decimal point and the time of day behind it: 45000.75 gives the
  // date 45000 here and 0.75, or 18:00, in ServerTime.
  return std::floor(CurrentServerTime());
}

TDateTime ServerTime() {
  // The clock is read once; two readings around midnight could take the day from one date and the
  // fraction from the next.
  const TDateTime now = CurrentServerTime();
  return now - std::floor(now);
}

}  // namespace qel
