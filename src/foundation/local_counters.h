// In-process providers of the counter service. When the service runs in the same process
// as the code asking for a number, it registers here for its host and port, and the
// counter client calls it directly instead of going through its pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <shared_mutex>
#include <string>

namespace qel {

// (alias, counter name, step) -> number.
using TCounterRequest = std::function<int32_t(const std::string& alias,
                                              const std::string& name, int32_t step)>;

class TLocalCounter {
 public:
  TLocalCounter(std::string host, int32_t port, TCounterRequest request)
      : host(std::move(host)), port(port), request(std::move(request)) {}
  const std::string host;
  const int32_t port;
  const TCounterRequest request;
};

class TLocalCounters {
 public:
  // The process's registry.
  static TLocalCounters& Instance();

  TLocalCounter* Register(std::string host, int32_t port, TCounterRequest request);
  // The first provider, in registration order, on the port whose host equals host
  // (ASCII case folded); an empty host, "localhost" and "127.0.0.1" match any host. An
  // empty function when none does.
  TCounterRequest FindProvider(const std::string& host, int32_t port) const;
  void Unregister(TLocalCounter* counter);

 private:
  mutable std::shared_mutex mutex_;
  std::list<TLocalCounter> counters_;
};

}  // namespace qel
