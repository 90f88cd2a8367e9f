/*
 * Drives activity lists through starting, updating and finishing, and compares what a list stores
 * with what listeners are told. Listeners are registered through free functions rather than on a
 * list, so one hears changes made to a list it was never given. Registering returns an id, which
 * is handed back to stop the calls before the locals captured by the callback go away.
 */
#include "foundation/activity_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qel {
namespace {

struct Event {
  int32_t number;
  bool done;
  std::string name;
  int32_t progress;
  friend bool operator==(const Event&, const Event&) = default;
};

// Records what the process's listeners hear while it lives.
class Recorder {
 public:
  // The callback keeps this, so a recorder has to stay at one address until its destructor removes
  // the listener.
  Recorder() {
    id_ = AddActivityListener([this](int32_t number, const TActivity& activity) {
      events.push_back({number, activity.done, activity.name, activity.progress});
    });
  }
  ~Recorder() { RemoveActivityListener(id_); }

  std::vector<Event> events;

 private:
  int32_t id_;
};

TEST(ActivityList, StartGetAndFinish) {
  TActivityList list;
  Recorder recorder;
  const auto before = std::chrono::system_clock::now();
  const int32_t first = list.Start("calling qelsystem.tasks.list");
  const int32_t second = list.Start("second");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  TActivity activity;
  ASSERT_TRUE(list.GetActivity(first, activity));
  EXPECT_FALSE(activity.done);
  EXPECT_EQ(activity.name, "calling qelsystem.tasks.list");
  EXPECT_EQ(activity.progress, 0);
  EXPECT_GE(activity.start_time, before);
  EXPECT_LE(activity.start_time, std::chrono::system_clock::now());

  list.Finish(first);
  // The second Finish of the same number and the one for 77, which was never started, add no
  // event: two starts and one finish make the three expected below.
  list.Finish(first);
  list.Finish(77);
  EXPECT_FALSE(list.GetActivity(first, activity));
  const std::vector<Event> expected = {{0, false, "calling qelsystem.tasks.list", 0},
                                       {1, false, "second", 0},
                                       {0, true, "calling qelsystem.tasks.list", 0}};
  EXPECT_EQ(recorder.events, expected) << "unknown numbers finish silently";
}

TEST(ActivityList, SetActivityNotifiesEvenWhenTheNumberIsUnknown) {
  TActivityList list;
  const int32_t number = list.Start("download");
  // Made after Start, so the start event is not among those expected.
  Recorder recorder;
  TActivity update;
  list.GetActivity(number, update);
  update.progress = 60;
  list.SetActivity(number, update);
  TActivity stored;
  ASSERT_TRUE(list.GetActivity(number, stored));
  EXPECT_EQ(stored.progress, 60);

  TActivity stranger{false, "stranger", {}, 5};
  // An unknown number is announced to listeners but not stored, as the failing GetActivity shows.
  list.SetActivity(999, stranger);
  EXPECT_FALSE(list.GetActivity(999, stored));
  const std::vector<Event> expected = {{number, false, "download", 60},
                                       {999, false, "stranger", 5}};
  EXPECT_EQ(recorder.events, expected);
}

TEST(ActivityList, NumbersAreListedInTextOrder) {
  TActivityList list;
  for (int i = 0; i <= 10; ++i) list.Start(std::string("a").append(std::to_string(i)));
  // Numbers sort as text, so 10 falls between 1 and 2.
  const std::vector<int32_t> expected = {0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(list.Numbers(), expected);
  TActivity activity;
  ASSERT_TRUE(list.GetActivity(10, activity));
  EXPECT_EQ(activity.name, "a10");
}

TEST(ActivityList, ListenersMayReadTheListAndAreRemoved) {
  TActivityList list;
  std::vector<std::string> seen;
  const int32_t id = AddActivityListener([&](int32_t number, const TActivity&) {
    TActivity stored;
    // Reading the list from inside the callback needs a notification that does not block the list.
    // The second "job" comes from Finish, so the entry must still be readable then; otherwise "-"
    // would be recorded.
    seen.push_back(list.GetActivity(number, stored) ? stored.name : "-");
  });
  list.Finish(list.Start("job"));
  RemoveActivityListener(id);
  list.Start("unheard");
  EXPECT_EQ(seen, (std::vector<std::string>{"job", "job"}));
}

TEST(ActivityList, ThreadsStartAndFinishTogether) {
  TActivityList list;
  // Atomic because callbacks may count from several threads at once.
  std::atomic<int> heard{0};
  const int32_t id = AddActivityListener([&](int32_t, const TActivity&) { ++heard; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 200; ++i) list.Finish(list.Start("call"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  RemoveActivityListener(id);
  EXPECT_TRUE(list.Numbers().empty());
  // Four threads with 200 rounds each, and a start and a finish event per round, give 1600.
  EXPECT_EQ(heard.load(), 4 * 200 * 2);
  // Numbers 0 to 799 were used up; finished ones are not handed out again, even when the list is
  // empty.
  EXPECT_EQ(list.Start("next"), 800);
}

TEST(ActivityList, OneListPerProcess) {
  EXPECT_EQ(&GetActivityList(), &GetActivityList());
}

}  // namespace
}  // namespace qel
