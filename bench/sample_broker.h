// What the drivers that run the real broker over the sample share: a folder made as
// ./run.sh makes it (program, bridge, the sample's library, a database made from the
// sample's schema, settings of the driver's choice, the HTTP gateway's file when asked
// for), the broker started there, and calls
// measured from many client threads at once. Header-only; needs the program paths that
// bench/CMakeLists.txt defines for such drivers.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process.h"
#include "process_cost.h"
#include "wire_call_client.h"

namespace qel::bench {

namespace fs = std::filesystem;

// --- measuring -----------------------------------------------------------------------------

using Figures = CallFigures;

constexpr int kWarmUpCalls = 5;

// Width of the descriptions in the ratio lines.
constexpr int kRatioWidth = 60;

// The calls of one scenario, gathered over the rounds it ran in.
struct Sample {
  std::vector<std::vector<double>> latencies;  // one list per client of each round
  double elapsed = 0;                          // seconds of calls, summed over the rounds
  double client_cpu_ns = 0;  // CPU time of the client threads over their timed calls
  bool failed = false;

  Figures Summary() const {
    Figures figures;
    Summarize(latencies, elapsed, failed, figures);
    return figures;
  }
};

// Runs `connections` threads, each making calls through its own caller until the time or
// the call budget is spent; a failed call ends that thread and marks the scenario failed.
// The clock starts once every thread has made its connection and its warm-up calls. The
// latencies and the time are added to `sample`. `window`'s hooks, when set, run just before
// the clock starts and once every thread made its last call, before any connection is
// closed: what the servers spend between them is the calls' cost alone.
struct Window {
  std::function<void()> opened;
  std::function<void()> closed;
};

template <typename MakeCaller>
void Measure(Sample& sample, int connections, double seconds, int64_t max_calls,
             const MakeCaller& make_caller, const Window& window = {}) {
  std::atomic<int64_t> budget{max_calls};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> client_cpu_ns{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  // Connections and attachments are made before the clock starts.
  std::latch ready(connections + 1);
  std::latch go(1);
  std::latch called(connections + 1);
  std::latch release(1);
  Clock::time_point deadline;
  // When each client made its last call: the clock stops at the latest, before the
  // callers' connections and attachments are closed.
  std::vector<Clock::time_point> finished(static_cast<size_t>(connections));
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      ::pthread_setname_np(::pthread_self(), kClientThreadName);  // apart in the costs
      auto call = make_caller();
      // A few calls first, so that pools stand at this number of callers.
      for (int i = 0; i < kWarmUpCalls; ++i) {
        if (!call()) failed.store(true);
      }
      ready.count_down();
      go.wait();
      const int64_t cpu_started = ThreadCpuNs();
      if (!TimedCalls(call, deadline, budget, latencies[static_cast<size_t>(c)]))
        failed.store(true);
      finished[static_cast<size_t>(c)] = Clock::now();
      client_cpu_ns.fetch_add(ThreadCpuNs() - cpu_started);
      called.count_down();
      release.wait();
    });
  }
  ready.arrive_and_wait();
  if (window.opened) window.opened();
  const auto start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  go.count_down();
  called.arrive_and_wait();
  if (window.closed) window.closed();
  release.count_down();
  for (auto& thread : threads) thread.join();
  const Clock::time_point end = *std::max_element(finished.begin(), finished.end());
  sample.elapsed += std::chrono::duration<double>(end - start).count();
  sample.failed = sample.failed || failed.load();
  sample.client_cpu_ns += static_cast<double>(client_cpu_ns.load());
  for (auto& mine : latencies) sample.latencies.push_back(std::move(mine));
}

void Print(const char* road, int connections, const Figures& f) {
  std::printf("%-7s connections=%-3d calls/s=%10.0f median=%8.1f us p99=%8.1f us (%lld calls)%s\n",
              road, connections, f.calls_per_second, f.median_us, f.p99_us,
              static_cast<long long>(f.calls), f.failed ? " FAILED" : "");
  std::fflush(stdout);
}

// --- the sample broker -------------------------------------------------------------------------

bool PortAnswers(int32_t port) {
  Connection connection(port);
  return connection.Connected();
}

bool PortBinds(int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool binds = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return binds;
}

// QEL_BENCH_BASE_PORT, when set, is the first loopback port the driver's servers take (the
// brokers, their gateways, PgBouncer, the Node service and the private database servers),
// each the next one up that is free: on a shared machine a user keeps them in a range of
// his own. Otherwise the system picks free ones from its ephemeral range. 0 when unset.
int32_t BasePort() {
  static const int32_t base = [] {
    const char* text = std::getenv("QEL_BENCH_BASE_PORT");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 && value < 65536 ? value : 0;
  }();
  return base;
}

// The first of `count` consecutive free ports from the base port up, each handed out once
// (0 when none are left).
int32_t TakeBasePorts(int32_t count) {
  static std::atomic<int32_t> next{BasePort()};
  for (int32_t first = next.fetch_add(count); first + count <= 65536; first = next.fetch_add(count)) {
    bool free = true;
    for (int32_t port = first; port < first + count && free; ++port) free = PortBinds(port);
    if (free) return first;
  }
  return 0;
}

