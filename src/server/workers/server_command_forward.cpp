// The master's half of a forwarded call: the request goes to a worker process over the
// worker's pipe as an ordinary request package, and the worker's reply comes back into the
// request and its result. The master keeps its own client informed while it waits, and
// stops waiting when the request is cancelled or the worker dies.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "contract/interface.h"
#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/lasting_text.h"
#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "server/pipeline/client_data.h"
#include "server/cache/request_cache.h"
#include "server/server.h"
#include "server/server_errors.h"
#include "server/pipeline/server_command.h"
#include "server/workers/worker_cache.h"
#include "wire/numbered_pipe_connection.h"
#include "wire/package.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel {
namespace {

constexpr char kRemotePrefix[] = "Remote Call Error:";
constexpr int32_t kSendWait = 60000;
constexpr int32_t kSignatureWait = 500;
// How long a cancelled call waits for its worker's answer. The worker notices within a
// tenth of a second that the master closed its side of the pipe, cancels the call and
// answers: done (its transaction had committed) or failed (nothing of it is kept).
constexpr int64_t kCancelledAnswerWait = 10000;
// Requests up to this size (their parameters' storage) are written out before a worker is
// taken, so that one given back can take them over at once (TWorkerHandoff); larger ones
// stream into their worker's pipe as they are written.
constexpr int64_t kHandoffLimit = 262144;

// The request never reached its worker whole: nothing of it ran, and it may be sent again.
const std::string& WorkerGoneMessage() {
  static const std::string& message = LastingAnsi("Erro chamando o processo. Tente novamente.");
  return message;
}

// The worker had the request and ended (killed, crashed) before its answer came whole: the
// call may have committed there or not, and an answer that invited a second try could
// make it run twice.
std::string WorkerEndedMessage() {
  return std::string(kOutcomeUnknownText) +
         ": its worker process ended before it answered, and whether its work was committed "
         "cannot be told";
}

// A cancelled call whose worker did not answer: it may have committed there or not.
std::string UnknownOutcomeMessage() {
  return std::string(kOutcomeUnknownText) +
         ": it was cancelled while its worker process ran it, and the worker did not tell "
         "whether its work was committed";
}

// A worker's error reply begins "(method) (class) \r\n" (TqelServerCommand::ErrorReplyText).
bool RepliedClass(const std::string& error_text, std::string_view class_name) {
  const std::string mark = ") (" + std::string(class_name) + ") \r\n";
  const size_t at = error_text.find(mark);
  return at != std::string::npos && error_text.find('\n') == at + mark.size() - 1;
}

// The result's fields from a version of the method's contract that a newer one replaced;
// false when the version is the current one (or its fields cannot be read any more).
bool SetReplacedVersionFields(TqelRecordset& result, TQELInterface* stamped) {
  if (stamped == nullptr || !stamped->Library().Retired()) return false;
  try {
    const TQELSymbolDefs& prepared =
        stamped->PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true);
    auto defs = std::make_unique<TQELSymbolDefs>();
    defs->Assign(prepared);
    defs->SetFormatVersion(prepared.FormatVersion());
    defs->SetLibraryTag(prepared.LibraryTag());
    defs->SetFullName(prepared.GetFullName());
    result.SetFieldDefs(std::move(defs));
    return true;
  } catch (const TQELInterfaceError&) {
    return false;
  }
}

// The worker leaves out the definitions of a result shaped by the method's contract, as it
// does for a client that holds the contract; a caller in this process reads the fields by
// name, so a result made for the reply takes them from the contract here.
// The fields come from the version of the contract the call was stamped with (the worker
// ran that version's script), also when a newer version replaced it while the call ran.
void ReadForwardedResult(TqelPackageReader& reader, const std::string& method,
                         TQELInterface* stamped, TqelRecordset& result, bool made_for_reply) {
  if (result.GetName().empty()) result.SetName(reader.Header().MethodName());
  try {
    TMemoryStream form;
    reader.ReadCommandAsRecordsetForm(form);
    form.SetPosition(0);
    if (made_for_reply && !TqelRecordset::FormBringsDefinitions(form) &&
        !SetReplacedVersionFields(result, stamped) && QELInterfaces().InterfaceExists(method))
      result.SetStructure(method);
    form.SetPosition(0);
    result.LoadFromStream(form, true,
                          reader.AcceptFileForms() ? TFormSource::kLocalWorkerChannel
                                                   : TFormSource::kUntrusted);
  } catch (...) {
    result.ClearData();
    throw;
  }
}

