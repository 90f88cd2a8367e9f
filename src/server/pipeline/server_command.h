// One request carried through the server: it is listed as a running task, waits while the
// server is paused, answers at once when the client's cached result is still current,
// passes the admission limits, finds the client's session, and runs the method in this
// process: once per parameter row, against a data pool, through the input and output
// objects the method sees. Nested calls of a running method come back through the
// command's caller and run in the same pipeline, one nesting level deeper.
//
// A request handler owns one command per request it runs at a time and reuses it; a
// command runs on one thread at a time. Cancel comes from other threads and only sets a
// flag and cancels the data pool, under the command's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/com.h"
#include "foundation/variant.h"
#include "recordset/server_objects.h"
#include "server/sessions/call_rights.h"
#include "server/pipeline/running_command.h"
#include "wire/caller.h"

namespace qel {

struct LogEntry;

class TClientData;
class TqelBasicPackServerClient;
class TqelInput;
class TqelRecordset;
class TRequestCache;
struct TStoredReply;
struct TWorkerHandoff;
class TStream;
class TqelScriptEngine;
class TqelServer;
class TqelSession;
class TQELInterface;
class TWorkerItem;

class TqelServerCommand : public TRunningCommand {
 public:
  // Called while a forwarded request waits for its worker (the handler's keep-alive).
  using TProgressHook = std::function<void()>;

  enum TStage : uint8_t { kStageBegun = 0, kStageReading = 1, kStageRunning = 2, kStageDone = 3 };

  static constexpr uint32_t kOperationalWait = 60000;

  TqelServerCommand(TqelServer* server, TProgressHook progress, TqelBasicPackServerClient* owner,
                    bool sticky_worker);
  virtual ~TqelServerCommand();
  TqelServerCommand(const TqelServerCommand&) = delete;
  TqelServerCommand& operator=(const TqelServerCommand&) = delete;

  void SetClientAddress(const std::string& address);
  void SetPeerDetail(const std::string& detail) { peer_detail_ = detail; }
  // Set for a command that serves a worker's pipe: the master did admission and sessions.
  void SetForwarded(bool forwarded) { forwarded_ = forwarded; }
  // For callers inside the broker that checked the caller's login themselves (the HTTP
  // gateway): the identity tags of their requests are the broker's own and stay.
  void SetIdentityChecked(bool checked) { identity_checked_ = checked; }
  // Who the command's caller is, for the method checks (call_rights.h). A command the
  // broker makes for itself keeps kBroker; the binary port's entry sets it from the login.
  void SetCallRights(TqelCallRights rights) { call_rights_ = std::move(rights); }
  bool Forwarded() const { return forwarded_; }
  // For a command whose calls only read (a login's reads of the security records): a
  // forwarded call whose worker ends before it answers runs once more on another worker.
  // Never set for a call that may write: its first run may have committed.
  void SetReadsOnly(bool reads_only) { reads_only_ = reads_only; }

