/*
 * Writes small ini files into a temporary folder and checks how TqelServerScheduller turns them
 * into jobs, when a job may run, and how its last run is stored. LoadSchedules builds the items
 * from the folder, one per named section, and each item remembers the file it came from.
 * WriteLastRun uses that item to update the file, and a second load must give the same time back.
 * The window and interval checks need no files: they work on a hand-filled item and times passed
 * in as day numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/temp_folder.h"
#include "recordset/date_time.h"
#include "server/scheduler/scheduler.h"

namespace qel {
namespace {

class SchedulerJobsTest : public ::testing::Test {
 protected:
  // Joins the name straight onto the folder path without adding a separator, the same way the
  // tests build the expected file_name.
  void Write(const std::string& name, const std::string& text) {
    testing::WriteFile(folder_.Path() + name, text);
  }
  testing::TempFolder folder_;
};

TEST_F(SchedulerJobsTest, JobsTakeTheirKeysAndDefaults) {
  // The blanks around the transaction value must be trimmed. The param. prefix is matched in
  // either case, while the rest of the key keeps its spelling, so PARAM.Mode becomes Mode.
  Write("scheduler.ini",
        "[nightly]\ntransaction= sales.orders.close \nstime=08:00\netime=18:30\ninterval=10\n"
        "group=books\nparam.DAYS=3\nPARAM.Mode=fast\n"
        "[feeds]\ntransaction=sales.feeds.run\nqueuename=mail\nqueuecount=4\nenabled=0\n");
  const std::vector<TqelScheduleItem> jobs = TqelServerScheduller::LoadSchedules(folder_.Path());
  ASSERT_EQ(jobs.size(), 2u);
  const TqelScheduleItem& nightly = jobs[0];
  EXPECT_EQ(nightly.name, "nightly");
  EXPECT_EQ(nightly.transaction, "sales.orders.close");
  // Times of day are stored as fractions of a day: 08:00 is 8 / 24 and 18:30 is 18.5 / 24.
  EXPECT_DOUBLE_EQ(nightly.start_time, 8.0 / 24);
  EXPECT_DOUBLE_EQ(nightly.end_time, 18.5 / 24);
  EXPECT_DOUBLE_EQ(nightly.interval, 10);
  EXPECT_EQ(nightly.group, "books");
  EXPECT_EQ(nightly.queue_name, "");
  // The section sets neither queuecount nor enabled, so this value and the true below are
  // defaults.
  EXPECT_EQ(nightly.queue_count, 10);
  EXPECT_TRUE(nightly.enabled);
  EXPECT_EQ(nightly.params,
            (std::vector<std::pair<std::string, std::string>>{{"DAYS", "3"}, {"Mode", "fast"}}));
  EXPECT_EQ(nightly.file_name, folder_.Path() + "scheduler.ini");
  const TqelScheduleItem& feeds = jobs[1];
  // The queue name is upper-cased on loading, unlike the group, which stays as written.
  EXPECT_EQ(feeds.queue_name, "MAIL");
  EXPECT_EQ(feeds.queue_count, 4);
  EXPECT_FALSE(feeds.enabled);
}

TEST_F(SchedulerJobsTest, ASectionWithoutMethodIsDropped) {
  // A transaction made only of blanks counts as missing, so the interval alone does not keep the
  // section.
  Write("scheduler.ini", "[empty]\ninterval=5\ntransaction=  \n[ok]\ntransaction=a.b.c\n");
  const auto jobs = TqelServerScheduller::LoadSchedules(folder_.Path());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "ok");
}

// A later file's keys win, except the last run of a section an earlier file has; a new
// section names its own file.
TEST_F(SchedulerJobsTest, LaterFilesMergeInNameOrder) {
  Write("scheduler.ini", "[shared]\ntransaction=a.b.first\ninterval=5\nlastrun=2026-01-02 03:04:05\n");
  Write("scheduler!b.ini", "[shared]\ntransaction=a.b.second\nlastrun=2026-06-01 00:00:00\n");
  Write("scheduler!a.ini", "[shared]\ninterval=7\n[extra]\ntransaction=x.y.z\n");
  const auto jobs = TqelServerScheduller::LoadSchedules(folder_.Path());
  ASSERT_EQ(jobs.size(), 2u);
  // The merged job takes its transaction from scheduler!b.ini and its interval from
  // scheduler!a.ini. Its last run stays at January 2 although scheduler!b.ini holds a later one,
  // and it still belongs to scheduler.ini, where the section first appeared.
  EXPECT_EQ(jobs[0].transaction, "a.b.second");
  EXPECT_DOUBLE_EQ(jobs[0].interval, 7);
  EXPECT_DOUBLE_EQ(jobs[0].last_run, EncodeDate(2026, 1, 2) + EncodeTime(3, 4, 5, 0));
  EXPECT_EQ(jobs[0].file_name, folder_.Path() + "scheduler.ini");
  EXPECT_EQ(jobs[1].file_name, folder_.Path() + "scheduler!a.ini");
}

TEST_F(SchedulerJobsTest, TheWindowAndTheIntervalDecide) {
  TqelScheduleItem job;
  job.transaction = "a.b.c";
  job.start_time = 8.0 / 24;
  job.end_time = 18.0 / 24;
  job.interval = 10;
  const double day = EncodeDate(2026, 3, 4);
  struct Case {
    double hour;
    bool in_window;
  };
  // The samples near the edges lie 0.01 hour, or 36 seconds, to either side of 8:00 and 18:00. The
  // exact bounds are left out, so this test does not fix whether they belong to the window.
  for (const Case c : {Case{7.5, false}, Case{7.99, false}, Case{8.01, true}, Case{12.0, true},
                       Case{17.99, true}, Case{18.01, false}, Case{18.5, false}}) {
    EXPECT_EQ(TqelServerScheduller::InWindow(job, day + c.hour / 24), c.in_window) << c.hour;
  }
  const double now = day + 12.0 / 24;
  const double minute = 1.0 / 1440;
  // The interval is in minutes: with 10 set, a run 9 minutes ago is too recent and one 10 minutes
  // ago is due. A last run of 0 also counts as due.
  EXPECT_FALSE(TqelServerScheduller::IntervalPassed(job, now, now - 9 * minute, 60000));
  EXPECT_TRUE(TqelServerScheduller::IntervalPassed(job, now, now - 10 * minute, 60000));
  EXPECT_TRUE(TqelServerScheduller::IntervalPassed(job, now, 0, 60000));
  // Noon lies inside the window, so only the cleared flag can make this false.
  job.enabled = false;
  EXPECT_FALSE(TqelServerScheduller::InWindow(job, now));
}

// The last run goes into the job's own file, whole, and the other keys stay.
TEST_F(SchedulerJobsTest, TheLastRunIsWrittenIntoTheJobsFile) {
  Write("scheduler!x.ini", "[job]\ntransaction=a.b.c\ninterval=3\n");
  const auto jobs = TqelServerScheduller::LoadSchedules(folder_.Path());
  ASSERT_EQ(jobs.size(), 1u);
  const double when = EncodeDate(2026, 12, 13) + EncodeTime(22, 0, 1, 0);
  TqelServerScheduller::WriteLastRun(jobs[0], when);
  const platform::IniFile file(folder_.Path() + "scheduler!x.ini");
  // The time is written with milliseconds, although loading also accepts a value without them, as
  // the merge test shows.
  EXPECT_EQ(file.ReadString("job", "lastrun", ""), "2026-12-13 22:00:01.000");
  EXPECT_EQ(file.ReadString("job", "interval", ""), "3");
  EXPECT_DOUBLE_EQ(TqelServerScheduller::LoadSchedules(folder_.Path())[0].last_run, when);
}

}  // namespace
}  // namespace qel
