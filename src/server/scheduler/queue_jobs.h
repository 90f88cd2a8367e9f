// A scheduled job that processes a work queue of the application. One run takes up to
// the job's count of items from "QELSYSTEM.QUEUE.LIST" (the rows of the nested recordset
// QUEUE of its answer's first row), notes each new item in a small
// state file of its own ("queuelog/" in the program's folder, named by the item's id: an
// ini file with the section "queue" and the keys name, status, message and
// date_processing), hands the new items to the job's method as one request recordset
// (parameter REQUEST, in the structure of "QELSYSTEM.QUEUE.REQUEST"), records each answer
// of its result (the rows of its nested recordset RESPONSE: QELSYS_OBJECT, MSG, STATUS)
// in the item's file, reports every item's
// outcome to "QELSYSTEM.QUEUE.PROCESSRESPONSE" (in the structure of
// "QELSYSTEM.QUEUE.INTERNAL_RESULT") and removes the state files of every item it took,
// also when a step failed. An item whose file exists is one that a run already took and
// has not reported yet: it is reported, not handed over again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/scheduler/scheduler.h"

namespace qel {

class TqelQueueJob {
 public:
  TqelQueueJob(TqelServerCommand& command, const TqelScheduleItem& job, std::string folder,
               std::string data_source, std::string context);

  void Run();

  // "queuelog/" of the folder, made when missing; empty when it cannot be made.
  static std::string QueueLogFolder(const std::string& folder);
  static std::string QueueLogFile(const std::string& folder, int32_t id);

 private:
  struct TState {
    std::string name;
    int32_t status = -1;
    std::string message;
    double date = 0;
  };
  void WriteState(int32_t id, const std::string& message, int32_t status);
  bool ReadState(int32_t id, TState& state) const;
  std::string Helper(const char* method) const;

  TqelServerCommand& command_;
  const TqelScheduleItem& job_;
  std::string folder_;
  std::string data_source_;
  std::string context_;
  std::string log_folder_;
};

}  // namespace qel
