// The counter service of the master process: serves "NSU_" + counter port, one request per
// pipe connection, and registers itself as the in-process provider of that port, so the
// master's own callers never touch the pipe. Its counters live in "counters.nsulocal" in
// the counter folder; an older "counters.nsu" is converted (kept as "counters.nsuold").
//
// Request: body size (int32), then the body: name length (int32) and name, alias length
// (int32) and alias, step (int32). Answer: the number (int32). Little-endian.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/local_counters.h"
#include "foundation/named_pipe_stream.h"
#include "server/counters/nsu_manager.h"

namespace qel {

// The counter pipe's port is the broker's base port plus this.
inline constexpr int32_t kCounterPortOffset = 2;
// The largest request body the service reads.
inline constexpr int32_t kMaxCounterRequest = 4096;

struct TCounterRequestBody {
  std::string name;
  std::string alias;
  int32_t step = 0;
};
// The body as sent on the pipe (size not included).
std::string EncodeCounterRequest(const TCounterRequestBody& request);
// Raises ENsuError for a body whose lengths do not fit it or a name longer than 254.
TCounterRequestBody DecodeCounterRequest(const std::string& body);

class TqelNsuServer {
 public:
  // Opens the pipe and the counter file in folder (ending in '/'), registers the providers
  // and starts serving. The store may be absent (no data sources).
  TqelNsuServer(int32_t counter_port, const std::string& folder, int32_t low, int32_t high,
                std::shared_ptr<TNsuRangeStore> store);
  // Unregisters, stops the thread and saves the counters.
  ~TqelNsuServer();
  TqelNsuServer(const TqelNsuServer&) = delete;
  TqelNsuServer& operator=(const TqelNsuServer&) = delete;

  TNsuManager& Manager() { return *manager_; }
  static std::string PipeName(int32_t counter_port) {
    return "NSU_" + std::to_string(counter_port);
  }

 private:
  void Serve();
  void ServeOne();

  TNamedPipeServerStream pipe_;
  std::unique_ptr<TNsuManager> manager_;
  std::vector<TLocalCounter*> providers_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace qel