int32_t FreePort() {
  if (BasePort() > 0) return TakeBasePorts(1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int32_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder as ./run.sh makes it: the program, its bridge library, the sample's library, a
// database made from the sample's schema and a data-source file naming it. Removed at the
// end.
class SampleFolder {
 public:
  // Settings of the sample, with only the start-up lines logged and room for 64 callers;
  // its methods are open to callers that have not logged in, as in its own settings.
  static constexpr char kSettings[] =
      "[SERVER]\nlog_level=0\nmax_tasks=200\nmax_workers=5\nmulti_process_mode=1\n"
      "anonymous_methods=sample.*\ncache_enabled=0\n\n[NSULIB]\nRangeStart=1000\nRangeEnd=2000000000\n";

  // data_source: the entry of the alias "sample" in qeldatasources.ini; when empty, an
  // embedded database made from the sample's schema.
  explicit SampleFolder(const std::string& settings = kSettings,
                        const std::string& data_source = {}) {
    std::string pattern = (fs::temp_directory_path() / "qelroadbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    // QEL_BENCH_BROKER_BUILD, when set, is another build folder whose program and bridge
    // run instead (the same figures of an earlier version, from the same driver).
    const char* other_build = std::getenv("QEL_BENCH_BROKER_BUILD");
    for (const char* file : {QEL_BROKER_PROGRAM, QEL_BRIDGE_LIBRARY, QEL_SAMPLE_LIBRARY}) {
      fs::path from = file;
      if (other_build != nullptr && *other_build != '\0' && file != std::string(QEL_SAMPLE_LIBRARY))
        from = fs::path(other_build) / fs::relative(file, QEL_BUILD_FOLDER);
      fs::copy_file(from, path_ / fs::path(file).filename());
    }
    std::string entry = data_source;
    if (entry.empty()) {
      fs::create_directories(path_ / "data");
      database_ = (path_ / "data" / "sample.fdb").string();
      const std::string make = std::string("'") + QEL_MKDB_PROGRAM + "' '" + database_ + "' '" +
                               QEL_SAMPLE_SCHEMA + "' >/dev/null 2>&1";
      if (std::system(make.c_str()) != 0) return;
      entry = "\"" + database_ + "\",DBTYPE=FIREBIRD";
    }
    const fs::path sources = path_ / "qeldatasources.ini";
    WriteText(sources, "[DataSources]\nsample=" + entry + "\n");
    ::chmod(sources.c_str(), 0600);
    WriteText(path_ / "qelserver.ini", settings);
    made_ = true;
  }
  ~SampleFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  SampleFolder(const SampleFolder&) = delete;
  SampleFolder& operator=(const SampleFolder&) = delete;

  bool Made() const { return made_; }
  const fs::path& Path() const { return path_; }
  // Copies one more file into the folder (a module, a library the sample's methods use).
  void AddFile(const std::string& file) const {
    fs::copy_file(file, path_ / fs::path(file).filename(), fs::copy_options::overwrite_existing);
  }
  const std::string& Database() const { return database_; }

  // The HTTP gateway's file: the plain port on loopback, no secure port, and the methods
  // open to calls without a login (each then gets a session of its own, as a script
  // without a login would). Every client connection comes from the one loopback address.
  void WriteGatewayConfig(int32_t http_port, const std::string& anonymous_methods) const {
    WriteText(path_ / "qelODataGateway.conf",
              "<gateway><listener port=\"" + std::to_string(http_port) +
                  "\" secureport=\"0\" address=\"127.0.0.1\"/>"
                  "<authentication datasource=\"sample\" anonymousmethods=\"" + anonymous_methods +
                  "\"/><limits peraddress=\"4096\"/><datasources aliases=\"sample\"/></gateway>");
  }

  // The ports a broker of port p takes: p and its services' up to p + 3 (the counter
  // service's, the gateway's defaults).
  static constexpr int32_t kBrokerPortSpan = 4;

  // Starts the broker on a free loopback port (from QEL_BENCH_BASE_PORT up when set, with
  // the ports of its services), through a shell that becomes the program
  // (so the child's id is the broker's); answers the port once it accepts connections,
  // or 0 after saying on standard error why it did not start. QEL_BROKER_WRAPPER, when
  // set, is a command line the program runs under (a profiler such as
  // "valgrind --tool=callgrind"), which then has up to five minutes to start it.
  int32_t StartBroker(TProcess& broker) const {
    const int32_t port = BasePort() > 0 ? TakeBasePorts(kBrokerPortSpan) : FreePort();
    broker.SetStopWait(5000);
    const std::string script =
        "export QEL_LISTEN_ADDRESS=127.0.0.1; exec ${QEL_BROKER_WRAPPER} \"$0\" \"$@\" 2>>'" +
        (path_ / "stderr.txt").string() + "'";
    broker.Start("/bin/sh",
                 {"-c", script, (path_ / fs::path(QEL_BROKER_PROGRAM).filename()).string(),
                  "-PORT", std::to_string(port), "-NOMSG"},
                 path_.string(), true, false);
    const char* wrapper = std::getenv("QEL_BROKER_WRAPPER");
    const int tries = wrapper != nullptr && *wrapper != '\0' ? 3000 : 300;
    for (int i = 0; i < tries && broker.IsRunning(); ++i) {
      if (PortAnswers(port)) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "the broker did not start: %s\n",
                 ReadText(path_ / "stderr.txt").c_str());
    return 0;
  }

 private:
  fs::path path_;
  std::string database_;
  bool made_ = false;
};

}  // namespace qel::bench