// The worker's reply form as it came: the worker wrote it as the binary port writes a
// reply, so a client's reply carries the same bytes without being read into a recordset
// and written again.
std::shared_ptr<const TStoredReply> ReadForwardedReplyForm(TqelPackageReader& reader) {
  TMemoryStream form;
  reader.ReadCommandAsRecordsetForm(form);
  auto reply = std::make_shared<TStoredReply>();
  reply->form.assign(form.Memory(), static_cast<size_t>(form.Size()));
  reply->storage_size = form.Size();
  return reply;
}

// Takes a package's bytes into memory, for a request written out before its worker is known.
class TPackageBytes : public TCustomConn {
 public:
  // Most requests fit: their bytes grow in one piece rather than doubling from a few.
  TPackageBytes() { bytes.reserve(2048); }
  int64_t Read(void*, int64_t) override { return -2; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count > 0) bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  int32_t SetTimeout(int32_t milliseconds) override {
    std::swap(timeout_, milliseconds);
    return milliseconds;
  }
  void Reconnect(int32_t) override {}
  void Lock() override {}
  void Unlock() override {}
  void Disconnect() override {}

  std::string bytes;

 private:
  int32_t timeout_ = 0;
};

// The request package as it goes to a worker: its header and context, its parameters.
void WriteForwardedRequest(TqelPackage& package, TClientData& request) {
  TqelPackageWriter writer(package);
  writer.WriteCommand(request.Header(), request.ContextText());
  writer.WriteCommandAsRecordset(&request.Parameters(), true, false);
  writer.EndCommand();
  package.SendEndOfPackage(kSendWait);
}

std::string WrittenRequest(TClientData& request) {
  TPackageBytes out;
  {
    TqelPackage package(out);
    package.SetTimeout(kSendWait);
    package.SetAcknowledged(false);
    TClientData::TForwardScope uncompressed(request);
    WriteForwardedRequest(package, request);
  }
  return std::move(out.bytes);
}


// A worker for the call, or EqelWorkerError (which every road answers as the server's
// passing condition) when none can be had: the system's own words on a start that failed
// (out of processes or threads) are for the log alone.
TWorkerItem* AcquireWorkerOrUnavailable(TqelServer& server, const std::string& description,
                                        const std::function<bool()>& stop_asked,
                                        TWorkerHandoff& handoff) {
  try {
    return server.AcquireWorker(description, stop_asked, &handoff);
  } catch (const EqelWorkerError&) {
    throw;
  } catch (const std::exception& failure) {
    WriteLog(0, std::string("WORKER_START_ERROR:") + failure.what());
    throw EqelWorkerError("No worker process could be started");
  }
}

}  // namespace

// The pool hands out a worker without looking at its life (a system call per call): a
// worker that died idle, not yet collected, shows here by its broken pipe, and the request,
// which never reached it, goes to the next worker. Each such round discards one dead
// worker, so more rounds than the pool holds workers mean something else is wrong.
TWorkerItem* TqelServerCommand::AcquireAndSend(const std::string& description,
                                               const std::function<bool()>& stop_asked,
                                               std::string_view written,
                                               TWorkerHandoff& handoff) {
  const int32_t rounds = server_->WorkerCache()->Size() + 1;
  for (int32_t round = 1;; ++round) {
    handoff.worker = nullptr;
    handoff.reply_ready = false;
    TWorkerItem* worker = AcquireWorkerOrUnavailable(*server_, description, stop_asked, handoff);
    // One handed over came with the request in its pipe already.
    if (handoff.worker != nullptr) return worker;
    bool sent = false;
    try {
      sent = SendWhole(worker->Connection(), written, kSendWait);
    } catch (...) {
      server_->ReleaseWorker(worker, true, "PROTOCOL_ERROR:the request could not be sent");
      throw;
    }
    if (sent) return worker;
    server_->ReleaseWorker(worker, true, "WORKER_DIED");
    if (round >= rounds) throw EqelWorkerError(WorkerGoneMessage());
  }
}

bool TqelServerCommand::ForwardsRequest(const std::string& method_name, bool force_forward) const {
  // A worker never forwards again; module initializers run where they are called.
  if (forwarded_ || server_ == nullptr || server_->IsWorker() || server_->WorkerCache() == nullptr)
    return false;
  static constexpr std::string_view kInitializer = ".module.initialize";
  if (method_name.size() >= kInitializer.size() &&
      AnsiSameText(std::string_view(method_name).substr(method_name.size() - kInitializer.size()),
                   kInitializer))
    return false;
  if (force_forward) return true;
  const uint8_t mode = server_->ProcessMode();
  if (mode == TqelServer::kSingleProcess) return false;
  if (IsSystemName(method_name) && !AnsiStartsText(method_name, "qelsystem.direct.") &&
      !AnsiStartsText(method_name, "qelsystem.messenger."))
    return false;
  if (mode == TqelServer::kMultiProcess) return true;
  TQELInterface* intf = QELInterfaces().FindInterface(method_name);
  return intf == nullptr || intf->RunsLocally() == 0;
}

