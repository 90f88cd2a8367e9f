// One client program's conversation with the broker: who the user is, where the calls come
// from, and the named values that methods keep between calls. Sessions live in the session
// manager, which alone creates, counts and frees them; a request holds its session from
// acquire to release.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/com.h"
#include "server/sessions/broker_login.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

class TqelSession {
 public:
  // Idle time-out of every session: 5 minutes, as a date-time span in days.
  static constexpr double kIdleTimeout = 5.0 / (24 * 60);

  // Fills the session from the request's client tags ("client_wsid", "client_username",
  // "client_usergroup", "client_ipaddress", "client_wstype", "client_appname", comma text
  // of "client_modules"); tags may be null. `now` is the creation time (days).
  TqelSession(std::string key, IqelTagBag* tags, bool administrative, double now);
  TqelSession(const TqelSession&) = delete;
  TqelSession& operator=(const TqelSession&) = delete;

  const std::string& Key() const { return key_; }
  std::string UserName() const;
  std::string UserGroup() const;
  const std::string& AppName() const { return app_name_; }
  const std::string& WorkstationId() const { return workstation_id_; }
  const std::string& ClientAddress() const { return client_address_; }
  // The address the session's first request came from, as the broker saw it.
  const std::string& PeerAddress() const { return peer_address_; }
  // No user yet: no login, nor a user named by a gateway that checked it.
  bool Anonymous() const;
  const std::string& WorkstationType() const { return workstation_type_; }
  const std::vector<std::string>& Modules() const { return modules_; }
  double Created() const { return created_; }
  double IdleTimeout() const { return kIdleTimeout; }
  bool Administrative() const { return administrative_.load(); }

  // The login the broker checked on this session (not logged in until then). Setting it
  // makes its user and group the session's.
  TqelSessionIdentity Identity() const;
  void SetIdentity(TqelSessionIdentity identity);

  // Changed by the manager under its lock; readable anywhere.
  int32_t RefCount() const { return ref_count_; }
  bool Alive() const { return alive_; }
  // 0 until the first release.
  double LastRelease() const { return last_release_; }
  // Idle past the time-out (or no longer alive) and held by nobody, at `now`.
  bool IsExpired(double now) const;

  // Named values, names compared without case. GetData answers null for an unknown name;
  // storing null keeps the name with a null value.
  ComPtr<IUnknown> GetData(const std::string& name) const;
  void SetData(const std::string& name, IUnknown* value);

 private:
  friend class TqelSessionManager;

  // The manager fills a missing user or group from a later request's tags.
  void CompleteUser(IqelTagBag* tags);

  const std::string key_;
  const double created_;
  // Set at creation, or later by the manager when an administrator logs in on it.
  std::atomic<bool> administrative_;
  std::string workstation_id_;
  std::string client_address_;
  std::string peer_address_;  // set by the manager before the session is listed
  std::string workstation_type_;
  std::string app_name_;
  std::vector<std::string> modules_;

  mutable std::mutex data_lock_;                  // named values, user name and group
  std::map<std::string, ComPtr<IUnknown>> data_;  // by upper-cased name
  std::string user_name_;
  std::string user_group_;
  TqelSessionIdentity identity_;

  std::atomic<int32_t> ref_count_{0};
  std::atomic<bool> alive_{true};
  std::atomic<double> last_release_{0};

  // The manager's queue of the listed sessions nobody holds, by their last release: where
  // this one stands while it waits there, and its node while it does not (kept, so that
  // holding and releasing a session allocate nothing). Guarded by the manager's list lock.
  using IdleQueue = std::multimap<double, TqelSession*>;
  IdleQueue::iterator idle_at_;
  IdleQueue::node_type idle_node_;
  bool queued_ = false;
};

}  // namespace qel
