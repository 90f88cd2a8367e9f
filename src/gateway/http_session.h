// The HTTP sessions of the gateway: a web client logs in once and then names its session
// in every request; a request with Basic credentials or an anonymous one gets a session of
// its own that ends with the request. A session carries what the methods see of its user:
// the client tags (user, group, address, row filters) sent with every call.
//
// Session ids are 128 random bits: whoever knows one acts as its user. Sessions leave the
// list when they are ended (logout, end of their request) or when they have been idle past
// the idle limit. A full list ends an idle session to make room: the new session's user's
// oldest first, then one without a user, then one of the user holding the most sessions,
// so that one user filling the list never locks out another; only a list of sessions
// all in use refuses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/spinning_mutex.h"
#include "recordset/date_time.h"

namespace qel {

class TMethodRights;

class TqelHTTPSession {
 public:
  // An empty id gets a fresh random one.
  explicit TqelHTTPSession(std::string id = {});
  // A session of one request that joins a broker session a desktop client logged in: its
  // calls run in that broker session (its key is their workstation id), and its end leaves
  // the broker session alone.
  static std::shared_ptr<TqelHTTPSession> Joining(std::string broker_session_key);
  bool Joined() const { return joined_; }

  const std::string& Id() const { return id_; }
  // The workstation id the session's calls carry ("client_wsid"), and so the key of its
  // broker session: random as well, and not the id, so that the broker's session list
  // never shows the key that opens this session.
  const std::string& WorkstationId() const { return workstation_id_; }
  const std::string& ClientIP() const { return client_ip_; }
  void SetClientIP(std::string ip) { client_ip_ = std::move(ip); }

  // Written once, at login or when the session is made; read by every request after.
  std::string ClientTags() const;
  void SetClientTags(std::string tags);
  std::string UserName() const;
  void SetUserName(std::string name);
  bool LoggedIn() const;
  void SetLoggedIn();
  // Named text values ("group_name", "user_name", ...); empty when absent.
  std::string Value(const std::string& name) const;
  void SetValue(const std::string& name, std::string value);

  // A session made for one request (Basic credentials, a token, an anonymous call): it
  // ends with its request and no other request finds it by its id. Set before the
  // session is added.
  bool PerRequest() const { return per_request_; }
  void SetPerRequest() { per_request_ = true; }

  // The methods a token session may call ("token_permissions"); compared without case.
  void SetTokenPermissions(std::vector<std::string> methods);
  bool HasTokenPermission(const std::string& method_path) const;

  // What the logged-in user's group may call; null for an administrator. Set at login.
  void SetMethodRights(std::shared_ptr<const TMethodRights> rights);
  std::shared_ptr<const TMethodRights> MethodRights() const;

  // Serializes the login of this session.
  std::mutex& LoginLock() { return login_lock_; }

 private:
  friend class TqelHTTPSessionList;

  // The id (a random one when empty) and 32 random bytes: the random id's and the
  // workstation id's.
  TqelHTTPSession(std::string id, const std::array<unsigned char, 32>& random);

  const std::string id_;
  std::string workstation_id_;
  bool joined_ = false;
  std::string client_ip_;
  mutable std::mutex lock_;
  std::string client_tags_;
  std::string user_name_;
  bool logged_in_ = false;
  std::map<std::string, std::string> values_;
  std::vector<std::string> token_permissions_;
  std::shared_ptr<const TMethodRights> method_rights_;
  std::mutex login_lock_;
  bool per_request_ = false;

  // Guarded by the list's lock.
  int32_t use_count_ = 0;
  bool ended_ = false;
  TDateTime last_use_ = 0;
};

// A random session id: 32 lower-case hexadecimal digits.
std::string NewSessionId();

class TqelHTTPSessionList {
 public:
  using TClock = std::function<TDateTime()>;
  // Called with a session that ended, outside the list's lock.
  using TEndHook = std::function<void(const TqelHTTPSession& session)>;

  static constexpr double kDefaultIdleLimit = 10.0 / (24 * 60);  // 10 minutes
  static constexpr size_t kDefaultMaxSessions = 10000;

  explicit TqelHTTPSessionList(double idle_limit = kDefaultIdleLimit,
                               size_t max_sessions = kDefaultMaxSessions, TClock clock = {});
  ~TqelHTTPSessionList();
  TqelHTTPSessionList(const TqelHTTPSessionList&) = delete;
  TqelHTTPSessionList& operator=(const TqelHTTPSessionList&) = delete;

  void SetEndHook(TEndHook hook) { end_hook_ = std::move(hook); }

  // Registers the session and takes one use of it. Sessions idle past the limit are swept
  // first, then, while the list is full, one idle session ends (end hook called) to make
  // room; raises "Duplicated item: " + id for an id already listed, and "Too many
  // sessions" when every listed session is in use.
  void AddSession(std::shared_ptr<TqelHTTPSession> session);
  // The session with one use taken, or null; sessions made for one request are not found.
  std::shared_ptr<TqelHTTPSession> FindSession(const std::string& id);
  // Gives one use back; an ended session leaves with its last use.
  void ReleaseSession(std::shared_ptr<TqelHTTPSession>& session);
  // Marks the session ended (it leaves once no request holds it) and calls the end hook.
  void EndSession(const std::string& id);
  // Drops the sessions nobody uses that have been idle past the limit.
  void SweepSessions();
  // Open sessions of the user, names compared without case.
  int32_t CountUserSessions(const std::string& user_name);
  size_t Count();

 private:
  TDateTime NowTime() const;
  void SweepLocked(TDateTime now);
  // Takes out the idle session that gives up its place for a new one of the user; null
  // when every session is in use.
  std::shared_ptr<TqelHTTPSession> TakeIdleLocked(const std::string& user_name);

  const double idle_limit_;
  const size_t max_sessions_;
  TClock clock_;
  TEndHook end_hook_;
  TSpinningMutex lock_;
  std::map<std::string, std::shared_ptr<TqelHTTPSession>> sessions_;
};

}  // namespace qel
