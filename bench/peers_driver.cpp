// Load driver of the broker against the peers a user would pick instead, all reading one
// customer by a random key of 100,000 rows, from the same client threads, taking turns in
// rounds at 1, 8, 64 and 256 connections:
// - "binary": the sample's get-by-key ("sample.customers.get", a script run through the
//   data pool) on the real broker's binary port in the default (multi-process) mode, its
//   data source a POSTGRES one on the tests' private PostgreSQL server
//   (scripts/pg_test_server.sh);
// - "single": the same on a second broker in the single-process mode;
// - "rest": the same method through the default-mode broker's HTTP gateway;
// - "pgbench": "pgbench -S -M prepared" on the same server (its accounts at scale 1);
// - "pgbouncer": "pgbench -S" through PgBouncer (the middle tier a user would put between
//   clients and PostgreSQL), started on loopback in transaction pooling in front of the
//   same server;
// - "firebird": the same select sent straight to a private Firebird server
//   (scripts/firebird_server.sh) holding the sample's schema with the same rows, an
//   attachment and prepared statement per client;
// - "node": a small Node.js service (bench/node_peer: node's http, npm "pg", 4 cluster
//   workers) answering the same select as JSON over the same PostgreSQL.
// For each: calls/s, median and p99 latency, and the servers' CPU per call while the clock
// runs (connections, attachments and warm-up calls left out): the serving process's own
// (the broker and its workers, PgBouncer, the Firebird server, node's processes: the
// processes' own totals, so that threads ending inside the window count too) and the
// PostgreSQL server's. pgbench's
// calls and latencies are those of its transaction log inside a window of the round's
// length that opens once all its clients are connected. The ratios of the aims close the
// run. Every scenario is bounded in calls and in time.
//
//   peers_driver [seconds per round, default 2] [calls per round, default 200000]
//                [connection counts, default 1,8,64,256] [rounds, default 3]
//                [roads, default binary,single,rest,pgbench,pgbouncer,firebird,node]
//
// QEL_BENCH_BASE_PORT, when set, is the first loopback port of those the run's servers take
// (the brokers and their gateways, PgBouncer, Node, PostgreSQL and Firebird), each the
// next free one up from it; otherwise they are free ports the system picks.
//
// QEL_BENCH_MAX_DB, when set, is the brokers' bound of database connections per process
// (MaxDB; the brokers' own default otherwise): PgBouncer keeps 16 server connections, a
// broker up to MaxDB per process, and past the server's cores more busy back ends burn
// their CPU waiting on one another.
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "direct_select.h"
#include "firebird_peer.h"
#include "foundation/process.h"
#include "http_client.h"
#include "pgbench.h"
#include "process_cost.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

using namespace bench;
using test::PgServer;

constexpr int kRows = 100000;
constexpr int kKeys = 1024;
// PostgreSQL's connections: pgbench's and node's and the broker's pools at the most
// connections at once, and room for the ones of the rounds before.
constexpr char kMaxConnections[] = "1200";

std::string LoadAverage() {
  std::string text = ReadText("/proc/loadavg");
  const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return text.substr(0, third);
}

std::vector<int> ReadCounts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atoi(item.c_str()) > 0) counts.push_back(std::atoi(item.c_str()));
  return counts;
}

// Random keys of the whole table, the same list for every road.
std::vector<int32_t> Keys() {
  std::vector<int32_t> keys;
  std::mt19937 random(47);
  for (int k = 0; k < kKeys; ++k) keys.push_back(static_cast<int32_t>(random() % kRows) + 1);
  return keys;
}

// The key each call of one client reads: the list from a start of its own.
class KeyCursor {
 public:
  explicit KeyCursor(const std::vector<int32_t>& keys) : keys_(keys) {
    static std::atomic<size_t> next_start{0};
    at_ = next_start.fetch_add(97) % keys_.size();
  }
  size_t Next() { return at_ = (at_ + 1) % keys_.size(); }

 private:
  const std::vector<int32_t>& keys_;
  size_t at_ = 0;
};

// What the servers spent over the timed calls of one road, summed over its rounds.
struct ServerCost {
  double own_ns = 0;
  double database_ns = 0;
};

