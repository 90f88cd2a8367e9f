/*
 * Keeps one client's conversation: texts read from the creating request's tags, the login's
 * identity and the named values. What can change after construction is either guarded by
 * data_lock_ (user, group, identity, values) or atomic (the hold count, the alive flag, the last
 * release), so IsExpired takes no lock.
 */
#include "server/sessions/session.h"

#include <cmath>

#include "foundation/ansi_case.h"
#include "foundation/delimited_text.h"

namespace qel {
namespace {

constexpr double kMillisecondsPerDay = 86400000.0;
constexpr long long kIdleMilliseconds = 5 * 60 * 1000;

}  // namespace

TqelSession::TqelSession(std::string key, IqelTagBag* tags, bool administrative, double now)
    : key_(std::move(key)), created_(now), administrative_(administrative) {
  workstation_id_ = ReadTag(tags, "client_wsid");
  user_name_ = ReadTag(tags, "client_username");
  user_group_ = ReadTag(tags, "client_usergroup");
  client_address_ = ReadTag(tags, "client_ipaddress");
  workstation_type_ = ReadTag(tags, "client_wstype");
  app_name_ = ReadTag(tags, "client_appname");
  modules_ = SplitCommaText(ReadTag(tags, "client_modules"));
}

std::string TqelSession::UserName() const {
  std::lock_guard lock(data_lock_);
  return user_name_;
}

std::string TqelSession::UserGroup() const {
  std::lock_guard lock(data_lock_);
  return user_group_;
}

bool TqelSession::Anonymous() const {
  std::lock_guard lock(data_lock_);
  return user_name_.empty();
}

TqelSessionIdentity TqelSession::Identity() const {
  std::lock_guard lock(data_lock_);
  return identity_;
}

void TqelSession::SetIdentity(TqelSessionIdentity identity) {
  std::lock_guard lock(data_lock_);
  identity_ = std::move(identity);
  // Copied from identity_, since the parameter has been moved from.
  user_name_ = identity_.user_name;
  user_group_ = identity_.group;
}

// Fills only what is still empty, so a user or group set by a login is not replaced by a later
// request's tags.
void TqelSession::CompleteUser(IqelTagBag* tags) {
  std::lock_guard lock(data_lock_);
  if (user_name_.empty()) user_name_ = ReadTag(tags, "client_username");
  if (user_group_.empty()) user_group_ = ReadTag(tags, "client_usergroup");
}

// Idle time is compared in whole milliseconds, so that a span of exactly five minutes
// never counts as more through the rounding of day fractions.
bool TqelSession::IsExpired(double now) const {
  // The hold count comes first: an ended session that a request still holds is not expired, and
  // becomes so once nobody holds it.
  if (ref_count_ >= 1) return false;
  if (!alive_) return true;
  // At 300000 ms the session still lives, at 300001 it is expired. Before the first release
  // last_release_ is 0, so an unheld session then counts as idle since day zero.
  return std::llround((now - last_release_) * kMillisecondsPerDay) > kIdleMilliseconds;
}

ComPtr<IUnknown> TqelSession::GetData(const std::string& name) const {
  std::lock_guard lock(data_lock_);
  const auto found = data_.find(AnsiUpperCase(name));
  // The returned pointer holds its own reference, so the value outlives a later SetData on the
  // same name.
  return found == data_.end() ? ComPtr<IUnknown>() : found->second;
}

void TqelSession::SetData(const std::string& name, IUnknown* value) {
  ComPtr<IUnknown> old;  // released after the lock, in case its owner calls back
  // Declared after old and therefore destroyed before it: the mutex is free when the old value's
  // last reference may go.
  std::lock_guard lock(data_lock_);
  ComPtr<IUnknown>& slot = data_[AnsiUpperCase(name)];
  old = std::move(slot);
  slot = ComPtr<IUnknown>(value);
}

}  // namespace qel
