// The admission limits of the master: before a request runs, a method with a limit of its
// own, or a method of a group that shares one, takes one of the limit's units; every other
// method takes a unit of the server's task semaphore (max_tasks). The limits come from
// "qelServerMethodCfg.ini" in the program's folder (section: the method's full name, keys
// "group", "concurrency" and "intent"; section: a group's name, key "concurrency"), which
// is read again whenever it changes. A method with a limit refuses a call at once
// ("Too many concurrent calls to <method>") when twice the limit of its calls are running
// or waiting in this process already.
//
// A limit's units are shared by every broker process of the installation. They are locks
// on byte ranges of one file per group in the runtime folder, one byte per unit, held
// through an open file description of their own: the kernel lets go of them when their
// holder ends, however it ends, so a killed holder never keeps a unit.
//
// Every wait is bounded (60000 ms) and ends early when the request is cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/workers/admission.h"

namespace qel {

class TqelServer;

inline constexpr char kAdmissionFileName[] = "qelServerMethodCfg.ini";

// What the file says about one method.
struct TAdmissionRule {
  std::string group;
  int32_t limit = 0;   // 0 or less: no limit of its own
  int32_t intent = 0;  // the default of "QELREQUEST/INTENT/1.0"
};

// How long the broker's own look at the limits file holds: every request asks for its
// rule, and the file changes rarely, so it is looked at again at most once per interval.
inline constexpr int64_t kAdmissionRecheckMs = 1000;

// The file's rules, read again only when its size, time or identity changed. With a
// recheck interval, the file's status is looked at again only once that much time has
// passed since the last look (0: at every rule asked for).
class TAdmissionConfig {
 public:
  explicit TAdmissionConfig(std::string path, int64_t recheck_ms = 0);
  TAdmissionRule RuleFor(const std::string& method);

 private:
  struct State;
  // The rules now in force, valid until this thread asks again. Within the recheck interval
  // a thread answers from its own copy of the last state it saw, refreshed when the
  // version says the file was read again: no count or lock shared with the other threads.
  const State& Current();
  std::shared_ptr<const State> Reread(uint64_t now);

  const std::string path_;
  const int64_t recheck_ms_;
  const uint64_t serial_;  // tells this object's copies in the threads' memory
  std::mutex lock_;  // one reader of the file at a time
  std::atomic<std::shared_ptr<const State>> state_;
  std::atomic<uint64_t> version_{0};  // raised after every new state
  std::atomic<uint64_t> checked_at_ms_{0};
};

// One unit of a shared limit, held until the object is freed.
class TAdmissionSlot : public TAdmissionUnit {
 public:
  static constexpr int32_t kWait = 60000;
  // Takes a unit of the limit named by key (up to limit units); null when none came within
  // the wait or cancelled said so first.
  static std::unique_ptr<TAdmissionSlot> Take(const std::string& key, int32_t limit,
                                              const std::function<bool()>& cancelled,
                                              int32_t wait_ms = kWait);
  ~TAdmissionSlot() override;
  TAdmissionSlot(const TAdmissionSlot&) = delete;
  TAdmissionSlot& operator=(const TAdmissionSlot&) = delete;

  int32_t Unit() const { return unit_; }

 private:
  TAdmissionSlot(int fd, int32_t unit) : fd_(fd), unit_(unit) {}
  int fd_;
  int32_t unit_;
};

// The calls of limited methods this process admitted that are running or waiting for a
// unit, by method (names compared without case). A call is counted in, or refused, in one
// step under one lock: calls that arrive together are never refused on each other's
// account, a refused call is never counted, and a call is counted out as soon as it has
// run, before its reply goes out.
class TAdmittedCalls {
 public:
  // Holds its call's place in the count until freed.
  class TPlace {
   public:
    ~TPlace();
    TPlace(const TPlace&) = delete;
    TPlace& operator=(const TPlace&) = delete;

   private:
    friend class TAdmittedCalls;
    TPlace(TAdmittedCalls& calls, std::string key) : calls_(calls), key_(std::move(key)) {}
    TAdmittedCalls& calls_;
    const std::string key_;
  };

  // Counts a call of the method in, unless `most` of its calls are counted already (null).
  std::unique_ptr<TPlace> Enter(const std::string& method, int64_t most);
  int32_t Count(const std::string& method) const;

 private:
  void Leave(const std::string& key);

  mutable std::mutex lock_;
  std::unordered_map<std::string, int32_t> counts_;
};

// The name of a group's limit: the instance number, "_CGRP_" and the group (empty for
// methods that have a limit of their own and no group).
std::string AdmissionKey(const std::string& group);

// A unit of the server's task semaphore for a method without a limit of its own, within
// the wait (the admission's 60 s unless given); raises EqelAdmissionError on time-out, on
// cancel and once the server shuts down. The unit outlives the server safely.
std::unique_ptr<TAdmissionUnit> TakeTaskUnit(const TqelServer& server, const std::string& method,
                                             const std::function<bool()>& cancelled,
                                             int32_t wait_ms = TAdmissionSlot::kWait);

// Installs the limits as the pipeline's admission hook, and takes them away.
void InstallAdmissionLimits(TqelServer& server);
void RemoveAdmissionLimits();
// The method's default intent from the program folder's file (0 when it gives none).
int32_t AdmissionIntentOf(const std::string& method);

}  // namespace qel
