#include "server/sessions/session_manager.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "foundation/text_compare.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "recordset/date_time.h"

namespace qel {
namespace {

const std::string& AdministrativeRefusal() {
  static const std::string& text = LastingAnsi("Já existe uma sessão administrativa em andamento");
  return text;
}

// The user a session is counted under when the list must make room; empty for none.
std::string UserKey(const TqelSession& session) {
  return AnsiUpperCase(session.UserName());
}

}  // namespace

TqelSessionManager::TqelSessionManager() : TqelSessionManager(Options{}) {}

TqelSessionManager::TqelSessionManager(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock(&qel::Now)),
      log_(options.log
               ? std::move(options.log)
               : LogWriter([](int32_t level, const std::string& text) { WriteLog(level, text); })),
      cleaner_interval_ms_(options.cleaner_interval_ms),
      limits_(options.limits) {
  if (options.start_cleaner) cleaner_ = std::thread([this] { CleanerLoop(); });
}

TqelSessionManager::~TqelSessionManager() {
  StopCleaner();
  Purge(true);
}

std::string TqelSessionManager::SessionKey(std::string_view workstation_id,
                                           std::string_view session_id) {
  std::string key(workstation_id);
  if (!session_id.empty()) key += "|" + std::to_string(platform::StrToIntDef(session_id, 0));
  return key;
}

std::string TqelSessionManager::SessionKey(IqelTagBag* tags) {
  return SessionKey(ReadTag(tags, "client_wsid"), ReadTag(tags, "client_sessionid"));
}

TqelSessionManager::Place TqelSessionManager::Locate(std::string_view upper_key) const {
  const auto found = std::lower_bound(
      sessions_.begin(), sessions_.end(), upper_key,
      [](const Entry& entry, std::string_view wanted) { return entry.upper_key < wanted; });
  return {static_cast<std::size_t>(found - sessions_.begin()),
          found != sessions_.end() && found->upper_key == upper_key};
}

TqelSession* TqelSessionManager::AcquireSession(const std::string& key, IqelTagBag* tags,
                                                bool administrative, std::string& message,
                                                uint8_t& level, const std::string& address) {
  level = 0;
  message.clear();
  std::string upper = AnsiUpperCase(key);
  TqelSession* listed = nullptr;
  {
    // A listed session cannot leave the list while the list lock is held, nor once it is
    // counted as held.
    std::lock_guard list(list_lock_);
    if (const Place place = Locate(upper); place.found) {
      listed = sessions_[place.index].session.get();
      if (listed->ref_count_++ == 0) Unqueue(*listed);
    }
  }
  if (listed != nullptr) {
    listed->CompleteUser(tags);
    return listed;
  }
  // A new session is made from the tags before the lock, so that callers of other keys do
  // not wait for it; when another caller listed the key meanwhile, it is dropped unused.
  auto made = std::make_unique<TqelSession>(key, tags, administrative, clock_());
  made->peer_address_ = address;
  TqelSession* session = nullptr;
  SessionList evicted;
  {
    std::lock_guard lock(lock_);
    if (const Place place = Locate(upper); place.found) {
      session = sessions_[place.index].session.get();
      session->CompleteUser(tags);
    } else {
      session = made.get();
      evicted = ListNew(std::move(upper), std::move(made), message, level);
    }
    std::lock_guard list(list_lock_);
    if (session->ref_count_++ == 0) Unqueue(*session);
  }
  FreeSessions(std::move(evicted));
  if (made == nullptr) {
    if (!key.empty()) platform::OutputDebugText("creating session " + key);
    log_(1, "SESSION_START: " + key);
  }
  return session;
}

bool TqelSessionManager::MakeAdministrative(TqelSession* session, std::string& message) {
  message.clear();
  std::lock_guard lock(lock_);
  if (session->Administrative()) return true;
  for (const Entry& entry : sessions_) {
    if (entry.session.get() != session && entry.session->Administrative()) {
      message = AdministrativeRefusal();
      return false;
    }
  }
  session->administrative_.store(true);
  return true;
}

TqelSessionManager::SessionList TqelSessionManager::ListNew(
    std::string upper_key, std::unique_ptr<TqelSession> session, std::string& message,
    uint8_t& level) {
  Purge(false);
  if (session->Administrative()) {
    const auto listed = std::find_if(sessions_.begin(), sessions_.end(), [](const Entry& entry) {
      return entry.session->Administrative();
    });
    if (listed != sessions_.end()) {
      level = kLevelRefused;
      message = AdministrativeRefusal();
    }
  }
  SessionList evicted;
  const std::string& address = session->PeerAddress();
  const std::string user = UserKey(*session);
  const auto refuse = [&](const std::string& why) {
    level = kLevelRefused;
    message = why;
  };
  if (!address.empty() &&
      !MakeRoom(limits_.per_address, user,
                [&](const TqelSession& listed) { return listed.PeerAddress() == address; },
                evicted)) {
    refuse("Too many sessions from the address " + address);
  } else if (session->Anonymous() &&
             !MakeRoom(limits_.anonymous, user,
                       [](const TqelSession& listed) { return listed.Anonymous(); }, evicted)) {
    refuse("Too many sessions without a login");
  } else if (!MakeRoom(limits_.total, user, [](const TqelSession&) { return true; }, evicted)) {
    refuse("Too many sessions");
  }
  const Place place = Locate(upper_key);
  std::lock_guard list(list_lock_);
  sessions_.insert(sessions_.begin() + static_cast<std::ptrdiff_t>(place.index),
                   Entry{std::move(upper_key), std::move(session)});
  return evicted;
}

template <typename Counts>
bool TqelSessionManager::MakeRoom(size_t bound, const std::string& new_user, Counts counts,
                                  SessionList& evicted) {
  // Only a list as long as the bound can hold that many of the counted sessions.
  if (bound == 0 || sessions_.size() < bound) return true;
  for (;;) {
    struct Counted {
      SessionList::iterator at;
      std::string user;
    };
    std::vector<Counted> counted;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (counts(*it->session)) counted.push_back({it, {}});
    if (counted.size() < bound) return true;
    std::map<std::string, size_t> per_user;
    for (Counted& entry : counted) {
      entry.user = UserKey(*entry.at->session);
      ++per_user[entry.user];
    }
    // The victim's rank: the new session's own user first, then one without a user, then
    // the user with the most sessions; the longest idle among equals.
    const auto rank = [&](const Counted& entry) {
      const int kind = !entry.user.empty() && entry.user == new_user ? 0 : entry.user.empty() ? 1 : 2;
      return std::make_tuple(kind, -static_cast<long long>(per_user[entry.user]),
                             entry.at->session->last_release_.load());
    };
    const Counted* victim = nullptr;
    for (const Counted& entry : counted) {
      if (entry.at->session->ref_count_ >= 1) continue;
      if (victim == nullptr || rank(entry) < rank(*victim)) victim = &entry;
    }
    if (victim == nullptr) return false;
    // A listed session may be acquired under the list lock alone: it is taken out only
    // when nobody took it meanwhile.
    std::lock_guard list(list_lock_);
    if (victim->at->session->ref_count_ >= 1) continue;
    evicted.push_back(TakeListed(static_cast<std::size_t>(victim->at - sessions_.begin())));
  }
}

void TqelSessionManager::Queue(TqelSession& session, double released) {
  Unqueue(session);
  if (session.idle_node_.empty()) {
    session.idle_at_ = idle_.emplace(released, &session);
  } else {
    session.idle_node_.key() = released;
    session.idle_at_ = idle_.insert(std::move(session.idle_node_));
  }
  session.queued_ = true;
}

void TqelSessionManager::Unqueue(TqelSession& session) {
  if (!session.queued_) return;
  session.idle_node_ = idle_.extract(session.idle_at_);
  session.queued_ = false;
}

TqelSessionManager::Entry TqelSessionManager::TakeListed(std::size_t index) {
  Entry taken = std::move(sessions_[index]);
  sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(index));
  Unqueue(*taken.session);
  return taken;
}

