// Clients of the long black-box runs in bench/soak/ (not part of CI): the sample's calls
// over the binary port through the tests' hand-written client, against brokers the soak
// scripts start from the built sample. Every loop is bounded in time; a broker that goes
// away is waited for (a call that finds no broker sleeps 20 ms before the next).
//
//   soak_driver rate <port> <clients> <seconds> <writes per 100>
//       reads (sample.customers.get) and writes (sample.customers.add); prints one line
//       per second: "<unix ms> <answered calls in that second>", then a total line.
//   soak_driver writes <port> <clients> <seconds> <acknowledgement file>
//       customers added and orders placed (most beyond the stock, so refused); appends
//       "C <id>" / "O <id>" for each acknowledged one to the file, flushed at once, so a
//       broker killed meanwhile leaves a true record of what was answered.
//   soak_driver check <port> <broker folder> <acknowledgement file>
//       the database (read through the broker) against the day files of the change log
//       and the acknowledgements: every committed row's record is there once, nothing of
//       what did not commit is, and every acknowledged row is in the database.
//   soak_driver silent <port> <connections> <seconds> <probe>
//       opens the connections and sends nothing for the seconds; with probe 1 one client,
//       connected before them, meanwhile calls every 100 ms and the answered share and slowest answer are
//       printed; then how many of the silent connections the broker closed. (A process's
//       descriptors are capped: the scripts spread larger counts over several processes.)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_load.h"

namespace qel {
namespace {

using namespace test;
using namespace test::sample_load;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::vector<FieldShape> kCustomerFields = {
    {"ID", 'N', 4, 0}, {"NAME", 'A', 60, 0}, {"CITY", 'A', 40, 0}};

RequestSpec Get(int32_t id) {
  return MethodRequest("sample.customers.get", kIdField, {IntValue(id)}, kCustomerFields);
}

RequestSpec Add(const std::string& name) {
  return MethodRequest("sample.customers.add", {{"NAME", 'A', 60, 0}, {"CITY", 'A', 40, 0}},
                       {TextValue(name), TextValue("Braga")}, kIdField);
}

RequestSpec ListAll() {
  return MethodRequest("sample.customers.list", {{"CITY", 'A', 40, 0}}, {std::nullopt},
                       kCustomerFields);
}

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One client's connection, made again after a call without an answer; a broker that is
// not there is waited for.
class Connection {
 public:
  explicit Connection(int32_t port) : port_(port) {}
  Answer Ask(const RequestSpec& request, const std::vector<FieldShape>& fields) {
    if (!client_) client_ = std::make_unique<WireClient>(port_);
    Answer answer = sample_load::Ask(*client_, request, fields);
    if (!answer.replied) {
      client_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return answer;
  }

 private:
  int32_t port_;
  std::unique_ptr<WireClient> client_;
};

int Rate(int32_t port, int32_t clients, int32_t seconds, int32_t writes) {
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int32_t c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      Connection connection(port);
      std::mt19937 random(9000u + static_cast<uint32_t>(c));
      while (!stop.load()) {
        const bool write = static_cast<int32_t>(random() % 100) < writes;
        const Answer answer = write ? connection.Ask(Add("rate"), kIdField)
                                    : connection.Ask(Get(2), kCustomerFields);
        if (answer.replied && answer.error.empty())
          ++answered;
        else if (answer.replied)
          ++errors;
      }
    });
  const auto start = Clock::now();
  int64_t last = 0;
  int64_t total = 0;
  for (int32_t second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    const int64_t now = answered.load();
    std::printf("%lld %lld\n", static_cast<long long>(UnixMs()),
                static_cast<long long>(now - last));
    std::fflush(stdout);
    last = now;
    total = now;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  std::printf("total %lld calls in %d s, %lld errors\n", static_cast<long long>(total), seconds,
              static_cast<long long>(errors.load()));
  return 0;
}

int Writes(int32_t port, int32_t clients, int32_t seconds, const std::string& file) {
  std::FILE* out = std::fopen(file.c_str(), "a");
  if (!out) {
    std::perror(file.c_str());
    return 2;
  }
  std::mutex lock;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int32_t c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      Connection connection(port);
      std::mt19937 random(static_cast<uint32_t>(UnixMs()) + static_cast<uint32_t>(c));
      while (Clock::now() < until) {
        const bool order = random() % 10 < 4;
        const Answer answer =
            order ? connection.Ask(Place(1 + static_cast<int32_t>(random() % 3),
                                         random() % 2 == 0 ? 1 : 3,
                                         1 + static_cast<int32_t>(random() % 3)),
                                   kIdField)
                  : connection.Ask(Add("soak"), kIdField);
        if (!answer.replied || !answer.error.empty() || answer.rows.empty()) continue;
        std::lock_guard guard(lock);
        std::fprintf(out, "%c %d\n", order ? 'O' : 'C', IntAt(answer.rows[0], 0));
        std::fflush(out);
      }
    });
  for (std::thread& t : threads) t.join();
  std::fclose(out);
  return 0;
}