// The timed window of a round: the CPU of the serving process (and its children) and of
// the PostgreSQL server (when the road reads it) between the clock's start and stop.
// The serving process's own figure is the larger of its threads' (precise, but blind to a
// thread that ended inside the window: a server that ends idle threads would seem to spend
// nothing) and its processes' totals (which keep the ended threads', in clock ticks).
Window CostWindow(ServerCost& cost, const std::string& own_pid, const std::string& postmaster) {
  struct Readings {
    ThreadCosts own, own_totals, database;
  };
  auto before = std::make_shared<Readings>();
  const auto read = [own_pid, postmaster](Readings& readings) {
    if (!own_pid.empty()) {
      readings.own = ProcessTreeCosts(std::atoi(own_pid.c_str()));
      readings.own_totals = ProcessTreeTotals(std::atoi(own_pid.c_str()));
    }
    if (!postmaster.empty()) readings.database = ProcessTreeCosts(std::atoi(postmaster.c_str()));
  };
  return Window{[before, read] { read(*before); },
                [before, read, &cost] {
                  Readings after;
                  read(after);
                  cost.own_ns += std::max(CostBetween(before->own, after.own).cpu_ns,
                                          CostBetween(before->own_totals, after.own_totals).cpu_ns);
                  cost.database_ns += CostBetween(before->database, after.database).cpu_ns;
                }};
}

// --- PgBouncer ------------------------------------------------------------------------------

// The connections a server listening on the loopback port has accepted and that are open
// (the kernel's table of IPv4 sockets: local address 127.0.0.1 on the port, established).
size_t EstablishedOn(int32_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (from == local && state == "01") ++count;
  }
  return count;
}

// PgBouncer on a free loopback port in transaction pooling, in front of the private
// server, its clients let in without a password (loopback only) and its server logins made
// with the server user's; its port, 0 when it did not start. It refuses to run as root:
// then it runs as the server's system user ("postgres"), in a folder of its own.
int32_t StartPgBouncer(TProcess& bouncer, const fs::path& folder) {
  const int32_t port = FreePort();
  fs::create_directories(folder);
  const passwd* postgres = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr;
  const fs::path users = folder / "userlist.txt";
  WriteText(users, "\"qel\" \"" + PgServer::Password() + "\"\n");
  ::chmod(users.c_str(), 0600);
  const fs::path settings = folder / "pgbouncer.ini";
  WriteText(settings,
            "[databases]\nqeltest = host=127.0.0.1 port=" + std::to_string(PgServer::Port()) +
                " dbname=qeltest user=qel\n\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " +
                std::to_string(port) + "\nunix_socket_dir =\nauth_type = trust\nauth_file = " +
                users.string() + "\npool_mode = transaction\ndefault_pool_size = 16\n"
                "max_client_conn = 1000\nlog_connections = 0\nlog_disconnections = 0\n"
                "logfile = " + (folder / "pgbouncer.log").string() +
                "\npidfile = " + (folder / "pgbouncer.pid").string() + "\n");
  const std::string program = fs::exists("/usr/sbin/pgbouncer") ? "/usr/sbin/pgbouncer" : "pgbouncer";
  bouncer.SetStopWait(5000);
  if (postgres != nullptr) {
    for (const fs::path& path : {folder, users, settings})
      if (::chown(path.c_str(), postgres->pw_uid, postgres->pw_gid) != 0) return 0;
    // setpriv becomes the program: the process is PgBouncer's own.
    bouncer.Start("setpriv", {"--reuid=postgres", "--regid=postgres", "--init-groups", "--",
                              program, "-q", settings.string()},
                  folder.string(), true, false);
  } else {
    bouncer.Start(program, {"-q", settings.string()}, folder.string(), true, false);
  }
  for (int i = 0; i < 100 && bouncer.IsRunning(); ++i) {
    std::string output;
    if (RunCommand("psql -h 127.0.0.1 -p " + std::to_string(port) +
                       " -U qel -d qeltest -At -c 'select 1' 2>&1",
                   output) &&
        output.find('1') != std::string::npos)
      return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "PgBouncer did not start: %s\n", ReadText(folder / "pgbouncer.log").c_str());
  return 0;
}

// --- pgbench ------------------------------------------------------------------------------

