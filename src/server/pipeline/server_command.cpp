#include "server/pipeline/server_command.h"

#include <algorithm>
#include <exception>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/log_files.h"
#include "foundation/request_end_log.h"
#include "foundation/shared_mon.h"
#include "platform/program.h"
#include "contract/interface_registry.h"
#include "recordset/recordset.h"
#include "server/workers/admission.h"
#include "server/workers/admission_limits.h"
#include "server/port/basic_pack_server_client.h"
#include "server/sessions/broker_login.h"
#include "server/sessions/call_rights.h"
#include "server/pipeline/client_data.h"
#include "server/seams/data_pool_services.h"
#include "server/pipeline/input.h"
#include "server/methods/method_invoker.h"
#include "server/cache/request_cache.h"
#include "server/pipeline/request_tags.h"
#include "server/seams/script_engine.h"
#include "server/server.h"
#include "server/server_errors.h"
#include "server/sessions/session_manager.h"
#include "server/pipeline/tag_bag_impl.h"
#include "server/translog/transaction_recording.h"
#include "wire/resource_versioner.h"

namespace qel {
namespace {

int32_t TasksCounter() {
  static const int32_t handle = SharedMon()->RegisterCounter("QELSERVER.TASKSCOUNT");
  return handle;
}

// The client's CRC of its parameters: a decimal number taken modulo 2^32 (clients send it
// signed or unsigned); 0 when it is not a number.
uint32_t ParamsCrcOf(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    return used == text.size() ? static_cast<uint32_t>(value) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// The tags by which a client would claim an identity, a group or row filters: only the
// broker sets them, from the login it checked.
constexpr const char* kIdentityTags[] = {request_tags::kClientUserName,
                                         request_tags::kClientUserGroup, "castelwyne_c_grp",
                                         request_tags::kDataFilter, request_tags::kClientIsAdmin,
                                         request_tags::kBrokerOwnCall,
                                         request_tags::kSessionPerRequest,
                                         request_tags::kCallerKind,
                                         request_tags::kLibraryVersion};

// What a client's context asks beyond what it may claim.
struct TClientClaims {
  bool asks_administrative = false;  // granted only to an administrator's login
  bool marks_own_call = false;       // refused: only the broker marks its own calls
};

// The client's context without the identity it claims, and what it asked.
std::string WithoutClaimedIdentity(const std::string& context_text, TClientClaims& claims) {
  claims = {};
  if (context_text.empty()) return context_text;
  TqelTagBag context;
  context.LoadFromString(context_text);
  claims.asks_administrative = context.TagView(request_tags::kClientIsAdmin) == "1";
  claims.marks_own_call = !context.TagView(request_tags::kBrokerOwnCall).empty();
  for (const char* name : kIdentityTags) {
    if (!context.TagView(name).empty()) context.SetTag(name, "");
  }
  return context.SaveToString();
}

[[noreturn]] void RefuseOwnCallMark(const std::string& method) {
  throw EqelServerError("Only the broker marks its own calls: " + method);
}

// The address of a peer text "host:port" (an address without a port stays whole).
std::string AddressOf(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos || peer.find(':') != colon ? peer : peer.substr(0, colon);
}

}  // namespace

TqelServerCommand::TqelServerCommand(TqelServer* server, TProgressHook progress,
                                     TqelBasicPackServerClient* owner, bool sticky_worker)
    : server_(server),
      owner_(owner),
      sticky_worker_(sticky_worker),
      progress_(std::move(progress)),
      caller_(&TqelServerCommand::CallNestedProc, this) {}

namespace {

// Frees what a call's data pool holds and drops the reference; a failure there has nobody
// left to tell.
void ReleaseCommandPool(ComPtr<IqelDataPool>& pool) {
  if (!pool) return;
  try {
    pool->ReleaseAllData();
  } catch (...) {
  }
  pool.Reset();
}

}  // namespace

TqelServerCommand::~TqelServerCommand() {
  ReleaseHeldPool();
  WriteClosingLine();
  Unregister();
  if (worker_ != nullptr && server_ != nullptr) {
    try {
      server_->ReleaseWorker(worker_, false, "STICKY_COMMAND_END");
    } catch (...) {
    }
  }
}

bool TqelServerCommand::IsSystemName(const std::string& method_name) {
  return AnsiStartsText(method_name, "qelsystem.");
}

std::string TqelServerCommand::FirstNamePart(const std::string& name) {
  const size_t end = name.find_first_of("._:!");
  return end == std::string::npos ? name : name.substr(0, end);
}

bool TqelServerCommand::MethodKnown(const std::string& method_name) {
  // The in-process table first: it answers without touching library files.
  // Module files last: a script method never looks at the folder.
  return TqelBrokerLogin::IsLoginMethod(method_name) || TqelMethod::Exists(method_name) ||
         QELInterfaces().InterfaceExists(method_name) || TqelMethod::ModuleExists(method_name);
}

std::string TqelServerCommand::ErrorReplyText(const std::string& method_name,
                                              const std::string& class_name,
                                              const std::string& message) {
  const size_t first = method_name.find_first_not_of(' ');
  const size_t last = method_name.find_last_not_of(' ');
  const std::string trimmed =
      first == std::string::npos ? std::string() : method_name.substr(first, last - first + 1);
  return "(" + trimmed + ") (" + class_name + ") \r\n" + ClientErrorText(message);
}

std::string TqelServerCommand::ClientErrorText(const std::string& message) {
  // The statement a failing script ran, as the engine rewrote it, and a database's own words
  // about its being away, are for the broker's log: they name tables, columns and files the
  // client has no business seeing.
  return AnswerText(message);
}

std::string TqelServerCommand::UnknownDataSourceMessage(const std::string& alias) {
  // The client's own text, made safe for a log line and kept short.
  std::string shown;
  for (const char c : alias.substr(0, 100))
    shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  if (alias.size() > 100) shown += "...";
  return "Unknown data source \"" + shown + "\": it is not a configured alias";
}

std::string TqelServerCommand::CallsLogName(int64_t elapsed_ms) {
  if (elapsed_ms >= 60000) return "CALLS_VERYSLOW";
  if (elapsed_ms >= 20000) return "CALLS_SLOW";
  return "CALLS";
}

void TqelServerCommand::SetClientAddress(const std::string& address) {
  std::lock_guard guard(lock_);
  client_address_ = address;
}

std::string TqelServerCommand::ClientAddress() const {
  std::lock_guard guard(lock_);
  return client_address_;
}

std::string TqelServerCommand::Description() const {
  std::lock_guard guard(lock_);
  return description_;
}

std::string TqelServerCommand::MethodName() const {
  std::lock_guard guard(lock_);
  return method_name_;
}

void TqelServerCommand::SetInfo(const std::string& method, const std::string& description) {
  std::lock_guard guard(lock_);
  method_name_ = method;
  description_ = description;
}

void TqelServerCommand::PublishIdentity() {
  std::lock_guard guard(lock_);
  shown_user_ = user_name_;
  shown_group_ = user_group_;
}

TRunningCommandDetails TqelServerCommand::Details() const {
  TRunningCommandDetails details;
  {
    std::lock_guard guard(lock_);
    details.user_name = shown_user_;
    details.user_group = shown_group_;
    details.session_key = shown_session_key_;
    details.current_command = method_name_;
  }
  details.cancelled = cancelled_.load();
  details.state = stage_.load();
  details.worker_pid = worker_pid_.load();
  details.output_size = result_size_.load();
  return details;
}

void TqelServerCommand::ReportProgress(int32_t, int32_t, int32_t, const std::string&) {}

void TqelServerCommand::Cancel() {
  WriteLog(1, "CANCEL_REQUEST");
  std::lock_guard guard(lock_);
  cancelled_.store(true);
  if (data_pool_) data_pool_->Cancel();
}

void TqelServerCommand::Begin(TClientData& request) {
  stage_.store(kStageBegun);
  SetInfo({}, {});
  result_size_ = 0;
  {
    std::lock_guard guard(lock_);
    shown_user_.clear();
    shown_group_.clear();
    shown_session_key_.clear();
  }
  cancelled_.store(false);
  start_tick_.store(platform::GetTickCount());

  const std::string& method = request.MethodName();
  is_system_.store(IsSystemName(method));
  request_id_.store(request.Header().CallId());
  call_stack_ = method;
  const std::string description = request.Parameters().Tags().GetTag(request_tags::kDescription);
  SetInfo(method, description.empty() ? method : description);

  if (!registered_.load()) {
    SharedMon()->IncrementCounter(TasksCounter());
    if (server_ != nullptr) {
      server_->BeginRequest(is_system_.load());
      server_->AddRunningCommand(this);
    }
    registered_.store(true);
  }
  // A call that comes once the server has begun to stop is refused: the stop cancelled
  // the calls running then and waits for them only. The test comes after the cancel flag
  // was cleared above, so a call that passed it is one that the stop's cancel reaches.
  if ((server_ != nullptr && server_->ShuttingDown()) || !WaitOperational()) {
    static const std::string& message =
        LastingAnsi("O servidor está fora de operação, repita a operação novamente mais tarde");
    throw EqelServerError(message);
  }
}

bool TqelServerCommand::WaitOperational() {
  return server_ == nullptr || server_->WaitOperational(kOperationalWait);
}

void TqelServerCommand::ReleaseHeldPool() {
  ReleaseCommandPool(held_pool_);
}

void TqelServerCommand::Unregister() {
  if (!registered_.exchange(false)) return;
  if (server_ != nullptr) {
    server_->RemoveRunningCommand(this);
    server_->EndRequest(is_system_.load());
  }
  SharedMon()->DecrementCounter(TasksCounter());
}

std::unique_ptr<TqelRecordset> TqelServerCommand::Execute(TClientData& request) {
  if (!registered_.load()) Begin(request);
  std::unique_ptr<TqelRecordset> result;
  stored_reply_.reset();
  ReleaseHeldPool();  // normally released after the previous reply already
  struct PoolRelease {
    TqelServerCommand& command;
    const int exceptions = std::uncaught_exceptions();
    ~PoolRelease() {
      ComPtr<IqelDataPool> pool;
      {
        std::lock_guard guard(command.lock_);
        pool = std::move(command.data_pool_);
      }
      if (command.defer_closing_line_ && std::uncaught_exceptions() == exceptions) {
        command.held_pool_ = std::move(pool);
        return;
      }
      ReleaseCommandPool(pool);
    }
  } release{*this};

  if (dynamic_cast<TErrorClientData*>(&request) != nullptr) {
    static const std::string& prefix = LastingAnsi("Interface ");
    static const std::string& suffix = LastingAnsi(" não encontrada no servidor");
    throw Exception(prefix + request.Header().MethodName() + suffix);
  }
  if (ClientCacheIsCurrent(request)) {
    request.Header().SetReplyKind(TqelCommandHeader::kReplyNothing);
    stage_.store(kStageDone);
    return nullptr;
  }
  std::unique_ptr<TAdmissionUnit> admission;
  if (!is_system_.load() && !forwarded_) admission = Admit(*this, request);
  struct FromClient {
    bool& flag;
    ~FromClient() { flag = false; }
  } from_client{from_client_};
  from_client_ = true;
  if (!forwarded_ && !identity_checked_) {
    TClientClaims claims;
    request.SetContextText(WithoutClaimedIdentity(request.ContextText(), claims));
    if (claims.marks_own_call) RefuseOwnCallMark(request.MethodName());
    asks_administrative_ = claims.asks_administrative;
    client_entry_ = true;
    // A session the connection's login was kept on and that ended since: this call gets
    // a session of its own.
    if (owner_ != nullptr) owner_->LoginHold().DropEnded();
  }
  struct EntryEnd {
    bool& flag;
    ~EntryEnd() { flag = false; }
  } entry_end{client_entry_};
  try {
    RunRequest(request, result, {}, false);
  } catch (const std::exception& failure) {
    // Whichever road the call came by, an unreachable database is told as the server's
    // passing condition, in words every road recognises (see server_errors.h).
    if (DataPoolServices().IsConnectionLost(failure))
      throw EqelDatabaseUnavailable(DatabaseUnavailableMessage(failure.what()));
    // A value of the client's the database refused, told as such (the log keeps the
    // database's words).
    if (std::string refused = DataPoolServices().ValueRefusedText(failure); !refused.empty()) {
      WriteLog(0, std::string("VALUE_REFUSED:") + failure.what());
      throw EqelValueRefused(refused);
    }
    throw;
  }
  admission.reset();
  request.Header().SetReplyKind(TqelCommandHeader::kReplyRecordset);
  stage_.store(kStageDone);
  result_size_ = result ? result->GetStorageSize() : stored_reply_ ? stored_reply_->storage_size : 0;
  return result;
}

bool TqelServerCommand::ClientCacheIsCurrent(TClientData& request) {
  if (server_ == nullptr || !server_->CacheEnabled()) return false;
  TqelRVersioner* versioner = server_->ResourceVersioner();
  if (versioner == nullptr) return false;
  TqelRecordset& params = request.Parameters();
  const std::string versions = params.Tags().GetTag(request_tags::kCacheData);
  if (!versioner->CheckVersions(versions)) return false;
  return ParamsCrcOf(params.Tags().GetTag(request_tags::kCacheParamsCrc)) == params.GetDataCrc();
}

void TqelServerCommand::RunRequest(TClientData& request, std::unique_ptr<TqelRecordset>& result,
                                   const std::string& session_key, bool force_forward) {
  ReleaseSession();
  const TqelTagBag& context = request.ContextTags();
  user_name_ = context.TagView(request_tags::kClientUserName);
  user_group_ = context.TagView(request_tags::kClientUserGroup);
  if (alias_.empty()) alias_ = context.TagView(request_tags::kClientAppName);
  if (user_name_.empty()) user_name_ = "SYSTEM";
  PublishIdentity();

  TqelTagBag& tags = request.Parameters().Tags();
  if (alias_.empty()) alias_ = tags.TagView(request_tags::kDefaultDataSource);
  // A data source the client names is one of the configured aliases or nothing: its text
  // never reaches a back end as a database name. Only a name taken from the server's own
  // library (below) is left to the back ends' fallbacks.
  // A system method forwarded to a worker carries the name the master gave it from the
  // method's own name ("qelsystem"); it names no database and is let through as on the master.
  const bool own_system_name =
      IsSystemName(request.MethodName()) && alias_ == FirstNamePart(request.MethodName());
  if (from_client_ && nesting_depth_ == 0 && !alias_.empty() && !own_system_name &&
      !DataPoolServices().IsKnownDataSource(alias_)) {
    const std::string named = alias_;
    alias_.clear();
    throw EqelServerError(UnknownDataSourceMessage(named));
  }
  if (alias_.empty()) alias_ = FirstNamePart(request.MethodName());
  tags.SetTag(request_tags::kDefaultDataSource, alias_);

  struct Finally {
    TqelServerCommand& command;
    ~Finally() {
      if (command.nesting_depth_ == 0) command.alias_.clear();
      command.ReleaseSession();
    }
  } finally{*this};

  TakeSession(request, session_key);
  if (client_entry_ && nesting_depth_ == 0) {
    client_entry_ = false;
    if (ApplyIdentity(request, result)) return;
    const TqelTagBag& checked = request.ContextTags();
    user_name_ = checked.TagView(request_tags::kClientUserName);
    user_group_ = checked.TagView(request_tags::kClientUserGroup);
    if (user_name_.empty()) user_name_ = "SYSTEM";
    PublishIdentity();
  }
  if (!forwarded_ && nesting_depth_ == 0) {
    CheckCallRights(call_rights_, request.MethodName());
    // The broker marks its own calls in their context, never in their parameters' tags.
    if ((call_rights_.kind != TqelCallRights::kBroker &&
         !request.ContextTags().TagView(request_tags::kBrokerOwnCall).empty()) ||
        !tags.TagView(request_tags::kBrokerOwnCall).empty())
      RefuseOwnCallMark(request.MethodName());
  }
  // A call from the master's pipe runs for the caller the master judged; one the worker
  // makes itself (its modules' start) stays the broker's.
  if (forwarded_ && nesting_depth_ == 0 && owner_ != nullptr)
    call_rights_ = {CallerKindOf(request.ContextTags().TagView(request_tags::kCallerKind)), nullptr};
  if (!forwarded_) MarkRequestTags(request);
  if (ForwardsRequest(request.MethodName(), force_forward)) {
    // The worker's answer is read here by the method's contract. A method the library
    // lacks may be one its file gained since this process read it.
    const std::string& method = request.MethodName();
    bool known = QELInterfaces().FindInterfaceOrRaise(method) != nullptr;
    if (!known && QELInterfaces().CatchUp(method))
      known = QELInterfaces().FindInterfaceOrRaise(method) != nullptr;
    RefuseUnshapedCall(method, known, request.Parameters());
    CarryCallerKind(request);
    ForwardToWorker(request, result);
  } else {
    if (forwarded_ && nesting_depth_ == 0) CheckLibraryVersion(request);
    std::unique_ptr<TqelScriptEngine> engine;
    RunLocal(request, result, false, engine);
  }
  // The master records, whichever process ran the call: one writer of the log's files.
  if (!forwarded_ && nesting_depth_ == 0)
    RecordTransaction({server_, &request, result.get(), session_, user_name_, user_group_});
}

void TqelServerCommand::TakeSession(TClientData& request, const std::string& session_key) {
  session_message_.clear();
  session_level_ = 0;
  if (server_ == nullptr) return;
  if (!session_key.empty()) {
    session_ = server_->FindSession(session_key);
    if (session_ == nullptr) throw Exception("Session " + session_key + " not found in call");
    std::lock_guard guard(lock_);
    shown_session_key_ = session_key;
    return;
  }
  const ComPtr<TqelTagBagImpl> tags(new TqelTagBagImpl());
  if (!request.ContextText().empty()) tags->LoadFromString(request.ContextText());
  // A forwarded call runs in its client's session too: the master sends the client's tags.
  // Those carry the identity the master checked; the one administrative session is the
  // master's alone, so a worker never makes one of the forwarded "client_is_admin" (it
  // would outlive the call and refuse the administrator's next session).
  const std::string key = TqelSessionManager::SessionKey(tags.Get());
  const bool administrative = !forwarded_ && !server_->IsWorker() &&
                              tags->GetTag(request_tags::kClientIsAdmin) == "1";
  {
    std::lock_guard guard(lock_);
    shown_session_key_ = key;
  }
  // A worker's calls all come from the master's pipe: the master bounded them by address.
  const std::string address = forwarded_ ? std::string() : AddressOf(ClientAddress());
  session_ = server_->AcquireSession(key, tags.Get(), administrative, session_message_,
                                     session_level_, address);
  session_per_request_ = forwarded_ && nesting_depth_ == 0 &&
                         tags->GetTag(request_tags::kSessionPerRequest) == "1";
  if (session_level_ == TqelSessionManager::kLevelRefused) {
    server_->RefuseSession(session_);
    throw EqelAdmissionError(session_message_);
  }
}

bool TqelServerCommand::ApplyIdentity(TClientData& request,
                                      std::unique_ptr<TqelRecordset>& result) {
  const std::string& method = request.MethodName();
  if (TqelBrokerLogin::IsLoginMethod(method)) {
    if (session_ == nullptr) throw EqelServerError("No session to log in");
    TqelRecordset& params = request.Parameters();
    TqelSessionIdentity identity =
        TqelBrokerLogin::Login(server_, TqelBrokerLogin::ParamText(params, "username"),
                               TqelBrokerLogin::ParamText(params, "password"),
                               AddressOf(request.Peer()));
    if (identity.administrator && asks_administrative_) {
      std::string refusal;
      if (!server_->SessionManager().MakeAdministrative(session_, refusal))
        throw EqelAdmissionError(refusal);
    }
    WriteLog(1, "LOGIN_OK USER:" + identity.user_name + " GROUP:" + identity.group);
    result = TqelBrokerLogin::Answer(identity);
    session_->SetIdentity(std::move(identity));
    if (owner_ != nullptr) owner_->LoginHold().Keep(server_->SessionManager(), session_);
    return true;
  }
  TqelTagBag context;
  context.Assign(request.ContextTags());
  TqelSessionIdentity identity;
  // An ended session (a logout, a kill) keeps serving the calls that hold it, without its login.
  if (session_ != nullptr && session_->Alive()) identity = session_->Identity();
  if (!identity.logged_in || !TqelBrokerLogin::SameTicket(context.GetTag(TqelBrokerLogin::kTicketTag), identity.ticket))
    identity = TqelSessionIdentity{};
  if (!identity.logged_in && !TqelBrokerLogin::AnonymousAllowed(method)) {
    static const std::string& message =
        LastingAnsi("PERMISSÃO NEGADA: é preciso fazer login para chamar ");
    throw EqelServerError(message + method);
  }
  context.SetTag(TqelBrokerLogin::kTicketTag, "");  // the ticket goes no further
  call_rights_ = {!identity.logged_in      ? TqelCallRights::kAnonymous
                  : identity.administrator ? TqelCallRights::kAdministrator
                                           : TqelCallRights::kUser,
                  identity.rights};
  if (identity.logged_in) {
    context.SetTag(request_tags::kClientUserName, identity.user_name);
    context.SetTag(request_tags::kClientUserGroup, identity.group);
    context.SetTag("castelwyne_c_grp", identity.group);
    context.SetTag(request_tags::kDataFilter, identity.data_filter);
    context.SetTag(request_tags::kClientIsAdmin, identity.administrator ? "1" : "");
  }
  std::string text = context.SaveToString();
  request.SetContext(std::move(context), std::move(text));
  return false;
}

void TqelServerCommand::ReleaseSession() {
  if (session_ == nullptr) return;
  TqelSession* session = std::exchange(session_, nullptr);
  if (server_ == nullptr) return;
  if (std::exchange(session_per_request_, false))
    server_->ReleaseAndEndSession(session);
  else
    server_->ReleaseSessionRef(session);
}

void TqelServerCommand::CarryCallerKind(TClientData& request) const {
  const char* kind = CallerKindText(call_rights_.kind);
  if (request.ContextTags().TagView(request_tags::kCallerKind) == kind) return;
  TqelTagBag context;
  context.Assign(request.ContextTags());
  context.SetTag(request_tags::kCallerKind, kind);
  std::string text = context.SaveToString();
  request.SetContext(std::move(context), std::move(text));
}

void TqelServerCommand::CarryLibraryVersion(TClientData& request) {
  // The interface first, the stamp from its own version: a reload between the two cannot
  // pair one version's stamp with another's contract.
  stamped_interface_ = QELInterfaces().FindInterface(request.MethodName());
  const std::string stamp =
      stamped_interface_ != nullptr ? stamped_interface_->Library().VersionStamp() : std::string();
  if (request.ContextTags().TagView(request_tags::kLibraryVersion) == stamp) return;
  TqelTagBag context;
  context.Assign(request.ContextTags());
  context.SetTag(request_tags::kLibraryVersion, stamp);
  std::string text = context.SaveToString();
  request.SetContext(std::move(context), std::move(text));
}

// The master read (and will read the answer by) the version its stamp names: a worker
// holding another first reads its library's files again; when that gives yet another
// version (the master's is older than the files), nothing of the call runs and the master
// is told to catch up and send it again.
void TqelServerCommand::CheckLibraryVersion(TClientData& request) {
  checked_interface_ = nullptr;
  const std::string_view wanted = request.ContextTags().TagView(request_tags::kLibraryVersion);
  if (wanted.empty()) return;
  const std::string& method = request.MethodName();
  // The interface first, the stamp of its own version: the call then runs that version.
  const auto matches = [&] {
    TQELInterface* intf = QELInterfaces().FindInterface(method);
    if (intf == nullptr || intf->Library().VersionStamp() != wanted) return false;
    checked_interface_ = intf;
    return true;
  };
  if (matches()) return;
  QELInterfaces().CatchUp(method);
  if (matches()) return;
  throw EqelLibraryChanging("The library of " + method +
                            " is being replaced; the call did not run: try again");
}

void TqelServerCommand::MarkRequestTags(TClientData& request) {
  TqelTagBag& tags = request.Parameters().Tags();
  // Tells the process that runs the call whether (and when anew) to look for listeners.
  tags.SetTag(request_tags::kHasListeners,
              std::to_string(server_ != nullptr ? server_->EventNamesVersion() : 0));
  const TqelTagBag& context = request.ContextTags();
  if (context.TagView(request_tags::kClientIpAddress).empty()) {
    tags.SetTag(request_tags::kClientIpAddress, request.Peer());
  }
  if (tags.TagView(request_tags::kIntent).empty()) {
    const int32_t intent = request.AdmissionIntent() >= 0
                               ? request.AdmissionIntent()
                               : AdmissionIntentOf(request.MethodName());
    tags.SetTag(request_tags::kIntent, std::to_string(intent));
  }
  if (server_ != nullptr) {
    const TqelTraceEntry trace =
        server_->TraceSettings(alias_, user_name_, request.MethodName());
    tags.SetTag(request_tags::kTraceLevel, std::to_string(trace.trace_level));
    tags.SetTag(request_tags::kTraceLimit, std::to_string(trace.trace_limit));
    tags.SetTag(request_tags::kTraceType, std::to_string(trace.trace_type));
  }
}

std::unique_ptr<TqelRecordset> TqelServerCommand::RunRecordset(TqelRecordset& params,
                                                               const std::string& context,
                                                               bool force_forward) {
  TClientData request(params, context);
  std::unique_ptr<TqelRecordset> result;
  RunRequest(request, result, {}, force_forward);
  return result;
}

void TqelServerCommand::CallNestedProc(void* user_data, TqelCaller& /*caller*/,
                                       TqelRecordset& params, const std::string& context,
                                       bool new_pool, TqelSession*& session,
                                       std::unique_ptr<TqelRecordset>& result) {
  auto* command = static_cast<TqelServerCommand*>(user_data);
  // The nested call runs in its caller's session (the command's own, which the caller
  // holds to the end of its request); the caller's handle learns which one that is.
  if (command->session_ != nullptr) session = command->session_;
  command->CallNested(params, context, new_pool, result);
}

std::string TqelServerCommand::NestedContext(const std::string& context) const {
  if (current_input_ == nullptr) return context;
  const TqelTagBag& caller_tags = current_input_->RequestTags();
  // A context of the caller's own making keeps its other tags, but the identity is the
  // caller's, whatever the text claims, and no ticket travels on. The mark of the broker's
  // own call stays with that call: what it calls in turn runs as the session.
  TqelTagBag nested;
  if (context.empty()) {
    nested.Assign(caller_tags);
  } else {
    nested.LoadFromString(context);
    for (const char* name : kIdentityTags) nested.SetTag(name, caller_tags.GetTag(name));
  }
  nested.SetTag(request_tags::kBrokerOwnCall, "");
  nested.SetTag(TqelBrokerLogin::kTicketTag, "");
  return nested.SaveToString();
}

}  // namespace qel
