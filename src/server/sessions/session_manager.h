// All sessions of one broker process, by key. The request pipeline acquires the session of
// every request before running it and releases it afterwards; a cleaner thread removes,
// every 60000 ms, the sessions that nobody holds and that have been idle for more than 5
// minutes since their last release. A killed session ends at its last release. Only one
// administrative session may be listed at a time.
//
// Sessions cost memory before anyone logs in, so the list is bounded three ways: sessions
// per peer address, sessions without a user, and sessions overall. A new session over a
// bound takes the place of an idle session that counts against it (its own user's oldest
// first, then one without a user, then one of the user holding the most sessions), so that
// nobody filling the list locks the others out; only when every such session is busy is it
// refused.
//
// Lock order: the manager's lock, its list lock, a session's data lock; never the other
// way round. Sessions are freed only after they have left the list, outside the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/spinning_mutex.h"
#include "server/sessions/session.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

class TqelSessionManager {
 public:
  // The current time as a date-time (days since 1899-12-30).
  using Clock = std::function<double()>;
  // Where the manager's trace lines go: level and text.
  using LogWriter = std::function<void(int32_t level, const std::string& text)>;

  // 0: no bound.
  struct Limits {
    size_t per_address = 0;  // sessions made from one peer address
    size_t anonymous = 0;    // sessions without a user
    size_t total = 0;
  };

  struct Options {
    Clock clock;    // local time when empty
    LogWriter log;  // the main trace log when empty
    uint32_t cleaner_interval_ms = 60000;
    bool start_cleaner = true;
    Limits limits;
  };

  static constexpr uint8_t kLevelRefused = 2;

  TqelSessionManager();
  explicit TqelSessionManager(Options options);
  // Stops the cleaner and frees every session, held or not.
  ~TqelSessionManager();
  TqelSessionManager(const TqelSessionManager&) = delete;
  TqelSessionManager& operator=(const TqelSessionManager&) = delete;

  // The key of a request's session: the workstation id, then, when the session id is not
  // empty, "|" and that id read as an integer (0 when it is none) in decimal.
  static std::string SessionKey(std::string_view workstation_id, std::string_view session_id);
  // The same from the tags "client_wsid" and "client_sessionid".
  static std::string SessionKey(IqelTagBag* tags);

  // The session of the key (compared without case) with one more holder, created from the
  // tags when absent. An administrative session asked for while another administrative
  // one is listed is still made and returned, with level 2 and the refusal text in
  // `message`; the caller marks it dead and releases it. Otherwise level 0 and no message.
  // A new session is counted against the bounds under `address`, the peer the request
  // came from (empty: no address bound); when no idle session can make room it is
  // refused the same way.
  TqelSession* AcquireSession(const std::string& key, IqelTagBag* tags, bool administrative,
                              std::string& message, uint8_t& level,
                              const std::string& address = {});
  // Makes a listed session administrative, under the same rule as a new one: false, with
  // the refusal in `message`, while another administrative session is listed.
  bool MakeAdministrative(TqelSession* session, std::string& message);
  // One more holder of a session the caller holds already.
  void HoldSession(TqelSession* session);
  // Drops one holder; frees the session when that leaves it expired (a killed session at
  // its last release). Raises "Negative ref" for a release without a holder. Null: nothing.
  void ReleaseSession(TqelSession* session);
  // Drops one holder of a session made for one request and ends it: freed now when that
  // was its last holder, at its last release otherwise. Null: nothing.
  void ReleaseAndEndSession(TqelSession* session);
  // The session with one more holder, or null.
  TqelSession* FindSession(const std::string& key);
  // True with the lock held when the key is listed (the caller calls Unlock); false with
  // the lock left otherwise.
  bool LockedLookup(const std::string& key, TqelSession*& session);
  // Marks the listed session of the key, if any, as no longer alive.
  void KillSession(const std::string& key);
  // Kills the listed session of the key and, when nobody holds it, frees it now rather
  // than at the next purge; a held one ends at its last release.
  void EndSession(const std::string& key);
  void MarkDead(TqelSession* session);
  // Sessions whose user name equals `user`, ASCII letters compared without case.
  int32_t CountUserSessions(const std::string& user);
  // Live sessions on which the broker itself logged `user` in (compared as above).
  int32_t CountLoginSessions(const std::string& user);
  // The live session logged in with this ticket: its key and identity; false when none.
  bool FindLogin(const std::string& ticket, std::string& key, TqelSessionIdentity& identity);
  // Removes and frees the expired sessions, or every session when `all`. One cleaning pass
  // of the cleaner thread is Purge(false).
  void Purge(bool all);

  // Raw access for readers that hold the lock (re-entrant).
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  int32_t Count() const;
  TqelSession* Items(int32_t index) const;

  double Now() const { return clock_(); }

 private:
  struct Entry {
    std::string upper_key;  // the sort key
    std::unique_ptr<TqelSession> session;
  };
  using SessionList = std::vector<Entry>;

  struct Place {
    std::size_t index;  // of the key, or where it would be inserted
    bool found;
  };
  // The place of the upper-cased key.
  Place Locate(std::string_view upper_key) const;
  // Under lock_: purges the expired sessions, makes room under the bounds, then lists the
  // new one, refused (level 2 and the refusal in `message`) when it is administrative and
  // another listed one is too, or when the bounds left no room. Answers the sessions that
  // gave up their place, to be freed outside the lock.
  SessionList ListNew(std::string upper_key, std::unique_ptr<TqelSession> session,
                      std::string& message, uint8_t& level);
  // Under lock_: while the sessions that `counts` holds for reach the bound, takes out an
  // idle one: of the new session's user first, then one without a user, then one of the
  // user holding the most sessions, the longest idle among equals. False when every
  // session it counts is busy.
  template <typename Counts>
  bool MakeRoom(size_t bound, const std::string& new_user, Counts counts, SessionList& evicted);
  void FreeSessions(SessionList sessions);
  // Under lock_: takes the session out of the list when it is listed and has expired.
  SessionList TakeIfExpired(const TqelSession* session);
  // Under the list lock: the session joins the idle queue at its release time, or leaves
  // it when it is held again or leaves the list.
  void Queue(TqelSession& session, double released);
  void Unqueue(TqelSession& session);
  // Under lock_ and the list lock: takes the entry at `index` out of the list.
  Entry TakeListed(std::size_t index);
  void CleanerLoop();
  void StopCleaner();

  Clock clock_;
  LogWriter log_;
  uint32_t cleaner_interval_ms_;
  Limits limits_;

  mutable std::recursive_mutex lock_;
  // The list's shape: changed only under lock_ and this lock. Acquiring a listed session
  // and a release that leaves the session listed read it under this lock alone, without
  // lock_; it is held for a look-up and a count, never longer. (Not a reader-writer lock:
  // a gateway's per-request sessions change the list as often as they read it, and such a
  // lock made every change wait on the readers.) It spins before it sleeps: every request
  // takes it for a few hundred nanoseconds.
  mutable TSpinningMutex list_lock_;
  SessionList sessions_;  // sorted by upper-cased key
  // The listed sessions nobody holds, by last release (under the list lock): a purge reads
  // the expired ones from its front instead of looking at every session. Killed sessions
  // nobody holds expire whatever their release time: killing marks the next purge to look
  // at every session (under lock_).
  TqelSession::IdleQueue idle_;
  bool killed_idle_ = false;

  std::mutex cleaner_mutex_;
  std::condition_variable cleaner_wake_;
  bool cleaner_stop_ = false;
  std::thread cleaner_;
};

}  // namespace qel