// A call known to only read, whose worker ended under it (killed, crashed) before it
// answered, runs once more on another worker: running it twice changes nothing. A call a
// worker refused because it could not load the library version the master checked (the
// file was being replaced) ran nowhere: the master reads the files again and sends it
// again, a few times at most. Any other failure is the call's answer.
void TqelServerCommand::ForwardToWorker(TClientData& request,
                                        std::unique_ptr<TqelRecordset>& result) {
  constexpr int kVersionTries = 4;
  const TqelCommandHeader header = request.Header();
  bool ran_again = false;
  for (int attempt = 1;; ++attempt) {
    worker_ended_ = false;
    version_refused_ = false;
    CarryLibraryVersion(request);
    try {
      ForwardOnce(request, result);
      return;
    } catch (const Exception&) {
      const bool read_again = reads_only_ && worker_ended_ && !ran_again && worker_ == nullptr;
      if ((!read_again && !(version_refused_ && attempt < kVersionTries)) ||
          server_->ShuttingDown())
        throw;
      ran_again = ran_again || read_again;
    }
    if (version_refused_) {
      QELInterfaces().CatchUp(header.MethodName());
    } else {
      WriteLog(1, "REMOTE_CALL_AGAIN:" + header.MethodName() +
                      " its worker ended before it answered; the read runs on another worker");
    }
    request.Header() = header;  // a reply begun before the failure is not the request
  }
}

