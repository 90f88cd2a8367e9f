#include "guard/guard_caller.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "wire/call_context.h"
#include "wire/client_recordset.h"

namespace qel {
namespace {

constexpr char kLoginMethod[] = "qelsystem.users.login";

// How a call that found no connection to its broker fails.
const std::string& UnreachableText() {
  static const std::string& text = LastingAnsi("Não foi possível contectar a ");
  return text;
}

std::string NewWorkstationId() {
  static const char kHex[] = "0123456789abcdef";
  unsigned char bytes[8];
  SecureRandomBytes(bytes, sizeof bytes);
  std::string id = "qelguard-";
  for (const unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

// One row of parameters, each a field of the value's kind. No contract of the method
// is needed on this side: the broker reads the parameters by name.
std::unique_ptr<TqelRecordset> ParameterRow(
    const std::string& method, const std::vector<std::pair<std::string, Variant>>& parameters) {
  auto row = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  auto defs = std::make_unique<TQELSymbolDefs>();
  std::vector<Variant> values;
  for (const auto& [name, value] : parameters) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    if (value.IsInteger()) {
      def.SetFormat('N');
      def.SetSize(4);
      values.push_back(value);
      continue;
    }
    const std::string text = value.IsString() ? value.AsString() : VarToText(value);
    def.SetFormat('A');
    def.SetSize(static_cast<uint16_t>(std::clamp<std::size_t>(text.size(), 1, 32000)));
    values.push_back(Variant(text));
  }
  row->SetFieldDefs(std::move(defs));
  row->SetName(method);
  row->AppendValues(values);
  return row;
}

std::unique_ptr<TqelClientRecordset> Call(const std::string& address, const std::string& method,
                                          const std::vector<std::pair<std::string, Variant>>& parameters) {
  auto call = std::make_unique<TqelClientRecordset>();
  try {
    call->SetStructure(address + "@" + method);
  } catch (const std::exception&) {
    // No contract of the method here: the answer brings its fields.
  }
  call->SetAddress(address);
  // A call runs once per parameter row: one row, of no fields when there are none.
  const std::unique_ptr<TqelRecordset> row = ParameterRow(method, parameters);
  call->Execute(row.get());
  return call;
}

}  // namespace

TGuardCaller::TGuardCaller(std::string login_path, std::function<void()> wake)
    : login_file_(std::move(login_path)), wake_(std::move(wake)), workstation_(NewWorkstationId()) {
  thread_ = std::thread([this] { Execute(); });
}

TGuardCaller::~TGuardCaller() {
  {
    std::lock_guard guard(lock_);
    terminated_ = true;
    calls_.clear();
  }
  work_.notify_all();
  thread_.join();
}

bool TGuardCaller::CallAsync(TCall call) {
  {
    std::lock_guard guard(lock_);
    if (calls_.size() >= kMaxQueued) return false;
    calls_.push_back(std::move(call));
  }
  work_.notify_one();
  return true;
}

void TGuardCaller::DeliverAnswers() {
  for (;;) {
    TAnswer answer;
    {
      std::lock_guard guard(lock_);
      if (answers_.empty()) return;
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    if (answer.completion) answer.completion(*answer.answer);
  }
}

void TGuardCaller::Execute() {
  TqelTagBag context;
  context.SetTag("client_wsid", workstation_);
  SetThreadCallContext(context.SaveToString());
  for (;;) {
    TCall call;
    {
      std::unique_lock guard(lock_);
      work_.wait(guard, [this] { return terminated_ || !calls_.empty(); });
      if (terminated_) break;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    std::unique_ptr<TqelRecordset> answer = Run(call);
    {
      std::lock_guard guard(lock_);
      if (terminated_) break;
      answers_.push_back(TAnswer{std::move(call.completion), std::move(answer)});
    }
    if (wake_) wake_();
  }
  SetThreadCallContext({});
}

void TGuardCaller::RefreshLogin() {
  if (!login_file_.Refresh()) return;
  // Another user or password: the old one's refusals say nothing of it.
  logged_in_ = false;
  backoff_ = TLoginBackoff();
  TqelTagBag context;
  context.SetTag("client_wsid", workstation_);
  SetThreadCallContext(context.SaveToString());
}

std::unique_ptr<TqelRecordset> TGuardCaller::Run(const TCall& call) {
  RefreshLogin();
  if (new_broker_.exchange(false)) {
    logged_in_ = false;
    backoff_.Restart();
  }
  const std::optional<TGuardLogin>& login = login_file_.Login();
  const bool was_logged_in = login && logged_in_;
  if (const std::string failure = LogIn(call.address); !failure.empty()) {
    auto answer = std::make_unique<TqelRecordset>();
    answer->SetError(true, failure);
    return answer;
  }
  std::unique_ptr<TqelRecordset> answer = Call(call.address, call.method, call.parameters);
  if (!answer->GetError() || !login) return answer;
  // The session may have ended (a broker restarted, an administrator ended it): a new
  // login at once, and the call once more when it came with the old ticket.
  logged_in_ = false;
  if (!was_logged_in || !LogIn(call.address).empty()) return answer;
  return Call(call.address, call.method, call.parameters);
}

std::string TGuardCaller::LogIn(const std::string& address) {
  const std::optional<TGuardLogin>& login = login_file_.Login();
  if (!login || logged_in_) return {};
  const uint64_t now = platform::GetTickCount64();
  if (!backoff_.MayTry(now)) return "GUARD_LOGIN_FAILED: " + backoff_.LastMessage();
  TqelTagBag context;
  context.SetTag("client_wsid", workstation_);
  SetThreadCallContext(context.SaveToString());
  const auto answer = Call(address, kLoginMethod,
                           {{"username", Variant(login->user)}, {"password", Variant(login->password)}});
  const int32_t ticket = answer->GetError() ? -1 : answer->GetFieldIndex("TICKET");
  answer->First();
  if (ticket < 0 || answer->GetEof()) {
    const std::string message = answer->GetError() ? answer->GetErrorMessage() : "no ticket";
    // A broker that cannot be reached (still starting) refused nothing: the next call
    // tries again.
    if (message.starts_with(UnreachableText())) return "GUARD_LOGIN_FAILED: " + message;
    if (backoff_.Refused(now, message))
      WriteLog(0, "GUARD_LOGIN_FAILED USER:" + login->user + " " + message);
    return "GUARD_LOGIN_FAILED: " + message;
  }
  context.SetTag("castelwyne_ticket", VarToText(answer->GetFieldValue(ticket)));
  SetThreadCallContext(context.SaveToString());
  logged_in_ = true;
  backoff_.Succeeded();
  WriteLog(0, "GUARD_LOGGED_IN USER:" + login->user);
  return {};
}

}  // namespace qel
