// The scheduler's coordinator and processors.
#include "server/scheduler/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/log_files.h"
#include "foundation/trimmed.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/server_objects.h"
#include "recordset/tag_bag.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "server/seams/data_pool_services.h"
#include "server/scheduler/queue_jobs.h"
#include "server/pipeline/request_tags.h"
#include "server/server.h"
#include "server/pipeline/server_command.h"
#include "server/server_errors.h"
#include "server/unfailing.h"

namespace qel {
namespace {

// Turns ini sections into queue rows and queue rows into method calls. Start launches the
// coordinator thread, whose first cycle creates the processor threads; each later cycle reloads
// the jobs, renews the heartbeats of running rows and inserts a row for each job that is due. A
// processor claims a row, runs its job and deletes the row, which lets the job be queued again.
// Threads share jobs_, running_ids_ and stopping_ under lock_, while brokers meet through
// QueueTransaction. A transaction is never opened with lock_ held, because PickQueueEntry takes
// lock_ inside one.
constexpr char kSchedulerLog[] = "SCHEDULER";
constexpr char kScheduleLog[] = "SCHEDULE";
constexpr char kQueueLock[] = "SCHEDULER_QUEUE";
constexpr char kLastRunNamespace[] = "SCHEDULER";

// The whole text must be a positive decimal number, otherwise the fallback stands: "500" gives
// 500, while "30s", "0" and "-5" give the fallback.
int64_t EnvironmentMs(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != nullptr && *end == 0 && value > 0 ? value : fallback;
}

// "hh:mm[:ss]" or a fraction of a day.
double TimeOfDayOf(const std::string& text) {
  // Zero doubles as "no limit" in InWindow, so an empty or unreadable time leaves that side of the
  // window open.
  if (text.empty()) return 0;
  int hour = 0, minute = 0, second = 0;
  if (text.find(':') != std::string::npos) {
    // Hour and minute are required and seconds stay 0 when absent: "08:30" gives (8 * 3600 + 30 *
    // 60) / 86400, about 0.354.
    if (std::sscanf(text.c_str(), "%d:%d:%d", &hour, &minute, &second) < 2) return 0;
    return (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  }
  return std::strtod(text.c_str(), nullptr);
}

// "yyyy-mm-dd hh:nn:ss[.zzz]" as the scheduler writes it, or a day count.
double DateTimeOf(const std::string& text) {
  if (text.empty()) return 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  // Three matched fields suffice, so a date alone means midnight. A day count such as "45000.5"
  // matches just the first field and falls through to strtod below.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute,
                  &second, &millisecond) >= 3) {
    TDateTime date = 0;
    // A date outside the calendar counts as no last run, which makes the job look long overdue.
    if (!TryEncodeDate(year, month, day, date)) return 0;
    // An invalid time of day costs the time part alone; the date is still used.
    try {
      return date + EncodeTime(hour, minute, second, millisecond);
    } catch (const std::exception&) {
      return date;
    }
  }
  return std::strtod(text.c_str(), nullptr);
}

// Writes the form that DateTimeOf reads back. The milliseconds are padded to three digits because
// the reader takes them as a whole number: ".007" is read as 7.
std::string DateTimeText(double value) {
  const TDateParts parts = DecodeDateTime(value);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.year, parts.month,
                parts.day, parts.hour, parts.minute, parts.second, parts.millisecond);
  return text;
}

