// The scheduler of the master: jobs described in "scheduler.ini" and every
// "scheduler!*.ini" of the program's folder run at fixed intervals. A coordinator thread
// decides every cycle (30 s) which jobs are due and queues them as rows of the data
// source's table qelsys_queue (named "SCHEDULER_" and the job's name); processor threads
// take queued rows one at a time and run the job's method through a server command of
// their own, as the user "SCHEDULLER". Queue jobs process a work queue of the application
// (queue_jobs.h).
//
// Brokers that share a database share the queue: the database's named lock
// "SCHEDULER_QUEUE", the job's last run kept in the data source's key-value store
// (namespace "SCHEDULER") and the queue rows keep a job to one run per interval among
// them. A row that a broker took and stopped renewing (its heartbeat, date_processing, is
// older than the abandon time, 5 minutes) is taken again; jobs of one non-empty group
// never run at the same time.
//
// The scheduler's lock guards only its in-memory lists (jobs, running row ids); database
// work runs outside it. The last run goes back into the job's file as "lastrun", written
// whole through a new file renamed over the old one. Times are the broker's clock; the
// queue statements bind them as values, so the same text serves every dialect.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/variant.h"

namespace qel {

class TqelRecordset;
class TqelServer;
class TqelServerCommand;

struct TqelScheduleItem {
  std::string name;         // the ini section
  std::string transaction;  // the method to run
  std::string group;
  std::string queue_name;  // upper case; empty for a plain job
  std::string file_name;   // the ini file the job came from
  double start_time = 0;   // time of day (fraction of a day); 0: no limit
  double end_time = 0;
  double last_run = 0;  // date-time, from the file
  double interval = 0;  // minutes
  std::vector<std::pair<std::string, std::string>> params;
  int32_t queue_count = 10;
  bool enabled = true;
  int32_t queue_id = 0;  // the row being processed
};

// Lengths of the scheduler's times, in milliseconds. The defaults are the real ones; the
// environment (QEL_SCHEDULER_CYCLE_MS, QEL_SCHEDULER_MINUTE_MS, QEL_SCHEDULER_ABANDON_MS,
// QEL_SCHEDULER_IDLE_MS) shortens them for tests, so that they need not wait for minutes.
struct TqelSchedulerTiming {
  int64_t cycle_ms = 30000;    // between coordinator cycles
  int64_t minute_ms = 60000;   // one minute of a job's interval
  int64_t abandon_ms = 300000; // a row without heartbeat this long is taken again
  int64_t idle_ms = 5000;      // a processor's wait when nothing is queued
  static TqelSchedulerTiming FromEnvironment();
};

class TqelServerScheduller {
 public:
  // The data source of the queue unless "scheduler_data_source" in qelserver.ini names one.
  static constexpr const char* kDefaultDataSource = "CASTELWYN";

  // Logs "WORKER_COUNT:" and the count in "SCHEDULER". The folder holds the job files.
  TqelServerScheduller(TqelServer* server, int32_t processors, std::string folder,
                       std::string data_source,
                       TqelSchedulerTiming timing = TqelSchedulerTiming::FromEnvironment());
  // Stops.
  ~TqelServerScheduller();
  TqelServerScheduller(const TqelServerScheduller&) = delete;
  TqelServerScheduller& operator=(const TqelServerScheduller&) = delete;

  // The first coordinator cycle runs at once and starts the processors.
  void Start();
  // Lets running jobs end, then stops every thread. Idempotent.
  void Stop();

  // The jobs of the folder's files, "scheduler.ini" first and then each
  // "scheduler!*.ini" in name order (keys of a later file win, except lastrun of a
  // section already known). Sections without a method are logged and dropped.
  static std::vector<TqelScheduleItem> LoadSchedules(const std::string& folder);
  // Whether the job may run at the time of day now (its window) and its interval has
  // passed since the last run.
  static bool InWindow(const TqelScheduleItem& job, double now);
  static bool IntervalPassed(const TqelScheduleItem& job, double now, double last_run,
                             int64_t minute_ms);
  // Writes "lastrun" into the job's section of its file (a new file renamed over it).
  static void WriteLastRun(const TqelScheduleItem& job, double last_run);

  static std::string QueueRowName(const std::string& job_name);

 private:
  void Coordinate();
  void RunCycle();
  bool PickQueueEntry(TqelScheduleItem& job);
  void FinishQueueEntry(int32_t id);
  void Process();
  void RunJob(TqelServerCommand& command, const TqelScheduleItem& job);

  TqelServer* server_;
  int32_t processor_count_;
  std::string folder_;
  std::string data_source_;
  TqelSchedulerTiming timing_;

  std::mutex lock_;  // jobs_, running_ids_, stopping_
  std::condition_variable wake_;
  std::vector<TqelScheduleItem> jobs_;
  std::set<int32_t> running_ids_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread coordinator_;
  std::vector<std::thread> processors_;
};

// Runs the method ("alias:" may lead) through the command with the named parameter values
// (a row of nulls without any), in the context given.
std::unique_ptr<TqelRecordset> RunScheduledMethod(
    TqelServerCommand& command, const std::string& name,
    const std::vector<std::pair<std::string, Variant>>& values, const std::string& context);

// The scheduler's data source: "scheduler_data_source" of the folder's qelserver.ini.
std::string SchedulerDataSource(const std::string& folder);

}  // namespace qel
