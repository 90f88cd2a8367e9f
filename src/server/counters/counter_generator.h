// How code anywhere in the broker, master or worker, asks the counter service for the next
// number of a named counter: straight to the service when it runs in this process for the
// generator's address and port, otherwise one request over the service's pipe, with the
// named mutex "NSU_MUTEX_" + port letting one process at a time talk to it. Every wait is
// bounded: the turn and the answer (60 s, which covers a range the service must first
// reserve in the database), the pipe's connection (10 s).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qel {

namespace platform {
class NamedMutex;
}

class TCounterGenerator {
 public:
  explicit TCounterGenerator(int32_t port, std::string address = {});
  ~TCounterGenerator();
  TCounterGenerator(const TCounterGenerator&) = delete;
  TCounterGenerator& operator=(const TCounterGenerator&) = delete;

  // The next number; -1 when the service answered nothing or the turn did not come within
  // its wait. Pipe failures raise, after the mutex is released.
  int32_t NextCounterValue(const std::string& alias, const std::string& name, int32_t step);
  // Switches to another port (and its mutex).
  void SetPort(int32_t port);
  int32_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
  int32_t port_;
  std::unique_ptr<platform::NamedMutex> mutex_;
};

// The script engine's answer to -1: "Não foi possível obter um número válido para o
// contador" + " \"" + name + "\"".
[[noreturn]] void RaiseNoCounterValue(const std::string& name);

// The port of this installation's counter service: the broker's base port + 2, set by
// the broker's main block from its command line (6017, for the default port 6015, until
// then). Clients that are not told another address ask there.
void SetDefaultCounterPort(int32_t port);
int32_t DefaultCounterPort();

}  // namespace qel