// One select-only round of pgbench at `connections` clients, its transactions logged: the
// window of `seconds` opens once all its clients are connected (the server has that many
// more backends; password logins of many clients take long on a busy machine, so pgbench
// is given time to spare and stopped once the window closed), and the transactions that
// ended in it make the round's figures.
// Through PgBouncer (bouncer_port and bouncer_pid given) the statements go unprepared
// (its transaction pooling keeps no prepared statement of a client), the clients count as
// connected once PgBouncer holds their connections, and PgBouncer's CPU is the road's own.
bool PgbenchWindow(const std::string& program, const fs::path& folder, double seconds,
                   int connections, Sample& sample, ServerCost& cost, int32_t bouncer_port = 0,
                   const std::string& bouncer_pid = {}) {
  constexpr int kConnectSeconds = 120;
  const std::string postmaster = PostmasterPid();
  const std::map<std::string, double> earlier = BackendWaits();
  const size_t earlier_clients = bouncer_port != 0 ? EstablishedOn(bouncer_port) : 0;
  // pgbench's backends: those the server did not have before; or its connections to PgBouncer.
  const auto connected = [&] {
    if (bouncer_port != 0) {
      const size_t open = EstablishedOn(bouncer_port);
      return open > earlier_clients ? open - earlier_clients : 0;
    }
    size_t count = 0;
    for (const auto& [pid, waits] : BackendWaits()) count += earlier.count(pid) == 0 ? 1 : 0;
    return count;
  };
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  const fs::path said = folder / "output.txt";
  const int output = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  TProcess pgbench;
  pgbench.SetOutputHandle(output);
  pgbench.Start(program,
                {"-h", "127.0.0.1", "-p", std::to_string(bouncer_port != 0 ? bouncer_port : PgServer::Port()),
                 "-U", "qel", "-n", "-S", "-M", bouncer_port != 0 ? "simple" : "prepared", "-c",
                 std::to_string(connections), "-j",
                 std::to_string(std::min(connections, 8)), "-T",
                 std::to_string(PgbenchSeconds(seconds) + kConnectSeconds), "-l",
                 "--log-prefix=" + (folder / "log").string(), "qeltest"},
                folder.string(), true, false);
  ::close(output);
  const auto give_up = Clock::now() + std::chrono::seconds(kConnectSeconds);
  while (connected() < static_cast<size_t>(connections) && Clock::now() < give_up &&
         pgbench.IsRunning())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ServerCost spent;
  const Window window = CostWindow(spent, bouncer_pid, postmaster);
  window.opened();
  const auto opened = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  window.closed();
  const auto closed = std::chrono::system_clock::now();
  // Its clients write their logs through buffers: what ended in the window is written
  // well before this.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pgbench.Stop(5000, true);
  cost.own_ns += spent.own_ns;
  cost.database_ns += spent.database_ns;
  const auto micros = [](std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  };
  const long long from = micros(opened), to = micros(closed);
  // "client transaction latency script epoch-seconds microseconds", one line a transaction.
  std::vector<double> latencies;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.path().filename().string().rfind("log.", 0) != 0) continue;
    std::ifstream log(entry.path());
    long long client, transaction, latency, script, epoch, micro;
    while (log >> client >> transaction >> latency >> script >> epoch >> micro) {
      log.ignore(1 << 20, '\n');
      const long long ended = epoch * 1000000 + micro;
      if (ended >= from && ended < to) latencies.push_back(static_cast<double>(latency));
    }
  }
  const bool answered = !latencies.empty();
  if (!answered) std::fprintf(stderr, "pgbench made no call in its window:\n%s\n", ReadText(said).c_str());
  fs::remove_all(folder, ignored);
  sample.elapsed += static_cast<double>(to - from) / 1e6;
  sample.latencies.push_back(std::move(latencies));
  return answered;
}

// --- Node.js ------------------------------------------------------------------------------

// The Node service started on a free port over the private server; its port, 0 when it
// did not answer a get in time.
int32_t StartNode(TProcess& node) {
  const int32_t port = FreePort();
  ::setenv("NODE_PEER_PORT", std::to_string(port).c_str(), 1);
  ::setenv("PGHOST", "127.0.0.1", 1);
  ::setenv("PGPORT", std::to_string(PgServer::Port()).c_str(), 1);
  ::setenv("PGUSER", "qel", 1);
  ::setenv("PGDATABASE", "qeltest", 1);
  ::setenv("PGPASSWORD", PgServer::Password().c_str(), 1);
  node.SetStopWait(5000);
  node.Start("node", {"server.js"}, QEL_NODE_PEER_DIR, true, false);
  ::unsetenv("PGPASSWORD");
  for (int i = 0; i < 300 && node.IsRunning(); ++i) {
    HttpClient client(port);
    std::string body;
    if (client.Get("/customers/get?ID=2", &body) && body.find("Bruno Lima") != std::string::npos)
      return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "the Node.js service did not answer\n");
  return 0;
}

