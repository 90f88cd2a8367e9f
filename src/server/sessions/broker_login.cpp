#include "server/sessions/broker_login.h"

#include <new>
#include <system_error>

#include "foundation/ansi.h"
#include "foundation/failure_class.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "foundation/delimited_text.h"
#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "foundation/secure_random.h"
#include "foundation/server_settings.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "security/qel_storage.h"
#include "security/trust_anchor.h"
#include "security/user.h"
#include "security/verified_login.h"
#include "server/pipeline/request_tags.h"
#include "server/pipeline/server_command.h"
#include "server/seams/data_pool_services.h"

namespace qel {
namespace {

// The security storage of the broker itself: the application's methods run in this
// process, as a request of their own, on the configured data source.
class TqelBrokerStorage : public TqelCustomStorage {
 public:
  explicit TqelBrokerStorage(TqelServer* server) : server_(server) {}
  std::unique_ptr<TqelRecordset> Invoke(const std::string& method, TqelRecordset& params) override {
    params.SetName(method);
    WriteLog(1, "SECURITY_CALL " + method);
    const std::string alias = TqelServerCfg::SecurityDataSource();
    if (!alias.empty()) params.Tags().SetTag(request_tags::kDefaultDataSource, alias);
    TqelServerCommand command(server_, {}, nullptr, false);
    // A login's storage only reads: a call whose worker dies under it runs again.
    command.SetReadsOnly(ReadOnly());
    std::unique_ptr<TqelRecordset> result;
    try {
      result = command.RunRecordset(params, {}, false);
    } catch (const std::exception& failure) {
      // A value of the client's the database refused (a name longer than its column) is
      // the login's answer, not the store's failure: the login is refused and counted.
      if (std::string refused = DataPoolServices().ValueRefusedText(failure); !refused.empty())
        throw EqelValueRefused(refused);
      failed_ = true;
      throw;
    } catch (...) {
      failed_ = true;
      throw;
    }
    if (!result || result->GetError()) failed_ = true;
    return result;
  }
  // Whether a method of the storage failed (its database was away, its library being
  // replaced): the login it served then decided nothing about the password.
  bool Failed() const { return failed_ || LibraryFailed(); }
  // Answers on the calling thread.
  int32_t InvokeAsync(const std::string& method, std::unique_ptr<TqelRecordset> params,
                      int32_t /*flags*/, TStorageCallEvent callback,
                      std::shared_ptr<IAsyncToken> token) override {
    return InvokeNow(method, std::move(params), callback, std::move(token));
  }

