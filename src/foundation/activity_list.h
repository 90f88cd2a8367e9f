// The activity list: numbered descriptions of the calls in progress in this process,
// with their start time and progress, and the listeners told of every change (a
// progress window, a status line). Numbers are kept as decimal text keys in text
// order, so activity 10 is listed before activity 2; lookups are by exact number.
//
// Listeners are called on the thread that changed the activity, while the list's lock
// and the listener lock are held (in that order); both locks are re-entrant, so a
// listener may read the list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qel {

struct TActivity {
  bool done = false;
  std::string name;
  std::chrono::system_clock::time_point start_time;
  int32_t progress = 0;  // percent
};

using ActivityListener = std::function<void(int32_t number, const TActivity& activity)>;

class TActivityList {
 public:
  // A new activity (not done, progress 0, started now); answers its number.
  int32_t Start(const std::string& name);
  // Marks it done, tells the listeners and removes it; unknown numbers are ignored.
  void Finish(int32_t number);
  // Copies the record over the stored one when found; the listeners hear of the given
  // record either way.
  void SetActivity(int32_t number, const TActivity& activity);
  // False when the number is unknown.
  bool GetActivity(int32_t number, TActivity& activity) const;
  // The numbers in list order.
  std::vector<int32_t> Numbers() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::map<std::string, TActivity> activities_;
  int32_t next_ = 0;
};

// The process's list.
TActivityList& GetActivityList();

// Listeners of every activity list of the process. The id removes the listener again.
int32_t AddActivityListener(ActivityListener listener);
void RemoveActivityListener(int32_t id);

}  // namespace qel