// One transaction on the queue's data source under the named lock "SCHEDULER_QUEUE",
// rolled back unless committed.
class QueueTransaction {
 public:
  // The transaction is started before the lock is requested, and open_ is set as soon as there is
  // something to roll back. Callers run their statements after the constructor has returned, hence
  // after LockAndKeep.
  explicit QueueTransaction(const std::string& alias) {
    pool_ = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
    pool_->SetDefaultAlias(alias.c_str());
    pool_->StartTransaction();
    open_ = true;
    ComPtr<IUnknown> lock_object;
    pool_->Mutex(kQueueLock, lock_object.Receive());
    const ComPtr<IqelNamedLock> lock = QueryAs<IqelNamedLock>(lock_object.Get(), IID_IqelNamedLock);
    if (!lock) throw EqelServerError("The data pool gave no named lock");
    lock->LockAndKeep();
  }
  ~QueueTransaction() {
    // After a successful Commit there is nothing left to undo. Otherwise an early return or an
    // exception in the caller ends here, and errors of the rollback are swallowed because an
    // exception leaving a destructor would end the process.
    if (!open_) return;
    try {
      pool_->ReleaseAllData();
      pool_->Rollback();
    } catch (...) {
    }
  }
  QueueTransaction(const QueueTransaction&) = delete;
  QueueTransaction& operator=(const QueueTransaction&) = delete;

  // Parameters are bound by name without the colon, before the text is executed. One binding
  // serves each occurrence of its placeholder, as with :abandoned in PickQueueEntry.
  ComPtr<IqelCommand> Run(const char* text,
                          std::initializer_list<std::pair<const char*, VarData>> params) {
    ComPtr<IqelData> data;
    pool_->CreateData("", data.Receive());
    ComPtr<IqelCommand> command = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
    if (!command) throw EqelServerError("The data pool gave no command");
    for (const auto& [name, value] : params) command->SetParam(name, value.In());
    command->Execute(text);
    return command;
  }

  ComPtr<IqelKeyValueStore> KeyValue() {
    ComPtr<IUnknown> store;
    pool_->KeyValue("", store.Receive());
    ComPtr<IqelKeyValueStore> values = QueryAs<IqelKeyValueStore>(store.Get(), IID_IqelKeyValueStore);
    if (!values) throw EqelServerError("The data pool gave no key-value store");
    return values;
  }

  void Commit() {
    pool_->ReleaseAllData();
    pool_->Commit();
    // Cleared last, so that a commit that throws still leaves the rollback to the destructor.
    open_ = false;
  }

 private:
  ComPtr<IqelDataPool> pool_;
  bool open_ = false;
};

// Accepts the column as text or as a number, so callers need not care which of the two the data
// source delivers for a key.
int32_t IntegerField(IqelCommand& command, const char* name) {
  VarData value;
  command.GetFieldValueByName(name, value.Out());
  return static_cast<int32_t>(value.IsText() ? std::atoi(value.AsString().c_str()) : value.AsInt64());
}

std::string TextField(IqelCommand& command, const char* name) {
  VarData value;
  command.GetFieldValueByName(name, value.Out());
  return value.IsText() ? value.AsString() : std::to_string(value.AsInt64());
}

}  // namespace

// Each field's default is passed as its own fallback, so a variable that is unset or unusable
// changes nothing.
TqelSchedulerTiming TqelSchedulerTiming::FromEnvironment() {
  TqelSchedulerTiming timing;
  timing.cycle_ms = EnvironmentMs("QEL_SCHEDULER_CYCLE_MS", timing.cycle_ms);
  timing.minute_ms = EnvironmentMs("QEL_SCHEDULER_MINUTE_MS", timing.minute_ms);
  timing.abandon_ms = EnvironmentMs("QEL_SCHEDULER_ABANDON_MS", timing.abandon_ms);
  timing.idle_ms = EnvironmentMs("QEL_SCHEDULER_IDLE_MS", timing.idle_ms);
  return timing;
}

// The file name is appended directly, so the folder must end with a path separator. The same holds
// for the folder given to LoadSchedules.
std::string SchedulerDataSource(const std::string& folder) {
  const platform::IniFile settings(folder + "qelserver.ini");
  return settings.ReadString("SERVER", "scheduler_data_source",
                             TqelServerScheduller::kDefaultDataSource);
}

// Upper case makes the row name independent of how the ini file spells the section: "Nightly" and
// "NIGHTLY" both give "SCHEDULER_NIGHTLY". The prefix must stay in step with the LIKE patterns in
// PickQueueEntry.
std::string TqelServerScheduller::QueueRowName(const std::string& job_name) {
  return "SCHEDULER_" + AnsiUpperCase(job_name);
}

