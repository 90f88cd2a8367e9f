/*
 * Keeps a map of numbered activities and passes each change to one set of listeners shared by
 * every list in the process. Start, Finish and SetActivity change the map under the list's mutex
 * and call Notify before releasing it, so no other thread can alter the list between a change and
 * its notice. Notify then takes the listeners' own lock, which also guards adding and removing
 * them.
 */
#include "foundation/activity_list.h"

#include <limits>
#include <utility>

namespace qel {

namespace {

struct Listeners {
  std::recursive_mutex mutex;
  std::vector<std::pair<int32_t, ActivityListener>> entries;
  int32_t next_id = 0;
};

Listeners& AllListeners() {
  // Built on first use, so a listener can be added even while other static objects are still being
  // set up.
  static Listeners listeners;
  return listeners;
}

void Notify(int32_t number, const TActivity& activity) {
  Listeners& listeners = AllListeners();
  std::lock_guard lock(listeners.mutex);
  // By index and through a copy: a listener may add or remove listeners while it runs.
  for (std::size_t i = 0; i < listeners.entries.size(); ++i) {
    const ActivityListener listener = listeners.entries[i].second;
    listener(number, activity);
  }
}

std::string Key(int32_t number) {
  return std::to_string(number);
}

}  // namespace

int32_t TActivityList::Start(const std::string& name) {
  std::lock_guard lock(mutex_);
  const int32_t number = next_;
  // After 2147483647 the count restarts at 0: signed overflow is avoided and numbers are never
  // negative.
  next_ = next_ == std::numeric_limits<int32_t>::max() ? 0 : next_ + 1;
  TActivity& activity = activities_[Key(number)];
  activity = TActivity{false, name, std::chrono::system_clock::now(), 0};
  Notify(number, activity);
  return number;
}

void TActivityList::Finish(int32_t number) {
  std::lock_guard lock(mutex_);
  const auto it = activities_.find(Key(number));
  if (it == activities_.end()) return;
  // Set before Notify so that listeners see a finished record; the erase comes last because they
  // are handed a reference to the stored one.
  it->second.done = true;
  Notify(number, it->second);
  activities_.erase(it);
}

void TActivityList::SetActivity(int32_t number, const TActivity& activity) {
  std::lock_guard lock(mutex_);
  if (const auto it = activities_.find(Key(number)); it != activities_.end()) {
    it->second = activity;
  }
  Notify(number, activity);
}

bool TActivityList::GetActivity(int32_t number, TActivity& activity) const {
  std::lock_guard lock(mutex_);
  const auto it = activities_.find(Key(number));
  if (it == activities_.end()) return false;
  activity = it->second;
  return true;
}

std::vector<int32_t> TActivityList::Numbers() const {
  std::lock_guard lock(mutex_);
  std::vector<int32_t> numbers;
  // Only Start adds keys, and Key writes them from an int32_t, so stoi cannot fail here.
  for (const auto& entry : activities_) numbers.push_back(std::stoi(entry.first));
  return numbers;
}

TActivityList& GetActivityList() {
  static TActivityList list;
  return list;
}

int32_t AddActivityListener(ActivityListener listener) {
  Listeners& listeners = AllListeners();
  std::lock_guard lock(listeners.mutex);
  const int32_t id = ++listeners.next_id;
  listeners.entries.emplace_back(id, std::move(listener));
  return id;
}

void RemoveActivityListener(int32_t id) {
  Listeners& listeners = AllListeners();
  std::lock_guard lock(listeners.mutex);
  std::erase_if(listeners.entries, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace qel