// --- Firebird -----------------------------------------------------------------------------

// The sample's customers grown to the rows PostgreSQL holds, through the server.
bool GrowFirebirdCustomers(const std::string& remote, const std::string& password,
                           const fs::path& folder) {
  const fs::path script = folder / "grow.sql";
  WriteText(script,
            "set term ^;\nexecute block as declare n integer = 4; begin\n"
            "  while (n <= " + std::to_string(kRows) + ") do begin\n"
            "    insert into CUSTOMERS (ID, NAME, CITY) values (:n, 'Customer ' || :n,"
            " 'City ' || mod(:n, 50));\n    n = n + 1;\n  end\nend^\nset term ;^\ncommit;\n");
  ::setenv("ISC_USER", "SYSDBA", 1);
  ::setenv("ISC_PASSWORD", password.c_str(), 1);
  std::string output;
  const bool grown =
      RunCommand("isql-fb -q -i '" + script.string() + "' '" + remote + "'", output);
  ::unsetenv("ISC_PASSWORD");
  ::unsetenv("ISC_USER");
  if (!grown || !output.empty()) std::fprintf(stderr, "isql-fb said: %s\n", output.c_str());
  return grown;
}

// --- the roads ----------------------------------------------------------------------------

struct Road {
  using MakeCaller = std::function<std::function<bool()>()>;
  Road(std::string name, MakeCaller make_caller, std::string own_pid, bool reads_postgres = true)
      : name(std::move(name)),
        make_caller(std::move(make_caller)),
        own_pid(std::move(own_pid)),
        reads_postgres(reads_postgres) {}

  std::string name;
  MakeCaller make_caller;  // empty for pgbench (through PgBouncer when bouncer_port is set)
  std::string own_pid;     // empty for pgbench, PgBouncer's through it
  bool reads_postgres;
  int32_t bouncer_port = 0;
  // Per connection count.
  std::map<int, Sample> samples;
  std::map<int, ServerCost> costs;
  std::map<int, CallFigures> figures;
};

