// The floor of handing calls to worker processes, with nothing but sockets: the exchange of
// the broker's binary port (the client sends a request, the server acknowledges it with a
// short package, answers, and the client acknowledges the answer) served two ways by a
// server process of its own. "single": the connection's thread does the call's work
// itself. "multi": the connection's thread passes the request to a worker process over a
// Unix socket and passes its answer back, as the master does; every connection has a
// worker of its own, so no call waits for a worker, which the broker cannot do better. The
// call's work is CPU time spent in the serving thread or the worker (default 60 us, about
// what the sample's get-by-key spends in the broker), so the ratio multi / single printed
// here is the most the broker's multi-process mode can reach on this machine for a call of
// that cost. Both ways take turns in three rounds at 1 and at 64 connections; every
// scenario is bounded in calls and in time. Beside each figure, the CPU time the server's
// processes spent per call (their start included: a few milliseconds in seconds of calls).
//
//   forward_floor_driver [work us, default 60] [seconds per scenario, default 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "process_cost.h"

namespace {

using qel::bench::ThreadCpuNs;

// Sizes of the sample's get-by-key exchange on the binary port, near enough.
constexpr size_t kRequestBytes = 180;
constexpr size_t kReceivedBytes = 8;
constexpr size_t kReplyBytes = 240;
constexpr size_t kAckBytes = 8;
constexpr long kCallsPerScenario = 400000;

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool RecvAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Spends work_us of this thread's CPU time.
void Work(int work_us) {
  const int64_t until = ThreadCpuNs() + int64_t{work_us} * 1000;
  while (ThreadCpuNs() < until) {
  }
}

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A worker process: answers every request that comes over its socket after the work.
[[noreturn]] void WorkerLoop(int fd, int work_us) {
  char request[kRequestBytes];
  const std::string reply(kReplyBytes, 'r');
  while (RecvAll(fd, request, sizeof request)) {
    Work(work_us);
    if (!SendAll(fd, reply.data(), reply.size())) break;
  }
  ::_exit(0);
}

// One client connection on the server's side. worker_fd < 0: the work is done here.
void ServeConnection(int fd, int worker_fd, int work_us) {
  char request[kRequestBytes];
  char ack[kAckBytes];
  std::string reply(kReplyBytes, 'r');
  const std::string received(kReceivedBytes, 'k');
  while (RecvAll(fd, request, sizeof request)) {
    if (!SendAll(fd, received.data(), received.size())) break;
    if (worker_fd < 0) {
      Work(work_us);
    } else if (!SendAll(worker_fd, request, sizeof request) ||
               !RecvAll(worker_fd, reply.data(), reply.size())) {
      break;
    }
    if (!SendAll(fd, reply.data(), reply.size()) || !RecvAll(fd, ack, sizeof ack)) break;
  }
  ::close(fd);
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server process: serves `connections` connections, then writes the CPU seconds it
// and its workers spent to report_fd and ends.
[[noreturn]] void ServerProcess(int listener, int connections, bool multi, int work_us,
                                int report_fd) {
  std::vector<int> worker_fds;
  std::vector<pid_t> workers;
  if (multi) {
    for (int i = 0; i < connections; ++i) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(2);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(pair[0]);
        WorkerLoop(pair[1], work_us);
      }
      ::close(pair[1]);
      worker_fds.push_back(pair[0]);
      workers.push_back(pid);
    }
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) ::_exit(3);
    NoDelay(fd);
    threads.emplace_back(ServeConnection, fd, multi ? worker_fds[i] : -1, work_us);
  }
  for (std::thread& thread : threads) thread.join();
  for (int fd : worker_fds) ::close(fd);
  for (pid_t pid : workers) ::waitpid(pid, nullptr, 0);
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const double cpu = CpuSeconds(self) + CpuSeconds(children);
  if (::write(report_fd, &cpu, sizeof cpu) != sizeof cpu) ::_exit(4);
  ::_exit(0);
}

struct Figure {
  double calls_per_second = 0;
  double server_cpu_us_per_call = 0;
};

Figure Measure(bool multi, int connections, int work_us, double seconds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  int report[2];
  if (::pipe(report) != 0) std::exit(1);
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(report[0]);
    ServerProcess(listener, connections, multi, work_us, report[1]);
  }
  ::close(report[1]);
  ::close(listener);

  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  // The clock starts once every client is connected and has made one call, so that the
  // server's start (its workers, its threads) is no part of the rate.
  std::latch ready(connections + 1);
  std::latch go(1);
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
      }
      NoDelay(fd);
      const std::string request(kRequestBytes, 'q');
      const std::string ack(kAckBytes, 'a');
      char received[kReceivedBytes];
      char reply[kReplyBytes];
      const auto call = [&] {
        return SendAll(fd, request.data(), request.size()) &&
               RecvAll(fd, received, sizeof received) && RecvAll(fd, reply, sizeof reply) &&
               SendAll(fd, ack.data(), ack.size());
      };
      const bool warm = call();
      ready.count_down();
      go.wait();
      while (warm && !stop.load(std::memory_order_relaxed) &&
             calls.load(std::memory_order_relaxed) < kCallsPerScenario && call()) {
        calls.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(fd);
    });
  }
  ready.arrive_and_wait();
  const auto started = std::chrono::steady_clock::now();
  go.count_down();
  const auto deadline = started + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && calls.load() < kCallsPerScenario) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double server_cpu = 0;
  if (::read(report[0], &server_cpu, sizeof server_cpu) != sizeof server_cpu) server_cpu = 0;
  ::close(report[0]);
  ::waitpid(server, nullptr, 0);
  const double done = static_cast<double>(calls.load());
  return {done / elapsed, done > 0 ? server_cpu * 1e6 / done : 0};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int work_us = argc > 1 ? std::atoi(argv[1]) : 60;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  constexpr int kRounds = 3;
  std::printf("work per call %d us of CPU, %d rounds of %.1f s per scenario\n", work_us,
              kRounds, seconds);
  for (int connections : {1, 64}) {
    std::vector<double> rate[2], cpu[2];
    for (int round = 0; round < kRounds; ++round) {
      for (int multi = 0; multi < 2; ++multi) {
        const Figure figure = Measure(multi == 1, connections, work_us, seconds);
        rate[multi].push_back(figure.calls_per_second);
        cpu[multi].push_back(figure.server_cpu_us_per_call);
      }
    }
    for (int multi = 0; multi < 2; ++multi) {
      std::printf("%-6s connections=%-3d calls/s=%10.0f server cpu/call=%7.1f us\n",
                  multi ? "multi" : "single", connections, Median(rate[multi]),
                  Median(cpu[multi]));
    }
    std::printf("  %d connections: multi calls/s / single calls/s (floor)   %.2f\n",
                connections, Median(rate[1]) / Median(rate[0]));
  }
  return 0;
}