void TqelSessionManager::HoldSession(TqelSession* session) {
  // Held already: it is listed and stays so while the list lock is held.
  std::lock_guard list(list_lock_);
  if (session->ref_count_++ == 0) Unqueue(*session);
}

void TqelSessionManager::ReleaseSession(TqelSession* session) {
  if (!session) return;
  bool last_of_killed = false;
  const double now = clock_();
  {
    // No listed session is freed while the list lock is held.
    std::lock_guard list(list_lock_);
    if (session->alive_.load()) {
      // A live session does not expire at its release (it has not been idle): it stays
      // listed, and only its count and release time change; once nobody holds it, it
      // waits in the idle queue.
      session->last_release_ = now;
      int32_t count = session->ref_count_.load();
      while (count >= 1 && !session->ref_count_.compare_exchange_weak(count, count - 1)) {
      }
      // A count that would go below zero stays at zero: a later holder must never find
      // its session counted as free and purged under it.
      if (count < 1) throw Exception("Negative ref");
      if (count > 1) return;
      if (session->alive_.load()) {
        Queue(*session, now);
        return;
      }
      last_of_killed = true;  // killed meanwhile: its last release ends it
    }
  }
  SessionList freed;
  {
    std::lock_guard lock(lock_);
    if (!last_of_killed) {
      session->last_release_ = now;
      if (session->ref_count_ < 1) throw Exception("Negative ref");
      --session->ref_count_;
    }
    freed = TakeIfExpired(session);
  }
  FreeSessions(std::move(freed));
}