 private:
  TqelServer* server_;
  bool failed_ = false;
};

// Shared with the HTTP gateway's logins.
TLoginThrottle& Throttle() { return ProcessLoginThrottle(); }

// The pattern is upper case already; the name is compared as its upper case.
bool Matches(std::string_view pattern, std::string_view name) {
  // Iterative "*" matching: the last star is where a mismatch backs up to.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == AnsiUpperChar(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string TqelBrokerLogin::ParamText(TqelRecordset& params, const char* name) {
  const int32_t index = params.GetFieldDefs() ? params.GetFieldDefs()->IndexOf(name) : -1;
  if (index < 0 || params.GetRecordCount() < 1) return {};
  params.SetRecNo(0);
  if (params.IsFieldNull(index)) return {};
  if (params.GetFieldInfo(index).kind == TFieldKind::kShortText) {
    // The whole text as sent, not up to a zero byte inside it: a credential is compared as
    // all of its bytes (the buffer's own zero byte ends it).
    std::string bytes = params.GetFieldData(index);
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
  }
  const Variant value = params.GetFieldValue(index);
  if (VarIsEmptyOrNull(value)) return {};
  if (value.IsInterface()) {  // a text sent as a long value
    std::string bytes;
    TqelRecordset::ReadStreamInterface(value.AsInterface(), bytes);
    return bytes;
  }
  return VarToText(value);
}

namespace {

std::string NewTicket() {
  unsigned char bytes[16];
  SecureRandomBytes(bytes, sizeof bytes);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string ticket;
  for (const unsigned char byte : bytes) {
    ticket += kDigits[byte >> 4];
    ticket += kDigits[byte & 15];
  }
  return ticket;
}

}  // namespace

bool TqelBrokerLogin::SameTicket(const std::string& given, const std::string& kept) {
  if (kept.empty() || given.size() != kept.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < kept.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ kept[i]);
  return difference == 0;
}

bool IsServerFault(const std::exception& error) {
  return dynamic_cast<const EOSError*>(&error) != nullptr ||
         dynamic_cast<const std::system_error*>(&error) != nullptr ||
         dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
}

TPublicKey LoginTrustAnchor() {
  try {
    return ReadTrustAnchor(TrustAnchorPath());
  } catch (const std::exception& error) {
    throw EqelLoginUnavailable(std::string(kLoginUnavailableText) + ": " + error.what());
  }
}

bool TqelBrokerLogin::IsLoginMethod(const std::string& method) {
  return AnsiSameText(method, kLoginMethod);
}

bool TqelBrokerLogin::MatchesAny(const std::string& patterns, const std::string& method) {
  // Every call asks with the same setting: its patterns are split and upper-cased once per
  // thread until the setting changes.
  struct TLoginPatternCache {
    std::string source;
    std::vector<std::string> upper;
    bool filled = false;
  };
  thread_local TLoginPatternCache cache;
  if (!cache.filled || cache.source != patterns) {
    cache.upper.clear();
    for (std::string pattern : SplitCommaText(patterns)) {
      while (!pattern.empty() && pattern.back() == ' ') pattern.pop_back();
      while (!pattern.empty() && pattern.front() == ' ') pattern.erase(0, 1);
      if (!pattern.empty()) cache.upper.push_back(AnsiUpperCase(pattern));
    }
    cache.source = patterns;
    cache.filled = true;
  }
  for (const std::string& pattern : cache.upper)
    if (Matches(pattern, method)) return true;
  return false;
}

bool TqelBrokerLogin::AnonymousAllowed(const std::string& method) {
  return MatchesAny(TqelServerCfg::AnonymousMethods(), method);
}

TqelSessionIdentity TqelBrokerLogin::Login(TqelServer* server, std::string user_name,
                                           std::string password, const std::string& address) {
  struct Wipe {
    std::string& text;
    ~Wipe() { WipeText(text); }
  } wipe{password};
  // Counted from its start: a burst of tries waits for the one being checked.
  TLoginAttempt attempt(Throttle(), user_name, address);
  if (!attempt.Started()) {
    static const std::string& message =
        LastingAnsi("Não é possível autenticar o usuário. Aguarde antes de tentar de novo.");
    throw Exception(message);
  }
  TqelSessionIdentity identity;
  try {
    identity = Check(server, user_name, std::move(password));
  } catch (const EqelLoginUnavailable&) {
    // No verdict on the password: not a failed login (the attempt is abandoned).
    throw;
  } catch (...) {
    attempt.Failed();
    throw;
  }
  attempt.Succeeded();
  identity.logged_in = true;
  identity.ticket = NewTicket();
  return identity;
}

TqelSessionIdentity TqelBrokerLogin::Check(TqelServer* server, std::string user_name,
                                           std::string password) {
  struct Wipe {
    std::string& text;
    ~Wipe() { WipeText(text); }
  } wipe{password};
  TqelBrokerStorage storage(server);
  storage.SetReadOnly(true);
  TVerifiedLogin login;
  try {
    login = VerifyLogin(storage, LoginTrustAnchor(), user_name, std::move(password), true);
  } catch (const EqelLoginUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    if (storage.Failed() || IsServerFault(e))
      throw EqelLoginUnavailable(std::string(kLoginUnavailableText) + ": " + e.what());
    throw;
  }
  TqelSessionIdentity identity;
  if (!login.data_filter.empty()) identity.data_filter = "FILTER:" + login.data_filter;
  identity.user_name = login.user->name;
  identity.group = login.user->group;
  identity.administrator = login.administrator;
  identity.rights = login.rights;
  return identity;
}

std::unique_ptr<TqelRecordset> TqelBrokerLogin::Answer(const TqelSessionIdentity& identity) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const char* name : {"USERNAME", "GROUPNAME", "TICKET"}) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat('A');
    def.SetSize(255);
  }
  auto answer = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  answer->SetFieldDefs(std::move(defs));
  answer->SetName(kLoginMethod);
  answer->AppendValues({Variant(identity.user_name), Variant(identity.group), Variant(identity.ticket)});
  return answer;
}

}  // namespace qel
