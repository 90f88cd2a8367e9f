// The server's listener for database evolution: while a database schema is evolved in full
// the server is paused (running requests end first, new ones wait), and after every
// evolution it resumes what it paused and ends its idle workers and marks the busy ones
// for ending, so that no worker keeps metadata of the old schema. A server paused by
// anyone else stays paused. An evolution run in a worker pauses its master too: the
// worker asks the master through the master's control target on the event channel, since
// the master's requests reach the database the worker changes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "server/seams/data_pool_services.h"

namespace qel {

class TqelServer;

class TqelEvolveWatcher final : public INotifyDataPoolEvolve {
 public:
  // How a worker reaches its master's control target: message id in, nothing out.
  using TMasterNotice = std::function<void(int32_t message)>;

  // Registers itself with the data pool; the notice defaults to the event channel.
  explicit TqelEvolveWatcher(TqelServer& server, TMasterNotice notice = {});
  ~TqelEvolveWatcher();
  TqelEvolveWatcher(const TqelEvolveWatcher&) = delete;
  TqelEvolveWatcher& operator=(const TqelEvolveWatcher&) = delete;

  void BeforeEvolve(const std::string& alias, bool full) override;
  void AfterEvolve(const std::string& alias) override;

 private:
  void TellMaster(int32_t message);

  TqelServer& server_;
  TMasterNotice notice_;
  std::mutex lock_;
  int32_t pauses_ = 0;  // full evolutions under way that paused the server
};

}  // namespace qel
