// The floor of handing calls to worker processes, with nothing but sockets: the exchange of
// the broker's binary port (the client sends a request, the server acknowledges it with a
// short package, answers, and the client acknowledges the answer) served two ways by a
// server process of its own. "single": the connection's thread does the call's work
// itself. "multi": the connection's thread passes the request to a worker process over a
// Unix socket and passes its answer back, as the master does. By default every connection
// has a worker of its own, so no call waits for a worker, which the broker cannot do
// better; with a number of workers, the connections share that many, taking a free one
// per call or handing their request to the next one given back, as the broker's pool
// does (which keeps three per processor unless its settings ask for more).
//
// The call's work is CPU time spent in the serving thread or the worker (default 60 us,
// about what the sample's get-by-key spends in the broker), "select": the sample's select
// by key through the Firebird client library on an embedded sample database, on an
// attachment of the serving thread's or of the worker's own, so that the database engine's
// cost of running in several processes (a lock table they share, a page cache each) is
// part of the floor, or both ("select+60": the select and 60 us of CPU time besides, the
// broker's own work around its select). The ratio multi / single printed here is the most
// the broker's multi-process mode can reach on this machine for such a call. Both ways take
// turns in three rounds at 1 and at 64 connections; every scenario is bounded in calls and
// in time. Beside each figure, the CPU time the server's processes (the server and its
// workers) spent per call while the clock ran, and their context switches.
//
//   forward_floor_driver [work: us | select | select+us, default 60]
//                        [seconds per scenario, default 2] [workers, default one per connection]
//                        [threads: the workers are threads of the server process (0 workers:
//                         one per connection), a control that shows what the hop costs
//                         without a second address space]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "direct_select.h"
#include "process_cost.h"
#include "sample_broker.h"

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

