#include "server/sessions/login_hold.h"

#include <utility>

#include "server/sessions/session_manager.h"

namespace qel {

TqelLoginHold::~TqelLoginHold() {
  std::lock_guard guard(lock_);
  try {
    Drop();
  } catch (...) {
    // A release below zero is the manager's fault to report, not the ending connection's.
  }
}

void TqelLoginHold::Keep(TqelSessionManager& manager, TqelSession* session) {
  std::lock_guard guard(lock_);
  if (session == session_) return;
  manager.HoldSession(session);
  Drop();
  manager_ = &manager;
  session_ = session;
}

void TqelLoginHold::DropEnded() {
  std::lock_guard guard(lock_);
  if (session_ != nullptr && !session_->Alive()) Drop();
}

void TqelLoginHold::Drop() {
  TqelSession* session = std::exchange(session_, nullptr);
  if (session != nullptr) manager_->ReleaseSession(session);
}

}  // namespace qel
