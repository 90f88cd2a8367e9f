// Queue jobs of the scheduler and their state files.
#include "server/scheduler/queue_jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/log_files.h"
#include "platform/ini_file.h"
#include "recordset/blob_stream.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/variant_convert.h"
#include "server/server_errors.h"

namespace qel {
namespace {

constexpr char kQueueLog[] = "QUEUE";

// -1 stands for no usable status: null, empty, or text that does not parse as an integer.
int32_t StatusOf(const Variant& value) {
  if (value.IsNull() || value.IsEmpty()) return -1;
  const std::string text = VarToText(value);
  const auto parsed = platform::IniFile::ParseInteger(text);
  return parsed.value_or(-1);
}

// The rows an answer carries in its nested recordset of that name (first row); none when
// the answer has no row or the field is null.
std::unique_ptr<TqelRecordset> QueueNestedRows(TqelRecordset& answer, const char* field,
                                               const std::string& method) {
  // A missing field is an error in the method's answer, whereas an answer without rows simply has
  // nothing to do and gives null.
  if (answer.GetFieldIndex(field) < 0)
    throw EqelServerError(method + " answers no recordset " + field);
  if (answer.GetRecordCount() == 0) return nullptr;
  answer.SetRecNo(0);
  return GetNestedRecordset(answer, field);
}

// A missing column and a null both read as empty text.
std::string QueueFieldText(TqelRecordset& rows, const char* name) {
  const int32_t index = rows.GetFieldIndex(name);
  if (index < 0 || rows.IsFieldNull(index)) return {};
  return VarToText(rows.GetFieldValue(index));
}

}  // namespace

std::string TqelQueueJob::QueueLogFolder(const std::string& folder) {
  // The folder must end with a separator, as the name is appended directly: "/srv/" gives
  // "/srv/queuelog/". The result of mkdir is not needed, because the folder usually exists already
  // and stat decides.
  const std::string path = folder + "queuelog";
  ::mkdir(path.c_str(), 0700);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  return path + "/";
}

std::string TqelQueueJob::QueueLogFile(const std::string& folder, int32_t id) {
  return folder + "queuelog/" + std::to_string(id);
}

TqelQueueJob::TqelQueueJob(TqelServerCommand& command, const TqelScheduleItem& job,
                           std::string folder, std::string data_source, std::string context)
    : command_(command),
      job_(job),
      folder_(std::move(folder)),
      data_source_(std::move(data_source)),
      context_(std::move(context)) {}

// With data source "DS1" the list method becomes "DS1:QELSYSTEM.QUEUE.LIST". Only the queue's own
// methods get the prefix; the job's transaction runs under its plain name.
std::string TqelQueueJob::Helper(const char* method) const {
  return data_source_.empty() ? std::string(method) : data_source_ + ":" + method;
}

// Replaces the item's earlier state under the same keys that ReadState reads. log_folder_ must be
// set, which Run does first.
void TqelQueueJob::WriteState(int32_t id, const std::string& message, int32_t status) {
  platform::IniFile file(log_folder_ + std::to_string(id));
  file.WriteString("queue", "name", job_.queue_name);
  file.WriteInteger("queue", "status", status);
  file.WriteString("queue", "message", message);
  file.WriteString("queue", "date_processing", std::to_string(Now()));
  file.UpdateFile();
}

// False means the item has no file yet, which is how Run tells a new item from one already handed
// on.
bool TqelQueueJob::ReadState(int32_t id, TState& state) const {
  const std::string path = log_folder_ + std::to_string(id);
  if (::access(path.c_str(), F_OK) != 0) return false;
  const platform::IniFile file(path);
  state.name = file.ReadString("queue", "name", "");
  state.status = file.ReadInteger("queue", "status", -1);
  state.message = file.ReadString("queue", "message", "");
  state.date = std::strtod(file.ReadString("queue", "date_processing", "0").c_str(), nullptr);
  return true;
}

// Lists the queue's items, sends the new ones to the job's transaction, notes its answers in the
// state files and reports every remembered item from those files. A file left by a run that was
// cut short keeps its item from being sent again. With items 5 and 6 listed and a file for 5
// alone, the request holds 6, and the final report holds both.
void TqelQueueJob::Run() {
  log_folder_ = QueueLogFolder(folder_);
  if (log_folder_.empty()) throw EqelServerError("queuelog directory not found");

  // The items: the rows of the answer's nested recordset QUEUE (QELSYS_QUEUE,
  // QELSYS_OBJECT).
  const std::string list_method = Helper("QELSYSTEM.QUEUE.LIST");
  std::unique_ptr<TqelRecordset> answer =
      RunScheduledMethod(command_, list_method,
                         {{"QUEUE_NAME", Variant(job_.queue_name)},
                          {"QUEUE_COUNT", Variant(job_.queue_count)}},
                         context_);
  if (!answer) return;
  const std::unique_ptr<TqelRecordset> listed = QueueNestedRows(*answer, "QUEUE", list_method);
  if (!listed) return;

  TqelRecordset request(TStructureKind::kResultFields);
  request.SetStructure("QELSYSTEM.QUEUE.REQUEST");
  std::vector<int32_t> remembered;
  for (int32_t row = 0; row < listed->GetRecordCount(); ++row) {
    listed->SetRecNo(row);
    // Each row has its own handler, so one bad item is logged and left out while the rest go on.
    try {
      const auto id = platform::IniFile::ParseInteger(QueueFieldText(*listed, "QELSYS_QUEUE"));
      if (!id) throw EqelServerError("queue item without QELSYS_QUEUE");
      TState state;
      if (!ReadState(*id, state)) {
        // Written before the transaction runs. If no answer comes for the item, this text and -1
        // are what the final report shows.
        WriteState(*id, "BEFORE-PROCESS", -1);
        request.Append();
        request.SetFieldValueByName("QELSYS_QUEUE", Variant(*id));
        request.SetFieldValueByName("QELSYS_OBJECT",
                                    Variant(QueueFieldText(*listed, "QELSYS_OBJECT")));
        request.Post();
      }
      // Items that already had a file are remembered too, so they are reported and their files
      // removed.
      remembered.push_back(*id);
    } catch (const std::exception& e) {
      WriteLog(1, std::string("ERROR PROCESSING REQUEST ") + e.what(), kQueueLog);
    }
  }

  // Removes the state files when Run is left from here on, by return or by exception. The
  // error_code overload keeps a failed removal from throwing inside the destructor. It refers to
  // the id list, which is declared earlier and so outlives it.
  struct CleanUp {
    TqelQueueJob& job;
    std::vector<int32_t>& ids;
    ~CleanUp() {
      for (const int32_t id : ids) {
        std::error_code ignored;
        std::filesystem::remove(job.log_folder_ + std::to_string(id), ignored);
      }
    }
  } clean_up{*this, remembered};

  // When every listed item already had a file, the transaction is skipped and the job goes
  // straight to the report.
  if (request.GetRecordCount() > 0) {
    request.SetRecNo(0);
    // The log line names just the first item of the request.
    WriteLog(1, "PROCESSING " + QueueFieldText(request, "QELSYS_QUEUE"), kQueueLog);
    std::unique_ptr<TqelRecordset> result = RunScheduledMethod(
        command_, job_.transaction, {{"REQUEST", Variant(request.SaveToStringWithDefs())}},
        context_);
    // The answers: the rows of the result's nested recordset RESPONSE. Without them the
    // items are still reported below, as the files say.
    std::unique_ptr<TqelRecordset> answered;
    try {
      if (result) answered = QueueNestedRows(*result, "RESPONSE", job_.transaction);
    } catch (const std::exception& e) {
      WriteLog(1, std::string("ERROR PROCESSING RESPONSE ") + e.what(), kQueueLog);
    }
    for (int32_t row = 0; answered && row < answered->GetRecordCount(); ++row) {
      answered->SetRecNo(row);
      try {
        const std::string object = QueueFieldText(*answered, "QELSYS_OBJECT");
        // An answer is matched to its item by QELSYS_OBJECT, compared as text, and the request row
        // then supplies the queue id that names the file. The search stops at the first match, and
        // an answer that matches no row changes nothing.
        for (int32_t item = 0; item < request.GetRecordCount(); ++item) {
          request.SetRecNo(item);
          if (QueueFieldText(request, "QELSYS_OBJECT") != object) continue;
          const auto id = platform::IniFile::ParseInteger(QueueFieldText(request, "QELSYS_QUEUE"));
          const int32_t status_index = answered->GetFieldIndex("STATUS");
          // An answer without a STATUS column, or with a null in it, counts as -1.
          const int32_t status = status_index < 0 || answered->IsFieldNull(status_index)
                                     ? -1
                                     : StatusOf(answered->GetFieldValue(status_index));
          if (id) WriteState(*id, QueueFieldText(*answered, "MSG"), status);
          break;
        }
      } catch (const std::exception& e) {
        WriteLog(1, std::string("ERROR PROCESSING RESPONSE ") + e.what(), kQueueLog);
      }
    }
  }

  if (remembered.empty()) return;
  TqelRecordset outcome(TStructureKind::kResultFields);
  outcome.SetStructure("QELSYSTEM.QUEUE.INTERNAL_RESULT");
  for (const int32_t id : remembered) {
    // Read back from the file, so items answered in this run and items left from an earlier one
    // are reported in the same way. An item whose file has gone is skipped.
    TState state;
    if (!ReadState(id, state)) continue;
    outcome.Append();
    outcome.SetFieldValueByName("QELSYS_QUEUE", Variant(id));
    outcome.SetFieldValueByName("MSG", Variant(state.message));
    outcome.SetFieldValueByName("STATUS", Variant(state.status));
    outcome.SetFieldValueByName("DATE_PROCESSING", Variant::Date(state.date));
    outcome.Post();
  }
  // Runs while the state files still exist; clean_up removes them once this call has returned or
  // thrown.
  RunScheduledMethod(command_, Helper("QELSYSTEM.QUEUE.PROCESSRESPONSE"),
                     {{"REQUEST", Variant(outcome.SaveToStringWithDefs())}}, context_);
}

}  // namespace qel