// With in_poll (a worker's socket) the wait is in poll: a receive asleep on a Unix socket
// is also woken whenever the peer takes in what this side sent (both share the socket's one
// wait queue), which costs a thread switch more on each side per call; a poll for input is
// not.
bool RecvAll(int fd, char* data, size_t size, bool in_poll = false) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (in_poll && ::poll(&p, 1, -1) < 0) return false;
    const ssize_t got = ::recv(fd, data, size, in_poll ? MSG_DONTWAIT : 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// What a call does where it is served.
struct WorkKind {
  int cpu_us = 0;        // CPU time to spend
  std::string database;  // when not empty, the select by key on this database first
  bool worker_threads = false;  // the workers are threads of the server, not processes
};

// One serving thread's or worker's means of doing the work.
class Worker {
 public:
  explicit Worker(const WorkKind& kind) : cpu_us_(kind.cpu_us) {
    if (!kind.database.empty()) select_ = std::make_unique<qel::bench::DirectSelect>(kind.database);
  }
  bool Work() {
    if (select_ && select_->Run(2) != 1) return false;
    const int64_t until = ThreadCpuNs() + int64_t{cpu_us_} * 1000;
    while (ThreadCpuNs() < until) {
    }
    return true;
  }

 private:
  int cpu_us_;
  std::unique_ptr<qel::bench::DirectSelect> select_;
};

// The multi-process server's workers, as the sockets to them. With one per connection a
// connection keeps its own; otherwise a call takes a free one, and when none is free it
// leaves its request and sleeps in an epoll set of its own: the next worker given back
// goes to the connection that has waited longest, the giver arms that worker's socket in
// the waiter's set and sends the waiter's request into it, so the waiter wakes once, when
// the answer is there (as the broker's pool does).
class WorkerPool {
 public:
  explicit WorkerPool(int connections) : waiters_(static_cast<size_t>(connections)) {
    for (Waiter& waiter : waiters_) waiter.wait_set = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~WorkerPool() {
    for (Waiter& waiter : waiters_) ::close(waiter.wait_set);
  }
  void Add(int fd) {
    free_.push_back(fd);
    all_.push_back(fd);
  }
  // A worker with the request of connection number `connection` sent to it; -1 when the
  // request could not be sent.
  int Take(int connection, const char* request, size_t size) {
    Waiter& waiter = waiters_[static_cast<size_t>(connection)];
    int fd = -1;
    {
      std::lock_guard lock(lock_);
      if (!free_.empty()) {
        fd = free_.front();
        free_.pop_front();
      } else {
        waiter.request = request;
        waiter.size = size;
        queue_.push_back(&waiter);
      }
    }
    if (fd >= 0) return SendAll(fd, request, size) ? fd : -1;
    epoll_event event{};
    while (::epoll_wait(waiter.wait_set, &event, 1, -1) != 1) {
      if (errno != EINTR) return -1;
    }
    return event.data.fd;
  }
  void Give(int fd) {
    Waiter* first = nullptr;
    {
      std::lock_guard lock(lock_);
      if (queue_.empty()) {
        free_.push_back(fd);
        return;
      }
      first = queue_.front();
      queue_.pop_front();
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = fd;
    if (::epoll_ctl(first->wait_set, EPOLL_CTL_MOD, fd, &event) != 0 &&
        ::epoll_ctl(first->wait_set, EPOLL_CTL_ADD, fd, &event) != 0) {
      std::perror("epoll_ctl");
      std::exit(1);
    }
    if (!SendAll(fd, first->request, first->size)) ::shutdown(fd, SHUT_RDWR);
  }
  const std::vector<int>& All() const { return all_; }

 private:
  struct Waiter {
    int wait_set = -1;
    const char* request = nullptr;
    size_t size = 0;
  };
  std::mutex lock_;
  std::deque<int> free_;
  std::deque<Waiter*> queue_;
  std::vector<Waiter> waiters_;
  std::vector<int> all_;
};

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A worker: answers every request that comes over its socket after the work.
void ServeWorker(int fd, const WorkKind& kind) {
  Worker worker(kind);
  char request[kRequestBytes];
  const std::string reply(kReplyBytes, 'r');
  while (RecvAll(fd, request, sizeof request, true)) {
    if (!worker.Work() || !SendAll(fd, reply.data(), reply.size())) break;
  }
}

// A worker process.
[[noreturn]] void WorkerLoop(int fd, const WorkKind& kind) {
  ServeWorker(fd, kind);
  ::_exit(0);
}

// One client connection on the server's side: the work is done here without a pool, in
// the connection's own worker (own_worker >= 0) or in one taken from the pool per call.
void ServeConnection(int fd, WorkerPool* pool, int connection, int own_worker,
                     const WorkKind& kind) {
  std::unique_ptr<Worker> worker;
  if (pool == nullptr) worker = std::make_unique<Worker>(kind);
  char request[kRequestBytes];
  char ack[kAckBytes];
  std::string reply(kReplyBytes, 'r');
  const std::string received(kReceivedBytes, 'k');
  while (RecvAll(fd, request, sizeof request)) {
    if (!SendAll(fd, received.data(), received.size())) break;
    if (worker) {
      if (!worker->Work()) break;
    } else {
      const int worker_fd = own_worker >= 0 ? own_worker
                                            : pool->Take(connection, request, sizeof request);
      const bool answered = worker_fd >= 0 &&
                            (own_worker < 0 || SendAll(worker_fd, request, sizeof request)) &&
                            RecvAll(worker_fd, reply.data(), reply.size(), true);
      if (own_worker < 0 && worker_fd >= 0) pool->Give(worker_fd);
      if (!answered) break;
    }
    if (!SendAll(fd, reply.data(), reply.size()) || !RecvAll(fd, ack, sizeof ack)) break;
  }
  ::close(fd);
}

// The server process: serves `connections` connections, then ends. workers_wanted: 0 in
// single-process mode, else how many workers serve the calls (one per
// connection: each keeps its own).
[[noreturn]] void ServerProcess(int listener, int connections, int workers_wanted,
                                const WorkKind& kind) {
  WorkerPool pool(connections);
  std::vector<pid_t> workers;
  std::vector<std::thread> worker_threads;
  for (int i = 0; i < workers_wanted; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(2);
    if (kind.worker_threads) {
      worker_threads.emplace_back([fd = pair[1], &kind] { ServeWorker(fd, kind); ::close(fd); });
      pool.Add(pair[0]);
      continue;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pair[0]);
      WorkerLoop(pair[1], kind);
    }
    ::close(pair[1]);
    pool.Add(pair[0]);
    workers.push_back(pid);
  }
  const bool own_workers = workers_wanted == connections;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) ::_exit(3);
    NoDelay(fd);
    threads.emplace_back(ServeConnection, fd, workers_wanted > 0 ? &pool : nullptr, i,
                         own_workers ? pool.All()[i] : -1, std::cref(kind));
  }
  for (std::thread& thread : threads) thread.join();
  for (int fd : pool.All()) ::close(fd);
  for (pid_t pid : workers) ::waitpid(pid, nullptr, 0);
  for (std::thread& thread : worker_threads) thread.join();
  ::_exit(0);
}

