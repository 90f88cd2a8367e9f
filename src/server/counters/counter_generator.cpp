#include "server/counters/counter_generator.h"

#include <atomic>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "foundation/little_endian.h"
#include "foundation/local_counters.h"
#include "foundation/named_pipe_stream.h"
#include "platform/named_mutex.h"
#include "server/counters/nsu_server.h"

namespace qel {
namespace {

// How long a client waits for the service's pipe to take its connection.
constexpr int32_t kPipeWaitMs = 10000;
// How long it waits for its turn among the processes, and for the answer: a request that
// needs a new range waits for the service's database transaction (and, on the first one,
// for its connection), which under load can take longer than the pipe wait.
constexpr uint32_t kTurnWaitMs = 60000;
constexpr int32_t kAnswerWaitMs = 60000;

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

TCounterGenerator::TCounterGenerator(int32_t port, std::string address)
    : address_(std::move(address)), port_(port) {}

TCounterGenerator::~TCounterGenerator() = default;

void TCounterGenerator::SetPort(int32_t port) {
  port_ = port;
  mutex_.reset();
}

int32_t TCounterGenerator::NextCounterValue(const std::string& alias, const std::string& name,
                                            int32_t step) {
  if (const TCounterRequest provider = TLocalCounters::Instance().FindProvider(address_, port_))
    return provider(alias, AnsiUpperCase(Trimmed(name)), step);

  if (!mutex_) mutex_ = std::make_unique<platform::NamedMutex>("NSU_MUTEX_" + std::to_string(port_));
  if (!mutex_->WaitFor(kTurnWaitMs)) return -1;
  struct Release {
    platform::NamedMutex& mutex;
    ~Release() { mutex.Release(); }
  } release{*mutex_};

  TNamedPipeClientStream pipe(TqelNsuServer::PipeName(port_), TNamedPipeStream::TAccess::kDuplex);
  if (!pipe.Connect(kPipeWaitMs, true)) return -1;
  pipe.SetTimeout(kAnswerWaitMs);
  const std::string body = EncodeCounterRequest({name, alias, step});
  char size[4];
  StoreInt32(size, static_cast<int32_t>(body.size()));
  pipe.WriteBuffer(size, 4);
  pipe.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
  char answer[4];
  for (int64_t got = 0; got < 4;) {
    const int64_t read = pipe.Read(answer + got, 4 - got);
    if (read <= 0) return -1;  // no answer within the time-out
    got += read;
  }
  return LoadInt32(answer);
}

namespace {
std::atomic<int32_t> g_default_counter_port{6015 + kCounterPortOffset};
}  // namespace

void SetDefaultCounterPort(int32_t port) { g_default_counter_port.store(port); }

int32_t DefaultCounterPort() { return g_default_counter_port.load(); }

void RaiseNoCounterValue(const std::string& name) {
  static const std::string& text =
      LastingAnsi("Não foi possível obter um número válido para o contador");
  throw Exception(text + " \"" + name + "\"");
}

}  // namespace qel