TqelSessionManager::SessionList TqelSessionManager::TakeIfExpired(const TqelSession* session) {
  SessionList taken;
  // Found by address first: a session nobody holds may have been purged (or ended) already,
  // and must not be read before it is known to be listed.
  const auto listed = std::find_if(sessions_.begin(), sessions_.end(),
                                   [&](const Entry& entry) { return entry.session.get() == session; });
  if (listed == sessions_.end() || !session->IsExpired(session->last_release_)) return taken;
  std::lock_guard list(list_lock_);
  taken.push_back(TakeListed(static_cast<std::size_t>(listed - sessions_.begin())));
  return taken;
}

void TqelSessionManager::ReleaseAndEndSession(TqelSession* session) {
  if (!session) return;
  const double now = clock_();
  SessionList freed;
  {
    std::lock_guard lock(lock_);
    // The caller holds the session: it is listed, and its key may be read.
    std::lock_guard list(list_lock_);
    const int32_t count = session->ref_count_.load();
    if (count < 1) throw Exception("Negative ref");
    session->alive_ = false;
    session->last_release_ = now;
    --session->ref_count_;
    if (count == 1) {
      const Place place = Locate(AnsiUpperCase(session->Key()));
      if (place.found && sessions_[place.index].session.get() == session)
        freed.push_back(TakeListed(place.index));
    }
  }
  FreeSessions(std::move(freed));
}

TqelSession* TqelSessionManager::FindSession(const std::string& key) {
  const std::string upper = AnsiUpperCase(key);
  std::lock_guard lock(lock_);
  const Place place = Locate(upper);
  if (!place.found) return nullptr;
  TqelSession* session = sessions_[place.index].session.get();
  std::lock_guard list(list_lock_);
  if (session->ref_count_++ == 0) Unqueue(*session);
  return session;
}

bool TqelSessionManager::LockedLookup(const std::string& key, TqelSession*& session) {
  const std::string upper = AnsiUpperCase(key);
  lock_.lock();
  const Place place = Locate(upper);
  if (!place.found) {
    lock_.unlock();
    session = nullptr;
    return false;
  }
  session = sessions_[place.index].session.get();
  return true;
}

void TqelSessionManager::KillSession(const std::string& key) {
  const std::string upper = AnsiUpperCase(key);
  std::lock_guard lock(lock_);
  if (const Place place = Locate(upper); place.found) {
    sessions_[place.index].session->alive_ = false;
    killed_idle_ = true;
  }
}

void TqelSessionManager::EndSession(const std::string& key) {
  const std::string upper = AnsiUpperCase(key);
  SessionList freed;
  {
    std::lock_guard lock(lock_);
    const Place place = Locate(upper);
    if (!place.found) return;
    TqelSession* session = sessions_[place.index].session.get();
    session->alive_ = false;
    // Holders acquire under the list lock: none can come between the look at the count
    // and the removal.
    std::lock_guard list(list_lock_);
    if (session->ref_count_ >= 1) return;
    freed.push_back(TakeListed(place.index));
  }
  FreeSessions(std::move(freed));
}