  // Registers the request as running and waits for the server to be operational
  // (EqelServerError "O servidor está fora de operação, ..." after 60000 ms).
  void Begin(TClientData& request);
  // Runs a request that has begun and sets its reply kind: 1 with the result, 3 without
  // one (the client's cached result is still current).
  std::unique_ptr<TqelRecordset> Execute(TClientData& request);
  // The dispatch shared by Execute, nested calls and RunMethod. The session key is given
  // by the HTTP gateway, else empty.
  void RunRequest(TClientData& request, std::unique_ptr<TqelRecordset>& result,
                  const std::string& session_key, bool force_forward);
  // Runs the method here, once per parameter row. With new_pool the call gets a data
  // pool of its own; engine is the script engine slot of the top-level call.
  void RunLocal(TClientData& request, std::unique_ptr<TqelRecordset>& result, bool new_pool,
                std::unique_ptr<TqelScriptEngine>& engine);
  // Runs a method by name ("alias:library.object.method") with values for its parameters,
  // in order or by the given names.
  std::unique_ptr<TqelRecordset> RunMethod(const std::string& name,
                                           const std::vector<std::string>& param_names,
                                           bool force_forward, const std::vector<Variant>& values);
  std::unique_ptr<TqelRecordset> RunRecordset(TqelRecordset& params, const std::string& context,
                                              bool force_forward);
  // Leaves the server's running list and counts.
  void Unregister();
  // With deferral on, the request's closing line for the log "CALLS" is taken when the
  // call ends (its time, request and elapsed milliseconds as then) but queued only by
  // WriteClosingLine, which the connection calls once the reply is sent; the command's
  // end writes one still held. A call that succeeds also keeps its data pool until
  // ReleaseHeldPool: its rollback of what was left open, the release of its data objects
  // and the return of its database connections to the factory come after the reply (a
  // connection goes back only once clean, as always). A call that fails releases it
  // before its error is answered.
  void SetDeferClosingLine(bool defer) { defer_closing_line_ = defer; }
  // Given by a caller that sends Execute's result on as a reply form written by `save`
  // and needs nothing else of it: a request answered from the request cache may then
  // come back without a result, its reply form in TakeStoredReply. Null turns it off.
  void SetReplySave(void (*save)(TqelRecordset& result, TStream& form)) { reply_save_ = save; }
  // The reply form of the last Execute when it came back without a result.
  std::shared_ptr<const TStoredReply> TakeStoredReply() { return std::move(stored_reply_); }
  void WriteClosingLine();
  void ReleaseHeldPool();
  // Runs the request in a worker process of the master's pool and reads its reply into
  // result. Every failure comes out with "Remote Call Error:" in front of its message.
  void ForwardToWorker(TClientData& request, std::unique_ptr<TqelRecordset>& result);
  // One try of ForwardToWorker on one worker.
  void ForwardOnce(TClientData& request, std::unique_ptr<TqelRecordset>& result);
  // A worker of the pool with the written request in its pipe (see the .cpp).
  TWorkerItem* AcquireAndSend(const std::string& description,
                              const std::function<bool()>& stop_asked, std::string_view written,
                              TWorkerHandoff& handoff);
  // Whether RunRequest hands the request to a worker.
  bool ForwardsRequest(const std::string& method_name, bool force_forward) const;
  // A call runs only when something shapes its answer: the method's contract, the fields
  // its caller asks for, or a system method's own. Any other is refused with "Interface
  // <method> não encontrada no servidor" before anything of it runs: a method run blind
  // could commit its work and then fail to write an answer that fits nothing.
  static void RefuseUnshapedCall(const std::string& method, bool contract_known,
                                 TqelRecordset& params);
  // A result structure the caller sends for a method of known fields must hold each of them
  // it names with its type and room, and all of them unless the method is a script (whose
  // answer fills the fields asked for by name): one that does not is refused before
  // anything of the call runs, never after the method did its work.
  static void RefuseMisfitStructure(const std::string& method, bool contract_known, bool script,
                                    TqelRecordset& params);

  // TRunningCommand
  int32_t RequestId() const override { return request_id_.load(); }
  std::string ClientAddress() const override;
  uint32_t StartTick() const override { return start_tick_.load(); }
  std::string Description() const override;
  std::string MethodName() const override;
  bool IsSystemMethod() const override { return is_system_.load(); }
  void Cancel() override;
  TRunningCommandDetails Details() const override;

  bool Cancelled() const { return cancelled_.load(); }
  void ClearCancel() { cancelled_.store(false); }
  uint8_t Stage() const { return stage_.load(); }
  void SetStage(uint8_t stage) { stage_.store(stage); }
  bool Registered() const { return registered_.load(); }
  int32_t NestingDepth() const { return nesting_depth_; }
  int64_t ResultSize() const { return result_size_.load(); }
  const std::string& UserName() const { return user_name_; }
  const std::string& UserGroup() const { return user_group_; }
  const std::string& DataSourceAlias() const { return alias_; }
  const std::string& CallStack() const { return call_stack_; }
  TqelServer* Server() const { return server_; }
  TqelCaller& Caller() { return caller_; }

  // Called for each progress notification of a forwarded call; nothing here.
  virtual void ReportProgress(int32_t kind, int32_t value, int32_t count, const std::string& text);

  // A method's name begins with "qelsystem." (without case).
  static bool IsSystemName(const std::string& method_name);
  // The part of a name before its first ".", "_", ":" or "!".
  static std::string FirstNamePart(const std::string& name);
  // Whether the server knows the method: an interface of the repository, or a method
  // registered in-process.
  static bool MethodKnown(const std::string& method_name);
  // The error of a call whose client named a data source that is not configured.
  static std::string UnknownDataSourceMessage(const std::string& alias);
  // An error message as a client sees it: without the statement text that a script's
  // error carries for the log (from " at SQL: " or " at SQL_BATCH: " on).
  static std::string ClientErrorText(const std::string& message);
  // The text of an error reply: "(" method ") (" class ") " CR LF the client's message.
  static std::string ErrorReplyText(const std::string& method_name, const std::string& class_name,
                                    const std::string& message);
  // The log of a finished call by its time: "CALLS" up to 19999 ms, "CALLS_SLOW" up to
  // 59999 ms, "CALLS_VERYSLOW" from 60000 ms.
  static std::string CallsLogName(int64_t elapsed_ms);

 private:
  struct LocalCall;