// Every line of one table's day files: (kind, ID) of each key record.
std::vector<std::pair<char, int32_t>> DayRecords(const std::string& folder,
                                                 const std::string& table) {
  std::vector<std::pair<char, int32_t>> records;
  std::error_code ignored;
  for (const auto& day : fs::directory_iterator(folder + "/logs", ignored)) {
    if (!day.is_directory() || day.path().filename().string().rfind('_', 0) == 0) continue;
    std::ifstream in(day.path() / ("sample." + table + ".log"), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 3) continue;
      const size_t at = line.find(";ID=");
      records.emplace_back(line[2], at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4));
    }
  }
  return records;
}

int Check(int32_t port, const std::string& folder, const std::string& acknowledgements) {
  WireClient client(port);
  std::set<int32_t> customers;
  const Answer all = sample_load::Ask(client, ListAll(), kCustomerFields);
  if (!all.replied || !all.error.empty()) {
    std::printf("the customers could not be read: %s\n", all.error.c_str());
    return 2;
  }
  for (const Row& row : all.rows)
    if (IntAt(row, 0) >= 1000) customers.insert(IntAt(row, 0));
  std::map<int32_t, Order> orders;
  if (!OrdersHeld(client, orders)) {
    std::printf("the orders could not be read\n");
    return 2;
  }
  std::set<int32_t> acknowledged_customers, acknowledged_orders;
  {
    std::ifstream in(acknowledgements);
    char kind;
    int32_t id;
    while (in >> kind >> id) (kind == 'C' ? acknowledged_customers : acknowledged_orders).insert(id);
  }
  int broken = 0;
  auto report = [&](const std::string& what) {
    if (++broken <= 20) std::printf("BROKEN: %s\n", what.c_str());
  };
  for (int32_t id : acknowledged_customers)
    if (!customers.count(id)) report("customer " + std::to_string(id) + " acknowledged, not in the database");
  for (int32_t id : acknowledged_orders)
    if (!orders.count(id)) report("order " + std::to_string(id) + " acknowledged, not in the database");

  // Customers are inserted and never changed: one insert record per row of the database.
  std::map<int32_t, int> logged;
  int other = 0;
  for (const auto& [kind, id] : DayRecords(folder, "CUSTOMERS")) {
    if (kind == 'i' && id >= 0)
      ++logged[id];
    else
      ++other;
  }
  for (int32_t id : customers) {
    const int times = logged.count(id) ? logged[id] : 0;
    if (times != 1) report("customer " + std::to_string(id) + " logged " + std::to_string(times) + " times");
  }
  for (const auto& [id, times] : logged)
    if (id >= 1000 && !customers.count(id)) report("customer " + std::to_string(id) + " logged but not committed");
  // An order's stock update is logged by the product's key: one per committed order.
  int stock_updates = 0;
  for (const auto& [kind, id] : DayRecords(folder, "PRODUCTS"))
    if (kind == 'u') ++stock_updates;
  if (stock_updates != static_cast<int>(orders.size()))
    report(std::to_string(stock_updates) + " stock updates logged for " +
           std::to_string(orders.size()) + " committed orders");
  std::map<int32_t, int> logged_orders;
  for (const auto& [kind, id] : DayRecords(folder, "ORDERS"))
    if (kind == 'i' && id >= 0) ++logged_orders[id];
  if (!logged_orders.empty()) {
    for (const auto& [id, order] : orders)
      if (logged_orders[id] != 1) report("order " + std::to_string(id) + " logged " + std::to_string(logged_orders[id]) + " times");
    for (const auto& [id, times] : logged_orders)
      if (!orders.count(id)) report("order " + std::to_string(id) + " logged but not committed");
  }
  size_t unconfirmed = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder + "/logs/_unconfirmed", ignored)) {
    (void)entry;
    ++unconfirmed;
  }
  std::printf("database: %zu customers, %zu orders; acknowledged: %zu customers, %zu orders; "
              "day files: %zu customers inserted, %d stock updates, %zu orders inserted, %d other "
              "customer records; set aside as unconfirmed: %zu files\n",
              customers.size(), orders.size(), acknowledged_customers.size(),
              acknowledged_orders.size(), logged.size(), stock_updates, logged_orders.size(), other,
              unconfirmed);
  std::printf("%s (%d broken)\n", broken ? "CHANGE LOG BROKEN" : "change log holds", broken);
  return broken ? 1 : 0;
}