void PrintRoad(const Road& road, int connections) {
  const CallFigures& f = road.figures.at(connections);
  const ServerCost& cost = road.costs.at(connections);
  const double calls = std::max<double>(static_cast<double>(f.calls), 1);
  std::printf("%-8s connections=%-3d calls/s=%8.0f p50=%8.1f us p99=%8.1f us cpu/call: own=%6.1f us"
              " postgres=%6.1f us total=%6.1f us (%lld calls)%s\n",
              road.name.c_str(), connections, f.calls_per_second, f.median_us, f.p99_us,
              cost.own_ns / 1000.0 / calls, cost.database_ns / 1000.0 / calls,
              (cost.own_ns + cost.database_ns) / 1000.0 / calls, static_cast<long long>(f.calls),
              f.failed ? " FAILED" : "");
  std::fflush(stdout);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::bench;
  const auto [seconds, max_calls] = ReadBounds(argc, argv);
  const std::vector<int> counts = ReadCounts(argc > 3 ? argv[3] : "1,8,64,256");
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const std::string wanted =
      std::string(",") + (argc > 5 ? argv[5] : "binary,single,rest,pgbench,pgbouncer,firebird,node") + ",";
  const auto wants = [&](const char* road) {
    return wanted.find(std::string(",") + road + ",") != std::string::npos;
  };
  std::printf("load average at the start: %s\n", LoadAverage().c_str());

  // --- PostgreSQL: the sample's customers grown to kRows, pgbench's accounts at scale 1.
  const std::string pgbench = FindPgbench();
  if (pgbench.empty()) {
    std::fprintf(stderr, "pgbench not found (postgresql-15, scripts/install_deps.sh)\n");
    return 1;
  }
  ::setenv("QEL_PG_MAX_CONNECTIONS", kMaxConnections, 1);
  if (BasePort() > 0) ::setenv("QEL_PG_TEST_PORT", std::to_string(FreePort()).c_str(), 1);
  if (!PgServer::Start()) {
    std::fprintf(stderr, "PostgreSQL server not started: %s\n", PgServer::Error().c_str());
    return 1;
  }
  const std::string schema = ReadText(QEL_SAMPLE_SCHEMA_POSTGRES);
  const std::string loaded = PgServer::Psql(
      "drop schema public cascade; create schema public;\n" + schema +
      "\ninsert into CUSTOMERS (ID, NAME, CITY) select n, 'Customer ' || n, 'City ' || (n % 50)"
      " from generate_series(4, " + std::to_string(kRows) + ") as n;\nanalyze CUSTOMERS;\n");
  std::string output;
  if (loaded.find("ERROR") != std::string::npos ||
      !RunCommand(PgbenchCommand(pgbench, "-i -q -s 1"), output)) {
    std::fprintf(stderr, "the PostgreSQL tables were not made:\n%s%s\n", loaded.c_str(),
                 output.c_str());
    return 1;
  }
  const std::string postmaster = PostmasterPid();

  // --- the broker on PostgreSQL in the default (multi-process) mode, with its gateway, and
  // a second one in the single-process mode.
  const auto settings = [](int mode) {
    std::string text = SampleFolder::kSettings;
    const std::string line = "multi_process_mode=1";
    text.replace(text.find(line), line.size(), "multi_process_mode=" + std::to_string(mode));
    if (const char* max_db = std::getenv("QEL_BENCH_MAX_DB"); max_db != nullptr && std::atoi(max_db) > 0)
      text.replace(text.find("[SERVER]\n"), 9, "[SERVER]\nMaxDB=" + std::to_string(std::atoi(max_db)) + "\n");
    return text;
  };
  SampleFolder folder(settings(2), PgServer::DataSourceEntry());
  if (!folder.Made()) {
    std::fprintf(stderr, "the broker's folder could not be made\n");
    return 1;
  }
  const int32_t http_port = FreePort();
  folder.WriteGatewayConfig(http_port, "sample.customers.get");
  TProcess broker;
  const int32_t port = folder.StartBroker(broker);
  if (port == 0) return 1;
  std::unique_ptr<SampleFolder> single_folder;
  TProcess single_broker;
  int32_t single_port = 0;
  if (wants("single")) {
    single_folder = std::make_unique<SampleFolder>(settings(1), PgServer::DataSourceEntry());
    if (!single_folder->Made() || (single_port = single_folder->StartBroker(single_broker)) == 0) {
      broker.Stop(5000, true);
      return 1;
    }
  }
  // --- PgBouncer in front of the same server.
  TProcess bouncer;
  int32_t bouncer_port = 0;
  const fs::path bouncer_folder = fs::temp_directory_path() / ("qelpgbouncer-" + std::to_string(::getpid()));
  if (wants("pgbouncer") && (bouncer_port = StartPgBouncer(bouncer, bouncer_folder)) == 0) {
    broker.Stop(5000, true);
    return 1;
  }
  const std::vector<int32_t> keys = Keys();
  std::vector<std::string> requests;
  for (const int32_t key : keys) {
    requests.push_back(RequestPackage("sample.customers.get", "ID", key,
                                      {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                                       Definition("CITY", 'A', 40, 0)}));
  }
  {
    HttpClient rest(http_port);
    std::string body;
    for (int i = 0; i < 300 && !rest.Get("/api/sample/customers/get?ID=2&$format=json", &body); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (body.find("Bruno Lima") == std::string::npos ||
        RecordedAnswer(port, requests[0]).find("Customer") == std::string::npos) {
      std::fprintf(stderr, "the broker did not answer its rows: %s %s\n", body.c_str(),
                   ReadText(folder.Path() / "stderr.txt").c_str());
      broker.Stop(5000, true);
      return 1;
    }
  }

  // --- the Firebird server with the same rows.
  PrepareEngineRoot();
  std::unique_ptr<PeerServer> firebird;
  std::unique_ptr<SampleFolder> made;
  std::string remote, fb_password;
  if (wants("firebird")) {
    firebird = std::make_unique<PeerServer>();
    made = std::make_unique<SampleFolder>();
    if (!firebird->Started() || !made->Made()) {
      std::fprintf(stderr, "the Firebird server or its database could not be made\n");
      return 1;
    }
    fs::create_directories(firebird->DataFolder());
    const std::string database = (firebird->DataFolder() / "sample.fdb").string();
    fs::copy_file(made->Database(), database);
    remote = "127.0.0.1/" + firebird->Port() + ":" + database;
    fb_password = firebird->Password();
    if (!GrowFirebirdCustomers(remote, fb_password, made->Path()) ||
        DirectSelect(remote, fb_password).Run(kRows) != 1) {
      std::fprintf(stderr, "the Firebird database did not get its rows\n");
      return 1;
    }
  }

  // --- the Node.js service.
  TProcess node;
  int32_t node_port = 0;
  if (wants("node") && (node_port = StartNode(node)) == 0) {
    broker.Stop(5000, true);
    return 1;
  }

  std::vector<Road> roads;
  const std::string broker_pid = std::to_string(broker.ProcessId());
  const auto binary_road = [&](const char* name, int32_t binary_port, const std::string& own) {
    return Road{name, [&, binary_port]() -> std::function<bool()> {
                  auto connection = std::make_shared<Connection>(binary_port);
                  auto cursor = std::make_shared<KeyCursor>(keys);
                  return [connection, cursor, &requests] {
                    return BrokerCall(*connection, requests[cursor->Next()]);
                  };
                },
                own};
  };
  if (wants("binary")) roads.push_back(binary_road("binary", port, broker_pid));
  if (wants("single"))
    roads.push_back(binary_road("single", single_port, std::to_string(single_broker.ProcessId())));
  // Calls GET prefix + key + suffix.
  const auto http_road = [&](const char* name, int32_t http, const std::string& prefix,
                             const std::string& suffix, const std::string& own) {
    return Road{name, [&, http, prefix, suffix]() -> std::function<bool()> {
                  auto client = std::make_shared<HttpClient>(http);
                  auto cursor = std::make_shared<KeyCursor>(keys);
                  return [client, cursor, &keys, prefix, suffix] {
                    return client->Get(prefix + std::to_string(keys[cursor->Next()]) + suffix);
                  };
                },
                own};
  };
  if (wants("rest")) {
    roads.push_back(
        http_road("rest", http_port, "/api/sample/customers/get?ID=", "&$format=json", broker_pid));
  }
  if (wants("pgbench")) roads.emplace_back("pgbench", Road::MakeCaller{}, std::string());
  if (wants("pgbouncer")) {
    roads.emplace_back("pgbouncer", Road::MakeCaller{}, std::to_string(bouncer.ProcessId()));
    roads.back().bouncer_port = bouncer_port;
  }
  if (wants("firebird")) {
    roads.emplace_back("firebird", [&]() -> std::function<bool()> {
                       auto select = std::make_shared<DirectSelect>(remote, fb_password);
                       auto cursor = std::make_shared<KeyCursor>(keys);
                       return [select, cursor, &keys] { return select->Run(keys[cursor->Next()]) == 1; };
                     },
                     firebird->Pid(), false);
  }
  if (wants("node"))
    roads.push_back(http_road("node", node_port, "/customers/get?ID=", "", std::to_string(node.ProcessId())));

  const fs::path pgbench_logs = folder.Path() / "pgbench";
  bool failed = false;
  for (const int connections : counts) {
    std::printf("-- %d connections, load average %s\n", connections, LoadAverage().c_str());
    for (int round = 0; round < rounds; ++round) {
      for (Road& road : roads) {
        Sample& sample = road.samples[connections];
        ServerCost& cost = road.costs[connections];
        if (!road.make_caller) {
          if (!PgbenchWindow(pgbench, pgbench_logs, seconds, connections, sample, cost,
                             road.bouncer_port, road.own_pid))
            sample.failed = true;
          continue;
        }
        Measure(sample, connections, seconds, std::max<int64_t>(max_calls, 1), road.make_caller,
                CostWindow(cost, road.own_pid, road.reads_postgres ? postmaster : std::string()));
      }
    }
    for (Road& road : roads) {
      road.figures[connections] = road.samples[connections].Summary();
      road.samples.erase(connections);
      failed = failed || road.figures[connections].failed;
      PrintRoad(road, connections);
    }
  }
  std::printf("load average at the end: %s\n", LoadAverage().c_str());

  // --- the ratios of the aims.
  const auto find = [&](const char* name) -> const Road* {
    for (const Road& road : roads)
      if (road.name == name) return &road;
    return nullptr;
  };

  const auto per_call = [](const Road& road, int c, bool own) {
    const ServerCost& cost = road.costs.at(c);
    return (own ? cost.own_ns : cost.own_ns + cost.database_ns) /
           std::max<double>(static_cast<double>(road.figures.at(c).calls), 1);
  };
  const auto rate = [](const Road& a, const Road& b, int c) {
    return a.figures.at(c).calls_per_second / std::max(b.figures.at(c).calls_per_second, 1.0);
  };
  std::printf("ratios (none against a road that failed):\n");
  const auto answered = [](const Road* road, int c) {
    return road != nullptr && !road->figures.at(c).failed && road->figures.at(c).calls > 0;
  };
  for (const int c : counts) {
    const auto road = [&](const char* name) { return answered(find(name), c) ? find(name) : nullptr; };
    const Road* binary = road("binary");
    const Road* single = road("single");
    const Road* rest = road("rest");
    const Road* pg = road("pgbench");
    const Road* bouncer_road = road("pgbouncer");
    const Road* fb = road("firebird");
    const Road* js = road("node");
    const std::string at = std::to_string(c) + " connections: ";
    if (binary != nullptr && pg != nullptr) {
      const double pg_cpu = per_call(*pg, c, false);
      const std::string own = at + "broker cpu/call / PostgreSQL's under pgbench";
      const std::string total = at + "(broker + its PostgreSQL) cpu/call / pgbench's";
      if (c <= 8) PrintRatio(kRatioWidth, own.c_str(), per_call(*binary, c, true) / pg_cpu, "<=", 1.5);
      else std::printf("  %-*s %6.2f\n", kRatioWidth, own.c_str(), per_call(*binary, c, true) / pg_cpu);
      std::printf("  %-*s %6.2f\n", kRatioWidth, total.c_str(), per_call(*binary, c, false) / pg_cpu);
      const std::string calls = at + "broker calls/s / pgbench's";
      if (c >= 64) PrintRatio(kRatioWidth, calls.c_str(), rate(*binary, *pg, c), ">=", 1.0);
      else std::printf("  %-*s %6.2f\n", kRatioWidth, calls.c_str(), rate(*binary, *pg, c));
    }
    if (binary != nullptr && bouncer_road != nullptr) {
      const std::string calls = at + "broker calls/s / PgBouncer's";
      if (c >= 64) PrintRatio(kRatioWidth, calls.c_str(), rate(*binary, *bouncer_road, c), ">=", 0.8);
      else std::printf("  %-*s %6.2f\n", kRatioWidth, calls.c_str(), rate(*binary, *bouncer_road, c));
      const std::string cpu = at + "(broker + PostgreSQL) / (PgBouncer + PostgreSQL) cpu/call";
      const double ratio = per_call(*binary, c, false) / per_call(*bouncer_road, c, false);
      if (c == 8 || c == 64) PrintRatio(kRatioWidth, cpu.c_str(), ratio, "<=", 1.5);
      else std::printf("  %-*s %6.2f\n", kRatioWidth, cpu.c_str(), ratio);
    }
    if (binary != nullptr && single != nullptr) {
      const std::string what = at + "default mode calls/s / single-process mode's";
      std::printf("  %-*s %6.2f\n", kRatioWidth, what.c_str(), rate(*binary, *single, c));
      const std::string cpu = at + "default mode broker cpu/call / single-process mode's";
      std::printf("  %-*s %6.2f\n", kRatioWidth, cpu.c_str(),
                  per_call(*binary, c, true) / per_call(*single, c, true));
    }
    if (rest != nullptr && js != nullptr) {
      const std::string what = at + "rest calls/s / node's (4 workers)";
      if (c >= 64) PrintRatio(kRatioWidth, what.c_str(), rate(*rest, *js, c), ">=", 2.0);
      else std::printf("  %-*s %6.2f\n", kRatioWidth, what.c_str(), rate(*rest, *js, c));
    }
    if (binary != nullptr && fb != nullptr) {
      const std::string what = at + "broker calls/s / Firebird server's direct select";
      std::printf("  %-*s %6.2f\n", kRatioWidth, what.c_str(), rate(*binary, *fb, c));
    }
    for (const Road* tail : {rest, binary}) {
      if (tail == nullptr || c != 256) continue;
      const CallFigures& f = tail->figures.at(c);
      const std::string what = at + tail->name + " p99 / p50";
      PrintRatio(kRatioWidth, what.c_str(), f.p99_us / std::max(f.median_us, 0.001), "<=", 4.0);
    }
  }
  if (node_port != 0) node.Stop(5000, true);
  if (bouncer_port != 0) bouncer.Stop(5000, true);
  std::error_code ignored;
  fs::remove_all(bouncer_folder, ignored);
  if (single_port != 0) single_broker.Stop(5000, true);
  broker.Stop(5000, true);
  PgServer::Stop();
  return failed ? 1 : 0;
}
