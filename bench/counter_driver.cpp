// Counter numbers per second, each beside its floor measured in the same run:
//   in-process: TNsuManager::GetNext beside a bare mutex-guarded increment;
//   pipe: TCounterGenerator over the NSU pipe beside a bare 4-byte request/answer round
//   trip over a named pipe of the same kind (one connection per request, as the service
//   takes them).
// Bounded: a fixed count of numbers per line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/named_pipe_stream.h"
#include "server/counters/counter_generator.h"
#include "server/counters/nsu_manager.h"
#include "server/counters/nsu_server.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double PerSecond(int count, F&& body) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) body();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

void Line(const char* what, double figure, const char* floor_name, double floor) {
  std::printf("%-28s %12.0f /s   %-30s %12.0f /s   ratio %.2f\n", what, figure, floor_name,
              floor, figure / floor);
}

}  // namespace

int main() {
  using namespace qel;
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("qel_counter_bench_" + std::to_string(getpid())))
          .string() + "/";
  std::filesystem::create_directories(folder);

  {
    TNsuManager manager(folder + "counters.nsulocal", 1, 0, 2147000000, nullptr);
    std::mutex mutex;
    int64_t plain = 0;
    const int count = 1000000;
    const double floor = PerSecond(count, [&] {
      std::lock_guard lock(mutex);
      ++plain;
    });
    const double figure = PerSecond(count, [&] { manager.GetNext("", "orders", 0); });
    Line("in-process GetNext", figure, "mutex + increment", floor);
  }

  {
    const int32_t port = 50000 + getpid() % 10000;
    TqelNsuServer server(port, folder, 0, 2147000000, nullptr);
    server.Manager().SetVersion(1);
    TCounterGenerator generator(port, "bench-via-pipe");
    const int count = 5000;
    const double figure = PerSecond(count, [&] { generator.NextCounterValue("", "orders", 0); });

    // The floor: the same exchange on a bare pipe, answered at once.
    const std::string name = "BENCH_ECHO_" + std::to_string(getpid());
    TNamedPipeServerStream echo(name, TNamedPipeStream::TAccess::kDuplex);
    echo.Open();
    std::thread answerer([&] {
      char request[32];
      for (int i = 0; i < count; ++i) {
        if (!echo.Listen(5000)) break;
        echo.ReadBuffer(request, 4);
        echo.WriteBuffer(request, 4);
        echo.Disconnect();
      }
    });
    const double floor = PerSecond(count, [&] {
      TNamedPipeClientStream pipe(name, TNamedPipeStream::TAccess::kDuplex);
      pipe.Connect(5000, true);
      char bytes[4] = {1, 2, 3, 4};
      pipe.WriteBuffer(bytes, 4);
      pipe.ReadBuffer(bytes, 4);
    });
    answerer.join();
    Line("over the pipe", figure, "bare pipe round trip", floor);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