int OpenSilent(int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // in progress
  return fd;
}

int Silent(int32_t port, int32_t count, int32_t seconds, bool probe) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(count) + 100) {
    std::printf("descriptor limit %llu is below %d: raise it first (ulimit -n)\n",
                static_cast<unsigned long long>(limit.rlim_cur), count + 100);
    return 2;
  }
  // The probing client is connected (and answered once) before the silent ones come: a
  // client the broker already serves must go on being served.
  Connection client(port);
  if (probe) client.Ask(Get(2), kCustomerFields);
  std::vector<int> silent;
  silent.reserve(static_cast<size_t>(count));
  const auto opening = Clock::now();
  for (int32_t i = 0; i < count; ++i) {
    const int fd = OpenSilent(port);
    if (fd >= 0) silent.push_back(fd);
  }
  std::printf("%zu silent connections opened in %.1f s\n", silent.size(),
              std::chrono::duration<double>(Clock::now() - opening).count());
  std::fflush(stdout);

  int32_t asked = 0, answered = 0;
  double slowest = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!probe && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (probe && Clock::now() < until) {
    const auto sent = Clock::now();
    ++asked;
    const Answer answer = client.Ask(Get(2), kCustomerFields);
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    if (answer.replied && answer.error.empty()) {
      ++answered;
      slowest = std::max(slowest, took);
    }
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(100));
  }
  // How many of the silent connections the broker has closed by now.
  size_t closed = 0;
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char byte;
      if ((p.revents & (POLLHUP | POLLERR)) || ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    ::close(fd);
  }
  if (probe)
    std::printf("well-behaved client: %d of %d calls answered, slowest %.3f s\n", answered, asked,
                slowest);
  std::printf("the broker closed %zu of these %zu silent connections\n", closed, silent.size());
  return answered == asked ? 0 : 1;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return argc > i ? std::atoi(argv[i]) : 0; };
  if (mode == "rate" && argc == 6) return qel::Rate(arg(2), arg(3), arg(4), arg(5));
  if (mode == "writes" && argc == 6) return qel::Writes(arg(2), arg(3), arg(4), argv[5]);
  if (mode == "check" && argc == 5) return qel::Check(arg(2), argv[3], argv[4]);
  if (mode == "silent" && argc == 6) return qel::Silent(arg(2), arg(3), arg(4), arg(5) != 0);
  std::fprintf(stderr,
               "usage: soak_driver rate <port> <clients> <seconds> <writes per 100>\n"
               "       soak_driver writes <port> <clients> <seconds> <acknowledgement file>\n"
               "       soak_driver check <port> <broker folder> <acknowledgement file>\n"
               "       soak_driver silent <port> <connections> <seconds> <probe 0|1>\n");
  return 2;
}
