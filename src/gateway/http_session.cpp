/*
 * Keeps web sessions in a map by id, with a count of the requests using each. A request gets its
 * session through AddSession or FindSession, which take one use, and hands that use back through
 * ReleaseSession; EndSession marks a session ended, and a busy one stays listed until its last use
 * is returned. The list's lock guards the map, the use counts, the end marks and the times of last
 * use, while a session's own lock guards its user data. The list calls session getters while
 * holding its lock, so session methods must not call back into the list.
 */
#include "gateway/http_session.h"

#include <string.h>

#include <array>
#include <map>
#include <tuple>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/secure_random.h"

namespace qel {

namespace {

constexpr size_t kSessionIdBytes = 16;

// Reads exactly kSessionIdBytes bytes without a length check, so the caller must supply that many.
// The high half of a byte comes first: 0xAF gives "af".
std::string HttpSessionHex(const unsigned char* bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string id(2 * kSessionIdBytes, '0');
  for (size_t i = 0; i < kSessionIdBytes; ++i) {
    id[2 * i] = kDigits[bytes[i] >> 4];
    id[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return id;
}

}  // namespace

// Both random ids come from one take of the random bytes: a session is made for every
// anonymous or Basic request.
TqelHTTPSession::TqelHTTPSession(std::string id)
    : TqelHTTPSession(std::move(id), [] {
        std::array<unsigned char, 2 * kSessionIdBytes> bytes;
        SecureRandomBytes(bytes.data(), bytes.size());
        return bytes;
      }()) {}

// The first 16 random bytes make the id, the last 16 the workstation id. When an id is given the
// first half goes unused, and the workstation id is still random.
TqelHTTPSession::TqelHTTPSession(std::string id,
                                 const std::array<unsigned char, 2 * kSessionIdBytes>& random)
    : id_(id.empty() ? HttpSessionHex(random.data()) : std::move(id)),
      workstation_id_(HttpSessionHex(random.data() + kSessionIdBytes)) {}

// The constructor's random workstation id is replaced by the broker's key. The per-request mark
// keeps FindSession from handing this session to another request that names its id.
std::shared_ptr<TqelHTTPSession> TqelHTTPSession::Joining(std::string broker_session_key) {
  auto session = std::make_shared<TqelHTTPSession>();
  session->workstation_id_ = std::move(broker_session_key);
  session->joined_ = true;
  session->per_request_ = true;
  return session;
}

// Returns a copy made under the lock, since another request may replace the string once the lock
// is released; UserName and Value do the same.
std::string TqelHTTPSession::ClientTags() const {
  std::lock_guard guard(lock_);
  return client_tags_;
}

void TqelHTTPSession::SetClientTags(std::string tags) {
  std::lock_guard guard(lock_);
  client_tags_ = std::move(tags);
}

std::string TqelHTTPSession::UserName() const {
  std::lock_guard guard(lock_);
  return user_name_;
}

void TqelHTTPSession::SetUserName(std::string name) {
  std::lock_guard guard(lock_);
  user_name_ = std::move(name);
}

bool TqelHTTPSession::LoggedIn() const {
  std::lock_guard guard(lock_);
  return logged_in_;
}

void TqelHTTPSession::SetLoggedIn() {
  std::lock_guard guard(lock_);
  logged_in_ = true;
}

std::string TqelHTTPSession::Value(const std::string& name) const {
  std::lock_guard guard(lock_);
  const auto found = values_.find(name);
  return found == values_.end() ? std::string() : found->second;
}

void TqelHTTPSession::SetValue(const std::string& name, std::string value) {
  std::lock_guard guard(lock_);
  values_[name] = std::move(value);
}

void TqelHTTPSession::SetMethodRights(std::shared_ptr<const TMethodRights> rights) {
  std::lock_guard guard(lock_);
  method_rights_ = std::move(rights);
}

// The caller shares ownership, so the rights it received stay valid even if SetMethodRights
// replaces them during its call.
std::shared_ptr<const TMethodRights> TqelHTTPSession::MethodRights() const {
  std::lock_guard guard(lock_);
  return method_rights_;
}

void TqelHTTPSession::SetTokenPermissions(std::vector<std::string> methods) {
  std::lock_guard guard(lock_);
  token_permissions_ = std::move(methods);
}

bool TqelHTTPSession::HasTokenPermission(const std::string& method_path) const {
  std::lock_guard guard(lock_);
  for (const std::string& method : token_permissions_)
    if (AnsiSameText(method, method_path)) return true;
  return false;
}

std::string NewSessionId() {
  unsigned char bytes[kSessionIdBytes];
  SecureRandomBytes(bytes, sizeof bytes);
  const std::string id = HttpSessionHex(bytes);
  ::explicit_bzero(bytes, sizeof bytes);
  return id;
}

TqelHTTPSessionList::TqelHTTPSessionList(double idle_limit, size_t max_sessions, TClock clock)
    : idle_limit_(idle_limit), max_sessions_(max_sessions), clock_(std::move(clock)) {}

TqelHTTPSessionList::~TqelHTTPSessionList() = default;

TDateTime TqelHTTPSessionList::NowTime() const { return clock_ ? clock_() : Now(); }

void TqelHTTPSessionList::AddSession(std::shared_ptr<TqelHTTPSession> session) {
  std::shared_ptr<TqelHTTPSession> evicted;
  {
    std::lock_guard guard(lock_);
    if (sessions_.count(session->Id()) != 0) throw Exception("Duplicated item: " + session->Id());
    // The sweep walks every session, so it runs only when the list is at its limit; if it frees a
    // place, nothing is evicted.
    if (sessions_.size() >= max_sessions_) SweepLocked(NowTime());
    if (sessions_.size() >= max_sessions_) {
      evicted = TakeIdleLocked(session->UserName());
      if (!evicted) throw Exception("Too many sessions");
    }
    // Counted as in use before it is listed, so neither a sweep nor an eviction can take it until
    // the caller releases it.
    session->use_count_ = 1;
    session->last_use_ = NowTime();
    sessions_.emplace(session->Id(), std::move(session));
  }
  // The hook may call into the broker: never under the list's lock.
  if (evicted && end_hook_) end_hook_(*evicted);
}

// The caller must hold the list's lock. Names are upper-cased so that the counts and the
// comparison ignore case, and busy sessions count towards a user's total although they cannot be
// chosen.
std::shared_ptr<TqelHTTPSession> TqelHTTPSessionList::TakeIdleLocked(const std::string& user_name) {
  const std::string user = AnsiUpperCase(user_name);
  std::map<std::string, size_t> per_user;
  for (const auto& [id, listed] : sessions_) ++per_user[AnsiUpperCase(listed->UserName())];
  const auto rank = [&](const TqelHTTPSession& listed) {
    const std::string owner = AnsiUpperCase(listed.UserName());
    // The smallest tuple loses its place: kind first, then the larger session count (negated),
    // then the older last use. With idle sessions of BOB, who has 3, and CARL, who has 1, a new
    // session for ANN compares (2, -3, time) with (2, -1, time) and takes BOB's oldest idle one.
    const int kind = !owner.empty() && owner == user ? 0 : owner.empty() ? 1 : 2;
    return std::make_tuple(kind, -static_cast<long long>(per_user[owner]), listed.last_use_);
  };
  auto victim = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second->use_count_ > 0) continue;
    if (victim == sessions_.end() || rank(*it->second) < rank(*victim->second)) victim = it;
  }
  if (victim == sessions_.end()) return nullptr;
  std::shared_ptr<TqelHTTPSession> taken = std::move(victim->second);
  taken->ended_ = true;
  sessions_.erase(victim);
  return taken;
}

std::shared_ptr<TqelHTTPSession> TqelHTTPSessionList::FindSession(const std::string& id) {
  std::lock_guard guard(lock_);
  const auto found = sessions_.find(id);
  // An ended session can still be listed while earlier requests hold it; new requests must not
  // join it.
  if (found == sessions_.end() || found->second->ended_ || found->second->per_request_)
    return nullptr;
  ++found->second->use_count_;
  return found->second;
}

void TqelHTTPSessionList::ReleaseSession(std::shared_ptr<TqelHTTPSession>& session) {
  if (!session) return;
  {
    std::lock_guard guard(lock_);
    --session->use_count_;
    // An ended session still in use, or a live one, stays listed and only has its idle time
    // restarted.
    if (session->use_count_ > 0 || !session->ended_) {
      session->last_use_ = NowTime();
    } else {
      const auto found = sessions_.find(session->Id());
      // Comparing the pointers keeps a different session listed under the same id from being
      // erased.
      if (found != sessions_.end() && found->second == session) sessions_.erase(found);
    }
  }
  session.reset();
}

void TqelHTTPSessionList::EndSession(const std::string& id) {
  std::shared_ptr<TqelHTTPSession> ended;
  {
    std::lock_guard guard(lock_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second->ended_) return;
    ended = found->second;
    ended->ended_ = true;
    // A busy session is left for ReleaseSession to erase. The mark set above makes a second
    // EndSession return early, so the hook does not run twice.
    if (ended->use_count_ <= 0) sessions_.erase(found);
  }
  // The hook may call into the broker: never under the list's lock.
  if (end_hook_) end_hook_(*ended);
}

void TqelHTTPSessionList::SweepSessions() {
  std::lock_guard guard(lock_);
  SweepLocked(NowTime());
}

void TqelHTTPSessionList::SweepLocked(TDateTime now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const TqelHTTPSession& session = *it->second;
    // Times are in days, so the default limit of 10 minutes is about 0.00694. Sessions in use are
    // kept however old their last use is, and no end hook is called for those dropped here.
    if (session.use_count_ <= 0 && now - session.last_use_ > idle_limit_) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

int32_t TqelHTTPSessionList::CountUserSessions(const std::string& user_name) {
  std::lock_guard guard(lock_);
  int32_t count = 0;
  for (const auto& [id, session] : sessions_) {
    if (!session->ended_ && AnsiSameText(session->UserName(), user_name)) ++count;
  }
  return count;
}

// Includes ended sessions that requests still hold, which CountUserSessions leaves out.
size_t TqelHTTPSessionList::Count() {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

}  // namespace qel
