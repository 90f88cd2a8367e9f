// The session of a binary connection's latest login, held for as long as the connection
// stays open. A logged-in client is idle between its calls, and the bounds of the session
// list give the place of an idle session to a new one: without a holder, a stranger's new
// session (a flood of them from the client's own address, loopback's callers all sharing
// one) could take the session and its login while the client is still connected, and its
// next call would be refused as not logged in. Held, the session is busy for the bounds
// and for the idle time-out alike, as while a call runs on it.
//
// A connection holds one session at a time: a later login on another session lets the
// earlier one go, and a session that was ended meanwhile (a logout, an administrator's
// kill) is let go at the connection's next call, which then gets a session of its own
// again. The hold is let go when the connection ends.
#pragma once

#include <mutex>

namespace qel {

class TqelSession;
class TqelSessionManager;

class TqelLoginHold {
 public:
  TqelLoginHold() = default;
  ~TqelLoginHold();
  TqelLoginHold(const TqelLoginHold&) = delete;
  TqelLoginHold& operator=(const TqelLoginHold&) = delete;

  // Holds the session a login was just kept on (the caller holds it too), letting go of
  // any other.
  void Keep(TqelSessionManager& manager, TqelSession* session);
  // Lets go of the held session when it is no longer alive.
  void DropEnded();

 private:
  void Drop();  // under lock_

  std::mutex lock_;
  TqelSessionManager* manager_ = nullptr;
  TqelSession* session_ = nullptr;
};

}  // namespace qel