void TqelSessionManager::MarkDead(TqelSession* session) {
  std::lock_guard lock(lock_);
  if (session) {
    session->alive_ = false;
    killed_idle_ = true;
  }
}

int32_t TqelSessionManager::CountUserSessions(const std::string& user) {
  std::lock_guard lock(lock_);
  return static_cast<int32_t>(std::count_if(
      sessions_.begin(), sessions_.end(),
      [&](const Entry& entry) { return CompareTextAscii(entry.session->UserName(), user) == 0; }));
}

int32_t TqelSessionManager::CountLoginSessions(const std::string& user) {
  std::lock_guard lock(lock_);
  return static_cast<int32_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const Entry& entry) {
    if (!entry.session->Alive()) return false;
    const TqelSessionIdentity identity = entry.session->Identity();
    return identity.logged_in && CompareTextAscii(identity.user_name, user) == 0;
  }));
}

bool TqelSessionManager::FindLogin(const std::string& ticket, std::string& key,
                                   TqelSessionIdentity& identity) {
  if (ticket.empty()) return false;
  std::lock_guard lock(lock_);
  for (const Entry& entry : sessions_) {
    if (!entry.session->Alive()) continue;
    TqelSessionIdentity found = entry.session->Identity();
    if (found.logged_in && TqelBrokerLogin::SameTicket(ticket, found.ticket)) {
      key = entry.session->Key();
      identity = std::move(found);
      return true;
    }
  }
  return false;
}

void TqelSessionManager::Purge(bool all) {
  SessionList freed;
  {
    std::lock_guard lock(lock_);
    const double now = clock_();
    if (!all && !killed_idle_) {
      // Every new session purges first: the expired sessions are the front of the idle
      // queue (the longest idle first), so a purge costs what it removes, not what the
      // list holds.
      std::lock_guard list(list_lock_);
      std::vector<std::size_t> places;
      for (auto it = idle_.begin(); it != idle_.end() && it->second->IsExpired(now); ++it)
        places.push_back(Locate(AnsiUpperCase(it->second->Key())).index);
      // Freed in list order, taken out from the back.
      std::sort(places.begin(), places.end());
      for (auto place = places.rbegin(); place != places.rend(); ++place)
        freed.push_back(TakeListed(*place));
      std::reverse(freed.begin(), freed.end());
    } else {
      killed_idle_ = false;
      std::lock_guard list(list_lock_);
      SessionList kept;
      kept.reserve(sessions_.size());
      for (Entry& entry : sessions_) {
        if (all || entry.session->IsExpired(now)) {
          Unqueue(*entry.session);
          freed.push_back(std::move(entry));
        } else {
          kept.push_back(std::move(entry));
        }
      }
      sessions_ = std::move(kept);
    }
  }
  FreeSessions(std::move(freed));
}

void TqelSessionManager::FreeSessions(SessionList sessions) {
  for (Entry& entry : sessions) {
    log_(1, "SESSION_END: " + entry.session->Key());
    entry.session.reset();
  }
}

int32_t TqelSessionManager::Count() const {
  std::lock_guard lock(lock_);
  return static_cast<int32_t>(sessions_.size());
}

TqelSession* TqelSessionManager::Items(int32_t index) const {
  std::lock_guard lock(lock_);
  if (index < 0 || index >= static_cast<int32_t>(sessions_.size()))
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  return sessions_[static_cast<std::size_t>(index)].session.get();
}

void TqelSessionManager::CleanerLoop() {
  std::unique_lock lock(cleaner_mutex_);
  while (!cleaner_stop_) {
    lock.unlock();
    try {
      Purge(false);
    } catch (...) {
      // Out of memory while freeing: the next pass tries again; the thread must live on.
    }
    lock.lock();
    cleaner_wake_.wait_for(lock, std::chrono::milliseconds(cleaner_interval_ms_),
                           [this] { return cleaner_stop_; });
  }
}

void TqelSessionManager::StopCleaner() {
  {
    std::lock_guard lock(cleaner_mutex_);
    cleaner_stop_ = true;
  }
  cleaner_wake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

}  // namespace qel