struct Figure {
  double calls_per_second = 0;
  double server_cpu_us_per_call = 0;
  double switches_per_call = 0;
};

Figure Measure(int workers, int connections, const WorkKind& kind, double seconds) {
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
  const pid_t server = ::fork();
  if (server == 0) ServerProcess(listener, connections, workers, kind);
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
  const qel::bench::ThreadCosts cost_before = qel::bench::ProcessTreeCosts(server);
  const auto started = std::chrono::steady_clock::now();
  go.count_down();
  const auto deadline = started + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && calls.load() < kCallsPerScenario) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The figures are read while the clients still call: a server thread or worker that ends
  // takes its CPU time with it.
  const double done = static_cast<double>(calls.load());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const qel::bench::ThreadCost spent =
      qel::bench::CostBetween(cost_before, qel::bench::ProcessTreeCosts(server));
  stop = true;
  for (std::thread& client : clients) client.join();
  ::waitpid(server, nullptr, 0);
  if (done == 0) return {};
  return {done / elapsed, spent.cpu_ns / 1e3 / done, spent.switches / done};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "60";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int pool_size = argc > 3 ? std::atoi(argv[3]) : 0;
  WorkKind kind;
  kind.worker_threads = argc > 4 && std::string(argv[4]) == "threads";
  std::unique_ptr<qel::bench::SampleFolder> sample;
  if (work.starts_with("select")) {
    sample = std::make_unique<qel::bench::SampleFolder>();
    if (!sample->Made()) {
      std::fprintf(stderr, "could not make the sample database\n");
      return 1;
    }
    kind.database = sample->Database();
    if (work.size() > 7) kind.cpu_us = std::atoi(work.c_str() + 7);
  } else {
    kind.cpu_us = std::atoi(work.c_str());
  }
  constexpr int kRounds = 3;
  std::printf("work per call: %s, %d rounds of %.1f s per scenario, workers: %s%s\n",
              kind.database.empty() ? (work + " us of CPU").c_str() : work.c_str(),
              kRounds, seconds,
              pool_size > 0 ? (std::to_string(pool_size) + " shared").c_str()
                            : "one per connection",
              kind.worker_threads ? ", threads of the server" : "");
  for (int connections : {1, 64}) {
    const int workers = pool_size > 0 ? std::min(pool_size, connections) : connections;
    std::vector<double> rate[2], cpu[2], switches[2];
    for (int round = 0; round < kRounds; ++round) {
      for (int multi = 0; multi < 2; ++multi) {
        const Figure figure = Measure(multi == 1 ? workers : 0, connections, kind, seconds);
        rate[multi].push_back(figure.calls_per_second);
        cpu[multi].push_back(figure.server_cpu_us_per_call);
        switches[multi].push_back(figure.switches_per_call);
      }
    }
    for (int multi = 0; multi < 2; ++multi) {
      std::printf("%-6s connections=%-3d calls/s=%10.0f server cpu/call=%7.1f us"
                  " switches/call=%5.2f\n",
                  multi ? "multi" : "single", connections, Median(rate[multi]),
                  Median(cpu[multi]), Median(switches[multi]));
    }
    std::printf("  %d connections: multi calls/s / single calls/s (floor)   %.2f\n",
                connections, Median(rate[1]) / Median(rate[0]));
  }
  return 0;
}