void TqelServerCommand::ForwardOnce(TClientData& request, std::unique_ptr<TqelRecordset>& result) {
  WriteLog(5, "REMOTE_CALL_SETUP");
  const std::string method = request.Header().MethodName();
  TWorkerItem* worker = nullptr;
  bool discard = false;
  std::string reason;
  const std::string request_id = std::to_string(request.Header().CallId());
  std::string description = Description();
  // The broker's stop ends the wait of every forwarded call as a cancel does, also of one
  // the running list does not hold (a login's own security calls): none waits out its
  // time limit while the broker goes.
  const auto stop_asked = [this] { return Cancelled() || server_->ShuttingDown(); };
  try {
    std::string written;
    TWorkerHandoff handoff;
    const bool write_first =
        worker_ == nullptr && request.Parameters().GetStorageSize() <= kHandoffLimit;
    if (write_first) {
      written = WrittenRequest(request);
      handoff.request = written;
    }
    if (worker_ != nullptr) {
      worker = worker_;
    } else if (!write_first) {
      worker = server_->AcquireWorker(description, stop_asked, nullptr);
    } else {
      worker = AcquireAndSend(description, stop_asked, written, handoff);
    }
    if (sticky_worker_) worker_ = worker;
    if (handoff.reply_ready) worker->Connection().TurnCame();
    worker_pid_.store(worker->Pid());
    description += " @" + std::to_string(worker->PipeNumber());
    SetInfo(method, description);

    struct GiveBack {
      TqelServerCommand& command;
      TWorkerItem*& worker;
      bool& discard;
      std::string& reason;
      const std::string& id;
      const std::string& description;
      ~GiveBack() {
        command.worker_pid_.store(-1);
        try {
          std::string recycled;
          if (!command.sticky_worker_ || discard ||
              command.server_->MustRecycleWorker(*worker, recycled)) {
            if (command.worker_ == worker) command.worker_ = nullptr;
            command.server_->ReleaseWorker(worker, discard, reason);
          }
        } catch (...) {
        }
        WriteLog(1, [&] { return "REMOTE_CALL_END:ID=" + id + " TRANSACTION=" + description; });
      }
    } give_back{*this, worker, discard, reason, request_id, description};

    std::string error_text;
    bool error_reply = false;
    {
      TqelPackage package(worker->Connection());
      package.SetTimeout(kSendWait);
      // The worker's reply is the only answer to the request, and the reply is the
      // last thing the worker sends: no "RECVOK" either way.
      package.SetAcknowledged(false);
      WriteLog(1, [&] {
        return "REMOTE_CALL_START:ID=" + request_id + " TRANSACTION=" + description;
      });
      TClientData::TForwardScope uncompressed(request);
      try {
        try {
          // A request written out first is in the pipe already.
          if (!write_first) WriteForwardedRequest(package, request);
        } catch (const EOSError&) {
          // The pipe broke while the request went out: the worker died with it.
          throw EqelWorkerError(WorkerGoneMessage());
        }

        // A cancel does not end the wait: the call may have committed in the worker, and
        // only the worker's answer tells. The master closes its side of the pipe, which
        // tells the worker to cancel the call, and reads the answer that still comes.
        bool told_to_stop = false;
        std::chrono::steady_clock::time_point answer_due;
        for (;;) {
          if (!told_to_stop && stop_asked()) {
            told_to_stop = true;
            answer_due = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(kCancelledAnswerWait);
            WriteLog(1, [&] {
              return "REMOTE_CALL_CANCEL:ID=" + request_id + " TRANSACTION=" + description;
            });
            ::shutdown(worker->Connection().Handle(), SHUT_WR);
            // Its loop ends with this call: it is not given out again.
            discard = true;
            reason = "CANCELLED";
          }
          if (told_to_stop && std::chrono::steady_clock::now() >= answer_due)
            throw EqelOutcomeUnknown(UnknownOutcomeMessage());
          int32_t kind = kSigNone;
          try {
            kind = package.RecvSignature(kSignatureWait);
          } catch (const EOSError&) {
            kind = kSigClosed;  // the worker's end went away with it
          }
          if (kind == kSigNone && !worker->Alive()) kind = kSigClosed;
          if (kind == kSigPackage) break;
          if (kind == kSigClose || kind == kSigClosed) {
            worker_ended_ = !told_to_stop;
            throw EqelOutcomeUnknown(told_to_stop ? UnknownOutcomeMessage() : WorkerEndedMessage());
          }
          if (kind == kSigStillWaiting) {
            if (!told_to_stop) package.SendContinue();
          } else if (kind == kSigNotification) {
            std::string text;
            int32_t value = 0;
            uint8_t flag = 0;
            package.ReadNotification(text, value, flag);
            ReportProgress(0, value, flag, text);
          }
          if (progress_) progress_();
        }

        TqelPackageReader reader(package);
        bool made_here = false;
        // A client's top-level call whose result nothing in this process reads (the master
        // records the transaction log from the result) takes the reply form as it came.
        const bool reply_form_only = reply_save_ != nullptr && nesting_depth_ == 0 && !result &&
                                     server_->TransactionLog() == nullptr;
        try {
          // Read whole even when the call was cancelled meanwhile: it is the call's outcome.
          while (reader.HasNextCommand()) {
            std::string context;
            reader.ReadCommand(request.Header(), context);
            const uint8_t reply = request.Header().ReplyKind();
            if (reply == TqelCommandHeader::kReplyError) {
              result.reset();
              stored_reply_.reset();
              reader.ReadTextMessage(error_text);
              error_reply = true;
              if (error_text.find("(EInvalidPointer)") != std::string::npos ||
                  error_text.find("Access violation") != std::string::npos) {
                WriteLog(1, "DISCARD IN " + method + ":" + error_text, "CRITICAL");
                discard = true;
                reason = "CRITICAL_EXCEPTION:" + error_text;
              }
            } else if (reply == TqelCommandHeader::kReplyRecordset && reply_form_only) {
              stored_reply_ = ReadForwardedReplyForm(reader);
            } else if (reply == TqelCommandHeader::kReplyRecordset) {
              if (!result) {
                result = std::make_unique<TqelRecordset>();
                made_here = true;
              }
              ReadForwardedResult(reader, method, stamped_interface_, *result, made_here);
            }
            reader.EndCommand();
          }
        } catch (const EOSError&) {
          // The pipe broke in the middle of the reply: the worker died sending it.
          if (made_here) result.reset();
          stored_reply_.reset();
          worker_ended_ = true;
          throw EqelOutcomeUnknown(WorkerEndedMessage());
        } catch (...) {
          if (made_here) result.reset();
          stored_reply_.reset();
          throw;
        }
      } catch (const std::exception& error) {
        discard = true;
        reason = std::string("PROTOCOL_ERROR:") + error.what();
        throw;
      }
    }
    if (error_reply && RepliedClass(error_text, "EqelLibraryChanging")) {
      version_refused_ = true;
      throw EqelLibraryChanging(error_text);
    }
    if (error_reply) {
      // A worker's error reply begins "(method) (class) \r\n" (ErrorReplyText): a failure
      // of a class every road tells apart is raised here as that class again.
      RaiseIfClassified({}, error_text);
      throw Exception(error_text);
    }
  } catch (const Exception& error) {
    throw Exception(kRemotePrefix + std::string(error.what()), error.ClassName());
  } catch (const std::exception& error) {
    throw Exception(kRemotePrefix + std::string(error.what()));
  }
}

}  // namespace qel