  static void CallNestedProc(void* user_data, TqelCaller& caller, TqelRecordset& params,
                             const std::string& context, bool new_pool, TqelSession*& session,
                             std::unique_ptr<TqelRecordset>& result);
  void CallNested(TqelRecordset& params, const std::string& context, bool new_pool,
                  std::unique_ptr<TqelRecordset>& result);
  // The context text of a nested call: the caller's session tags, or the text given with
  // the caller's identity tags in place of any it claims.
  std::string NestedContext(const std::string& context) const;
  bool ClientCacheIsCurrent(TClientData& request);
  // For a call from a client: answers a login (true), or refuses a call that needs one,
  // and puts the session's checked identity into the call's client tags.
  bool ApplyIdentity(TClientData& request, std::unique_ptr<TqelRecordset>& result);
  void TakeSession(TClientData& request, const std::string& session_key);
  void ReleaseSession();
  void MarkRequestTags(TClientData& request);
  // Writes the caller's kind into the context of a call that goes to a worker.
  void CarryCallerKind(TClientData& request) const;
  // The master's stamp of the method's library version, on a request it sends to a worker.
  void CarryLibraryVersion(TClientData& request);
  // In a worker: runs a forwarded call with the library version the master stamped on it
  // (RunLocal reads that version's contract), or raises EqelLibraryChanging before anything
  // of it ran.
  void CheckLibraryVersion(TClientData& request);
  void RunRows(LocalCall& call);
  void RunOneRow(LocalCall& call);
  void RunListeners(LocalCall& call);
  void RunExtensions(LocalCall& call, int32_t first_row);
  void RunParent(LocalCall& call);
  void MergeParentResult(LocalCall& call, int32_t first_row);
  void LogRequestEnd(const LocalCall& call);
  void SaveToRequestCache(LocalCall& call, TRequestCache& cache, bool asked);
  ComPtr<IqelDataPool> AcquirePool(LocalCall& call);
  void SetInfo(const std::string& method, const std::string& description);
  // Copies the user and group the command runs as to where other threads read them.
  void PublishIdentity();
  bool WaitOperational();
  // Set by Execute for the call a client sent, until its session is known.
  bool client_entry_ = false;

  TqelServer* const server_;
  TqelBasicPackServerClient* const owner_;
  const bool sticky_worker_;
  TProgressHook progress_;
  TqelCaller caller_;

  // Guards the data pool reference (Cancel against the request's own thread) and the
  // texts other threads read through TRunningCommand.
  mutable std::mutex lock_;
  ComPtr<IqelDataPool> data_pool_;
  std::string client_address_;
  std::string description_;
  std::string method_name_;
  std::string shown_user_;
  std::string shown_group_;
  std::string shown_session_key_;
  std::atomic<int32_t> worker_pid_{-1};

  std::string peer_detail_;
  bool forwarded_ = false;
  bool identity_checked_ = false;
  // The session taken for the running call was made for one request: it ends with the call.
  bool session_per_request_ = false;
  TqelCallRights call_rights_;
  // The client's own request for the administrative session, read before its claims are
  // blanked.
  bool asks_administrative_ = false;
  // Set while Execute runs a client's request: a data source it names is checked.
  bool from_client_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<int32_t> request_id_{0};
  std::atomic<uint32_t> start_tick_{0};
  std::atomic<bool> is_system_{false};
  std::atomic<uint8_t> stage_{kStageBegun};
  std::atomic<bool> registered_{false};
  int32_t nesting_depth_ = 0;
  // The top-level call, or a nested one in a pool of its own, wrote (or may have): its
  // answer is never kept by the request cache.
  bool call_wrote_ = false;
  std::atomic<int64_t> result_size_{0};
  std::string user_name_;
  std::string user_group_;
  std::string alias_;
  std::string call_stack_;
  TqelInput* current_input_ = nullptr;
  TqelSession* session_ = nullptr;
  std::string session_message_;
  uint8_t session_level_ = 0;
  // The worker a sticky command keeps between its forwarded calls.
  TWorkerItem* worker_ = nullptr;
  bool reads_only_ = false;
  // Set by ForwardOnce when its worker ended with the request in hand and no answer.
  bool worker_ended_ = false;
  // Set by ForwardOnce when its worker refused the call for another library version.
  bool version_refused_ = false;
  // The contract of the version CarryLibraryVersion stamped the call with (versions stay
  // in memory while the process lives).
  TQELInterface* stamped_interface_ = nullptr;
  // In a worker: the contract of the version CheckLibraryVersion found the call's stamp
  // on, which the call then runs.
  TQELInterface* checked_interface_ = nullptr;
  bool defer_closing_line_ = false;
  bool closing_line_held_ = false;
  void (*reply_save_)(TqelRecordset& result, TStream& form) = nullptr;
  std::shared_ptr<const TStoredReply> stored_reply_;
  // The pool of the last top-level call while its release waits for the reply.
  ComPtr<IqelDataPool> held_pool_;
  std::unique_ptr<LogEntry> closing_line_;  // made once, reused call after call
};

}  // namespace qel