// A processor count below 1 is raised to 1, so queued rows always have a thread to take them.
TqelServerScheduller::TqelServerScheduller(TqelServer* server, int32_t processors,
                                           std::string folder, std::string data_source,
                                           TqelSchedulerTiming timing)
    : server_(server),
      processor_count_(std::max(processors, 1)),
      folder_(std::move(folder)),
      data_source_(std::move(data_source)),
      timing_(timing) {
  WriteLog(0, "WORKER_COUNT:" + std::to_string(processor_count_), kSchedulerLog);
}

TqelServerScheduller::~TqelServerScheduller() { Stop(); }

void TqelServerScheduller::Start() {
  std::lock_guard guard(lock_);
  // started_ is never reset, so a second Start does nothing, even after Stop.
  if (started_) return;
  started_ = true;
  coordinator_ = std::thread([this] { Coordinate(); });
}

void TqelServerScheduller::Stop() {
  {
    // The flag is set under the lock so that no thread can check it, find it false and then miss
    // the notification. The lock is released before the joins, since the threads need it to
    // finish.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The coordinator goes first because RunCycle is what adds to processors_; once it has ended,
  // the vector can be walked without the lock.
  if (coordinator_.joinable()) coordinator_.join();
  // Each processor ends once its job has.
  for (std::thread& processor : processors_) {
    if (processor.joinable()) processor.join();
  }
  processors_.clear();
  std::lock_guard guard(lock_);
  jobs_.clear();
}

// Works in two passes: the files are first merged into sections of raw text values, then each
// section is converted to a job. A later file can thus override a single key, for example
// interval, and leave the section's other keys as they were.
std::vector<TqelScheduleItem> TqelServerScheduller::LoadSchedules(const std::string& folder) {
  namespace fs = std::filesystem;
  // The merged sections, each with its keys in file order and the file it came from.
  struct Section {
    std::string name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::vector<Section> merged;
  auto merge = [&](const std::string& path) {
    const platform::IniFile file(path);
    for (const std::string& section : file.ReadSections()) {
      auto found = std::find_if(merged.begin(), merged.end(), [&](const Section& s) {
        return AnsiSameText(s.name, section);
      });
      // Remembered before the section is added, because it must tell whether an earlier file
      // already had it.
      const bool known = found != merged.end();
      if (!known) {
        merged.push_back({section, path, {}});
        // push_back may move the vector's elements, so the iterator is taken anew.
        found = merged.end() - 1;
      }
      for (const auto& [key, value] : file.ReadSectionValues(section)) {
        // The section keeps the path of the file that introduced it, and WriteLastRun writes
        // there. A lastrun in a later file must therefore not replace the one kept in the first.
        if (known && AnsiSameText(key, "lastrun")) continue;
        auto existing = std::find_if(found->values.begin(), found->values.end(),
                                     [&](const auto& kv) { return AnsiSameText(kv.first, key); });
        if (existing != found->values.end()) {
          existing->second = value;
        } else {
          found->values.emplace_back(key, value);
        }
      }
    }
  };
  merge(folder + "scheduler.ini");
  std::vector<std::string> extra;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // "scheduler!" and ".ini" take 14 characters together, so a longer name has at least one
    // character between them.
    if (name.size() > 14 && AnsiSameText(name.substr(0, 10), "scheduler!") &&
        AnsiSameText(name.substr(name.size() - 4), ".ini") && entry.is_regular_file(error))
      extra.push_back(name);
  }
  // Directory order is unspecified; sorting makes it predictable which file wins when two set the
  // same key.
  std::sort(extra.begin(), extra.end());
  for (const std::string& name : extra) merge(folder + name);

  std::vector<TqelScheduleItem> jobs;
  for (const Section& section : merged) {
    TqelScheduleItem job;
    job.name = section.name;
    job.file_name = section.file;
    for (const auto& [key, value] : section.values) {
      // Keys are matched without regard to case and unknown ones are ignored. A queuecount that is
      // not a number becomes 10, and enabled is switched off by "0" or "false" alone. "param.CODE"
      // becomes a parameter named CODE.
      if (AnsiSameText(key, "transaction")) job.transaction = Trimmed(value);
      else if (AnsiSameText(key, "stime")) job.start_time = TimeOfDayOf(value);
      else if (AnsiSameText(key, "etime")) job.end_time = TimeOfDayOf(value);
      else if (AnsiSameText(key, "interval")) job.interval = std::strtod(value.c_str(), nullptr);
      else if (AnsiSameText(key, "lastrun")) job.last_run = DateTimeOf(value);
      else if (AnsiSameText(key, "group")) job.group = value;
      else if (AnsiSameText(key, "queuename")) job.queue_name = AnsiUpperCase(value);
      else if (AnsiSameText(key, "queuecount"))
        job.queue_count = platform::IniFile::ParseInteger(value).value_or(10);
      else if (AnsiSameText(key, "enabled"))
        job.enabled = !(AnsiSameText(value, "0") || AnsiSameText(value, "false"));
      else if (key.size() > 6 && AnsiSameText(key.substr(0, 6), "param."))
        job.params.emplace_back(key.substr(6), value);
    }
    if (job.transaction.empty()) {
      WriteLog(0, "SCHEDULE_TASK_ERROR: invalid transaction name in " + job.name, kScheduleLog);
      continue;
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

bool TqelServerScheduller::InWindow(const TqelScheduleItem& job, double now) {
  if (!job.enabled) return false;
  // The fraction of a date-time is its time of day. Both limits are exclusive: with 08:00 to
  // 17:00, noon (0.5) lies between 0.333 and 0.708, but 08:00:00 exactly is still outside.
  const double time_of_day = now - std::floor(now);
  if (job.start_time != 0 && !(time_of_day > job.start_time)) return false;
  if (job.end_time != 0 && !(time_of_day < job.end_time)) return false;
  return true;
}

// An interval of 5 with the default minute of 60000 ms needs 300000 ms. A last run of 0 lies so
// far back that any ordinary interval has passed.
bool TqelServerScheduller::IntervalPassed(const TqelScheduleItem& job, double now,
                                          double last_run, int64_t minute_ms) {
  const double elapsed_ms = (now - last_run) * kMSecsPerDay;
  return elapsed_ms >= job.interval * static_cast<double>(minute_ms);
}

void TqelServerScheduller::WriteLastRun(const TqelScheduleItem& job, double last_run) {
  platform::IniFile file(job.file_name);
  file.WriteString(job.name, "lastrun", DateTimeText(last_run));
  file.UpdateFile();  // a new file renamed over the old one
}

void TqelServerScheduller::Coordinate() {
  for (;;) {
    // Errors are caught inside the loop, so a failed cycle is logged and the next one tries again.
    // An exception that left the thread function would end the process.
    try {
      RunCycle();
    } catch (const std::exception& e) {
      WriteLog(1, std::string("SERVER_SCHEDULLER_CRITICAL_ERROR:") + e.what(), kSchedulerLog);
    } catch (...) {
      WriteLog(1, "SERVER_SCHEDULLER_CRITICAL_ERROR:unknown error", kSchedulerLog);
    }
    // Every cycle ends idle workers, with jobs or without and whatever the queue's database
    // said: an idle worker keeps its attachment and its memory.
    if (server_ != nullptr) Unfailing([this] { server_->RecycleIdleWorkers(); });
    std::unique_lock guard(lock_);
    // Returns true just when stopping_ is set; other notifications on wake_ do not shorten the
    // cycle.
    if (wake_.wait_for(guard, std::chrono::milliseconds(timing_.cycle_ms),
                       [this] { return stopping_; }))
      return;
  }
}

void TqelServerScheduller::RunCycle() {
  // The files are read again in each cycle, so an edited job takes effect without a restart.
  std::vector<TqelScheduleItem> jobs = LoadSchedules(folder_);
  std::set<int32_t> running;
  {
    std::lock_guard guard(lock_);
    // Checked under the same lock that Stop uses, so no processors are created once stopping has
    // begun.
    if (stopping_) return;
    jobs_ = jobs;
    running = running_ids_;
    // Done before any database work, so the processors exist even if this first cycle then fails.
    // They block on lock_ until jobs_ and the thread list are complete.
    if (processors_.empty()) {
      for (int32_t i = 0; i < processor_count_; ++i)
        processors_.emplace_back([this] { Process(); });
    }
  }
  // Processors of a scheduler without jobs sleep until it has some.
  if (!jobs.empty()) wake_.notify_all();
  // Without jobs nothing touches the database (and no data source is needed).
  if (jobs.empty() && running.empty()) return;

  QueueTransaction transaction(data_source_);
  const double now = Now();
  // By default a row is renewed every 30 seconds and counts as abandoned after 300, so several
  // cycles may fail before another processor takes it. Changed timings must keep the cycle well
  // below the abandon time. An id that finished since the copy was made matches no row.
  for (const int32_t id : running) {
    transaction.Run("update qelsys_queue set date_processing = :now where qelsys_queue = :id",
                    {{"now", VarData::Date(now)}, {"id", VarData(id)}});
  }
  const ComPtr<IqelKeyValueStore> last_runs = transaction.KeyValue();
  // Points into the local jobs vector, which must not change until the loop at the end is done.
  std::vector<const TqelScheduleItem*> queued;
  for (const TqelScheduleItem& job : jobs) {
    if (!InWindow(job, now)) continue;
    VarData stored;
    last_runs->GetValue(kLastRunNamespace, job.name.c_str(), stored.Out());
    const bool known = !stored.IsEmpty() && !stored.IsNull();
    // The stored value takes precedence; the file's lastrun serves while the store has none for
    // this job.
    double last_run = known ? stored.AsDouble() : job.last_run;
    const double before = last_run;
    // With interval 5 and a last run at 12:00:00, a cycle at 12:04:40 finds 280000 ms and waits,
    // and the one at 12:05:10 finds 310000 ms and queues. The next interval counts from 12:05:10.
    if (IntervalPassed(job, now, last_run, timing_.minute_ms)) {
      const std::string row_name = QueueRowName(job.name);
      const ComPtr<IqelCommand> found =
          transaction.Run("select qelsys_queue from qelsys_queue where name = :name",
                          {{"name", VarData(row_name)}});
      // A row that still exists, waiting or running, blocks a second one. The last run then stays
      // as it was, so the job remains due and is tried again in the next cycle.
      if (found->GetEof()) {
        // suspended is 'F' for a waiting row and 'T' for a taken one. The group goes into
        // description in upper case, so that PickQueueEntry's comparison treats "Night" and
        // "NIGHT" as one group.
        transaction.Run(
            "insert into qelsys_queue (name, suspended, description, date_processing) "
            "values (:name, 'F', :grp, :now) #RETURN(qelsys_queue)",
            {{"name", VarData(row_name)}, {"grp", VarData(AnsiUpperCase(job.group))},
             {"now", VarData::Date(now)}});
        last_run = now;
        queued.push_back(&job);
        WriteLog(1, "SCHEDULE_QUEUED NAME:" + job.name, kSchedulerLog);
      }
    }
    // Kept without expiry: the next cycle of any broker on the database reads it.
    if (!known || last_run != before)
      last_runs->SetDateTime(kLastRunNamespace, job.name.c_str(), last_run, 0);
  }
  transaction.Commit();
  // Follows the commit, so a failed transaction leaves the files untouched.
  for (const TqelScheduleItem* job : queued) {
    try {
      WriteLastRun(*job, now);
    } catch (...) {
      // The database holds the last run; the file's copy is a convenience.
    }
  }
  if (!queued.empty()) wake_.notify_all();
}

// On true, the job is filled in, its queue_id is set and the id is in running_ids_; the caller
// must then call FinishQueueEntry. False covers an empty queue, stopping and a database error
// alike.
bool TqelServerScheduller::PickQueueEntry(TqelScheduleItem& job) {
  std::vector<TqelScheduleItem> jobs;
  {
    std::lock_guard guard(lock_);
    if (stopping_ || jobs_.empty()) return false;
    // Copied so that the lock is not held during the database work below.
    jobs = jobs_;
  }
  try {
    QueueTransaction transaction(data_source_);
    const double now = Now();
    // The default 300000 ms is 300000 / 86400000, about 0.0035 of a day.
    const double abandoned = now - static_cast<double>(timing_.abandon_ms) / kMSecsPerDay;
    // Every candidate in order: a queued row, or a taken one whose heartbeat stopped; a row
    // whose group runs elsewhere (with a live heartbeat) waits.
    const ComPtr<IqelCommand> rows = transaction.Run(
        "select q.name, q.qelsys_queue from qelsys_queue q "
        "where q.name like 'SCHEDULER_%' "
        "and (q.suspended = 'F' or (q.suspended = 'T' and q.date_processing < :abandoned)) "
        "and not exists (select q2.qelsys_queue from qelsys_queue q2 "
        "where q2.qelsys_queue <> q.qelsys_queue and q2.suspended = 'T' "
        "and q2.date_processing >= :abandoned and q2.name like 'SCHEDULER_%' "
        "and q2.description = q.description and q2.description <> '') "
        "order by q.qelsys_queue",
        {{"abandoned", VarData::Date(abandoned)}});
    int32_t id = 0;
    // An id of 0 means nothing chosen yet, so the loop ends at the first row whose job is known
    // here.
    for (rows->First(); !rows->GetEof() && id == 0; rows->Next()) {
      const std::string name = TextField(*rows, "name");
      const auto found = std::find_if(jobs.begin(), jobs.end(), [&](const TqelScheduleItem& j) {
        return AnsiSameText(QueueRowName(j.name), name);
      });
      if (found == jobs.end()) continue;  // passed over: no job of that name here
      id = IntegerField(*rows, "qelsys_queue");
      job = *found;
    }
    if (id == 0) return false;
    job.queue_id = id;
    // The fresh heartbeat matters as much as the 'T': with an old date the row would at once count
    // as abandoned and could be taken again.
    transaction.Run(
        "update qelsys_queue set suspended = 'T', date_processing = :now where qelsys_queue = :id",
        {{"now", VarData::Date(now)}, {"id", VarData(id)}});
    {
      std::lock_guard guard(lock_);
      // Registered before the commit, so that no coordinator cycle can see the row as taken while
      // its id is missing from the heartbeat list.
      running_ids_.insert(id);
    }
    try {
      transaction.Commit();
    } catch (...) {
      std::lock_guard guard(lock_);
      // The row was not taken after all, so its heartbeat must not be renewed. The rethrown error
      // is logged below, after the transaction's destructor has rolled back.
      running_ids_.erase(id);
      throw;
    }
    return true;
  } catch (const std::exception& e) {
    WriteLog(0, std::string("SCHEDULER_START_ERROR MSG:") + e.what(), "FAULTS");
    return false;
  }
}

void TqelServerScheduller::FinishQueueEntry(int32_t id) {
  try {
    QueueTransaction transaction(data_source_);
    transaction.Run("delete from qelsys_queue where qelsys_queue = :id", {{"id", VarData(id)}});
    transaction.Commit();
  } catch (const std::exception& e) {
    // Left suspended, the row is taken again once its heartbeat is old.
    WriteLog(0, std::string("SCHEDULER_FINISH_ERROR MSG:") + e.what(), "FAULTS");
  }
  // The id is removed whether or not the delete succeeded. If it stayed, the coordinator would
  // renew the heartbeat of a leftover row forever, and the row would never become old enough to be
  // taken again.
  std::lock_guard guard(lock_);
  running_ids_.erase(id);
}

void TqelServerScheduller::Process() {
  for (;;) {
    // A new item for each turn, so nothing of the previous job or of a failed pick carries over.
    TqelScheduleItem job;
    if (!PickQueueEntry(job)) {
      std::unique_lock guard(lock_);
      if (stopping_) return;
      // Without jobs no row can be picked: the wait lasts until the coordinator's cycle
      // finds some, so that an idle broker's processors do not wake.
      if (jobs_.empty()) {
        wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        continue;
      }
      // Ends when stopping, or after idle_ms, 5 seconds by default; the queue is then asked again.
      // After a finished job there is no such wait, so waiting rows are worked off one after
      // another.
      if (wake_.wait_for(guard, std::chrono::milliseconds(timing_.idle_ms),
                         [this] { return stopping_; }))
        return;
      continue;
    }
    try {
      // Each job gets a command of its own, destroyed before the row is deleted.
      TqelServerCommand command(server_, {}, nullptr, false);
      RunJob(command, job);
    } catch (const std::exception& e) {
      WriteLog(1, "SCHEDULED_TASK_ERROR Name=" + job.name + ":" + e.what(), kSchedulerLog);
    } catch (...) {
      WriteLog(1, "SCHEDULED_TASK_ERROR Name=" + job.name + ":unknown error", kSchedulerLog);
    }
    // Reached after a failure too: a job that threw loses its row and runs again when its interval
    // next passes, not at once.
    FinishQueueEntry(job.queue_id);
  }
}

void TqelServerScheduller::RunJob(TqelServerCommand& command, const TqelScheduleItem& job) {
  WriteLog(1, "SCHEDULED_TASK_START Name=" + job.name + " METHOD:" + job.transaction,
           kSchedulerLog);
  TqelTagBag context;
  context.SetTag(request_tags::kClientUserName, "SCHEDULLER");
  context.SetTag("client_wsid", job.name + " (Scheduller)");
  const std::string context_text = context.SaveToString();
  // The queue name decides the kind of job: without one, the method is called once with the param
  // values as text; with one, TqelQueueJob calls it.
  if (job.queue_name.empty()) {
    std::vector<std::pair<std::string, Variant>> values;
    for (const auto& [name, value] : job.params) values.emplace_back(name, Variant(value));
    RunScheduledMethod(command, job.transaction, values, context_text);
  } else {
    // The queue job keeps references to the command and the item, so both must outlive it; here it
    // ends with this block.
    TqelQueueJob queue(command, job, folder_, data_source_, context_text);
    queue.Run();
  }
  WriteLog(1, "SCHEDULED_TASK_END Name=" + job.name, kSchedulerLog);
}

std::unique_ptr<TqelRecordset> RunScheduledMethod(
    TqelServerCommand& command, const std::string& name,
    const std::vector<std::pair<std::string, Variant>>& values, const std::string& context) {
  std::string alias;
  std::string method = name;
  // Split at the first colon: "SALES:ORDERS.CLOSE" gives the alias SALES and the method
  // ORDERS.CLOSE. Without a colon the whole name is the method.
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    alias = name.substr(0, colon);
    method = name.substr(colon + 1);
  }
  TqelRecordset params(TStructureKind::kParameters);
  params.SetStructure(method);
  params.SetName(method);
  params.Append();
  for (const auto& [field, value] : values) params.SetFieldValueByName(field, value);
  params.Post();
  // If posting without values left no row, one is appended, so the method receives a parameter row
  // in either case.
  if (params.GetRecordCount() == 0) params.AppendValues({});
  // The tag is set only for a non-empty alias; otherwise the request names no data source of its
  // own.
  if (!alias.empty()) params.Tags().SetTag(request_tags::kDefaultDataSource, alias);
  return command.RunRecordset(params, context, false);
}

}  // namespace qel
