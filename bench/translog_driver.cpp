// Load driver of the transaction log: what recording one call costs beside its floor, and
// how many calls per second 64 concurrent callers make with recording on and off.
// - "floor": the same bytes a record takes (data block, record, the index's write-ahead
//   log and pages) appended to plain files with the same fsyncs in the same order, one
//   caller at a time (what one commit of a part syncs);
// - "log": TqelTransactionLog::Write of an order's parameter row and result; 64 callers
//   share each part's commits, so their calls per second beside one caller's show the
//   group commit.
// With 64 callers each call builds and saves its recordsets; recording on adds Write, off
// stops there. Every scenario is bounded in calls and in time.
//
//   translog_driver [calls per scenario, default 300] [seconds per scenario, default 20]
//
// The broker mode measures the same through the real broker: the sample as ./run.sh makes
// it, its users made by qelmkusers, every client thread logged in as the sample's "admin"
// of the application "sample" (so that its calls are recorded) and calling
// sample.customer.create, at 1 and 64 connections, with transaction_log=1 and then
// transaction_log=0 (a fresh broker each), printing on/off as a ratio:
//
//   translog_driver broker [seconds per scenario, default 10] [calls per scenario, default 100000]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/byte_stream.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "server/translog/transaction_log.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "sample_broker.h"
#include "wire/call_context.h"
#include "wire/client_recordset.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TqelRecordset> OrderParams(int32_t id, int32_t qty) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const char* name : {"ID", "CUSTOMER_ID", "PRODUCT_ID", "QTY"}) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat(std::string(name) == "ID" ? '+' : 'N');
    def.SetSize(4);
  }
  auto params = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  params->SetFieldDefs(std::move(defs));
  params->SetName("sample.orders.update");
  params->AppendValues({Variant(id), Variant(int32_t{3}), Variant(int32_t{2}), Variant(qty)});
  params->First();
  return params;
}

struct Figures {
  int64_t calls = 0;
  double seconds = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

template <class Call>
Figures Run(int threads, int64_t calls, double limit_seconds, Call call) {
  std::atomic<int64_t> next{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limit_seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int64_t i; (i = next.fetch_add(1)) < calls && Clock::now() < stop;) call(t, i);
    });
  }
  for (std::thread& thread : pool) thread.join();
  Figures figures;
  figures.calls = std::min<int64_t>(next.load(), calls);
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return figures;
}

void Append(int fd, const std::string& bytes) {
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

// --- the broker mode ---

std::string TagText(const TqelTagBag& bag) {
  TMemoryStream stream;
  bag.SaveToStream(stream);
  return stream.ToString();
}

std::unique_ptr<TqelRecordset> TextParams(const char* method, const std::vector<std::pair<const char*, char>>& fields,
                                          const std::vector<Variant>& values) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const auto& [name, letter] : fields) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat(letter);
    def.SetSize(letter == 'A' ? 60 : 4);
  }
  auto params = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  params->SetFieldDefs(std::move(defs));
  params->SetName(method);
  params->AppendValues(values);
  return params;
}

// A client thread of the sample's application, logged in as the user; each of its calls
// adds a customer (a create: recorded whatever it changed, and no two callers wait on one
// row). Answers an empty caller when the login failed.
std::function<bool()> LoggedInCaller(int32_t port, const std::string& user, const std::string& password,
                                     int client) {
  TqelTagBag context;
  context.SetTag("client_wsid", "translog-driver-" + std::to_string(::getpid()) + "-" + std::to_string(client));
  context.SetTag("client_appname", "sample");
  SetThreadCallContext(TagText(context));
  const std::string address = "127.0.0.1:" + std::to_string(port) + "@";
  auto login = TextParams("qelsystem.users.login", {{"username", 'A'}, {"password", 'A'}},
                          {Variant(user), Variant(password)});
  TqelClientRecordset answer;
  try {
    answer.SetStructure(address + "qelsystem.users.login");
  } catch (const std::exception&) {
    // No library here describes the login: the answer brings its fields.
  }
  answer.Execute(login.get());
  if (answer.GetError()) {
    std::fprintf(stderr, "login failed: %s\n", answer.GetErrorMessage().c_str());
    return {};
  }
  answer.First();
  context.SetTag("castelwyne_ticket", VarToText(answer.GetFieldValue(answer.GetFieldDefs()->IndexOf("TICKET"))));
  SetThreadCallContext(TagText(context));
  auto sequence = std::make_shared<int64_t>(0);
  return [address, client, sequence] {
    const int64_t n = (*sequence)++;
    auto params = TextParams("sample.customer.create", {{"NAME", 'A'}, {"CITY", 'A'}},
                             {Variant("Cliente " + std::to_string(client) + "-" + std::to_string(n)),
                              Variant(std::string(n % 2 == 0 ? "Lisboa" : "Porto"))});
    TqelClientRecordset call;
    try {
      call.SetStructure(address + "sample.customer.create");
    } catch (const std::exception&) {
    }
    call.Execute(params.get());
    if (call.GetError()) {
      std::fprintf(stderr, "call failed: %s\n", call.GetErrorMessage().c_str());
      return false;
    }
    return true;
  };
}

int BrokerMode(double seconds, int64_t calls) {
  namespace fs = std::filesystem;
  using bench::SampleFolder;
  const std::string settings =
      "[SERVER]\nlog_level=0\nmax_tasks=200\nmax_workers=5\nmulti_process_mode=1\n"
      "anonymous_methods=sample.*\ncache_enabled=0\nsecurity_data_source=sample\ntransaction_log=1\n\n"
      "[NSULIB]\nRangeStart=1000\nRangeEnd=2000000000\n";
  SampleFolder folder(settings);
  if (!folder.Made()) {
    std::fprintf(stderr, "the sample folder could not be made\n");
    return 1;
  }
  fs::copy_file(QEL_SECURITY_LIBRARY, folder.Path() / fs::path(QEL_SECURITY_LIBRARY).filename());
  const std::string users_file = (folder.Path() / "sample_users.txt").string();
  const std::string make_users = std::string("'") + QEL_MKUSERS_PROGRAM + "' '" + folder.Database() + "' '" +
                                 users_file + "' '" + QEL_SAMPLE_METHODS + "' >/dev/null 2>&1";
  if (std::system(make_users.c_str()) != 0) {
    std::fprintf(stderr, "qelmkusers failed\n");
    return 1;
  }
  std::string password;
  {
    std::istringstream lines(bench::ReadText(users_file));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("admin=", 0) == 0) password = line.substr(6);
    }
  }
  if (password.empty()) {
    std::fprintf(stderr, "no admin in %s\n", users_file.c_str());
    return 1;
  }

  struct Scenario {
    bool recording;
    int connections;
    bench::Figures figures;
  };
  std::vector<Scenario> scenarios = {{true, 1, {}}, {true, 64, {}}, {false, 1, {}}, {false, 64, {}}};
  int64_t records = 0;
  for (const bool recording : {true, false}) {
    std::string text = settings;
    if (!recording) text.replace(text.find("transaction_log=1"), 17, "transaction_log=0");
    bench::WriteText(folder.Path() / "qelserver.ini", text);
    TProcess broker;
    const int32_t port = folder.StartBroker(broker);
    if (port == 0) return 1;
    for (Scenario& scenario : scenarios) {
      if (scenario.recording != recording) continue;
      bench::Sample sample;
      std::atomic<int> next_client{0};
      bench::Measure(sample, scenario.connections, seconds, calls, [&] {
        const int client = next_client.fetch_add(1);
        std::function<bool()> call = LoggedInCaller(port, "admin", password, client);
        return call ? call : std::function<bool()>([] { return false; });
      });
      scenario.figures = sample.Summary();
      bench::Print(recording ? "log on" : "log off", scenario.connections, scenario.figures);
    }
    broker.Stop(25000, true);
    if (recording) {
      // The calls were recorded: the broker's own log files hold them.
      TqelTransactionLog log((folder.Path() / "translog" / "translog.tlg").string());
      const auto rows = log.Query("admin", "sample.customer.create", 0, 0, "", false);
      records = rows->GetRecordCount();
    }
  }
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
  std::printf("records written by the recording broker: %lld\n", static_cast<long long>(records));
  for (const int connections : {1, 64}) {
    const bench::Figures& on = scenarios[connections == 1 ? 0 : 1].figures;
    const bench::Figures& off = scenarios[connections == 1 ? 2 : 3].figures;
    std::printf("%-*s %.3f\n", bench::kRatioWidth,
                ("recording on/off, calls/s, " + std::to_string(connections) + " connection(s)").c_str(),
                off.calls_per_second > 0 ? on.calls_per_second / off.calls_per_second : 0);
  }
  return records > 0 ? 0 : 1;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  if (argc > 1 && std::string(argv[1]) == "broker") {
    return BrokerMode(argc > 2 ? std::atof(argv[2]) : 10, argc > 3 ? std::atoll(argv[3]) : 100000);
  }
  const int64_t calls = argc > 1 ? std::atoll(argv[1]) : 300;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  char pattern[] = "/tmp/qel_translog_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;

  // The bytes of one typical record, as Write makes them.
  auto params = OrderParams(1, 1);
  TMemoryStream block;
  params->SaveToStream(block, 17);
  TTransactionRec record;
  record.user_name = "lojista";
  record.user_group = "root\\loja";
  record.method = "sample.orders.update";
  const std::string data = block.ToString();
  const std::string record_bytes = EncodeTransactionRec(record);
  // One commit of the index: header and one leaf page to the log, the page and header to
  // the tree.
  const std::string log_bytes(4096 * 2 + 8, 'w');

  Figures floor;
  {
    const auto open = [&](const char* name) {
      return ::open((folder + "/" + name).c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    };
    const int dat = open("floor.dat");
    const int tlg = open("floor.tlg");
    const int wal = ::open((folder + "/floor.wal").c_str(), O_RDWR | O_CREAT, 0600);
    const int idx = ::open((folder + "/floor.idx").c_str(), O_RDWR | O_CREAT, 0600);
    floor = Run(1, calls, seconds, [&](int, int64_t) {
      Append(dat, data);
      ::fdatasync(dat);
      Append(tlg, record_bytes);
      ::fdatasync(tlg);
      if (::pwrite(wal, log_bytes.data(), log_bytes.size(), 0) < 0) std::abort();
      ::fdatasync(wal);
      if (::pwrite(idx, log_bytes.data(), 8192, 0) < 0) std::abort();
      ::fdatasync(idx);
      if (::ftruncate(wal, 0) != 0) std::abort();
    });
    for (const int fd : {dat, tlg, wal, idx}) ::close(fd);
  }

  Figures single;
  Figures on64;
  Figures off64;
  {
    TqelTransactionLog log(folder + "/translog/translog.tlg");
    const TDateTime when = Now();
    single = Run(1, calls, seconds, [&](int, int64_t i) {
      auto row = OrderParams(static_cast<int32_t>(i % 500), static_cast<int32_t>(i));
      log.Write("lojista", "root\\loja", *row, nullptr, 2, when);
    });
    on64 = Run(64, calls, seconds, [&](int t, int64_t i) {
      auto row = OrderParams(static_cast<int32_t>(t * 100000 + i), 1);
      TMemoryStream form;
      row->SaveToStream(form, 0);
      log.Write("user" + std::to_string(t), "root\\loja", *row, nullptr, 2, when);
    });
  }
  off64 = Run(64, calls * 20, seconds, [&](int t, int64_t i) {
    auto row = OrderParams(static_cast<int32_t>(t * 100000 + i), 1);
    TMemoryStream form;
    row->SaveToStream(form, 0);
  });
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  std::printf("floor (same bytes, same fsyncs)  %10.1f calls/s\n", floor.PerSecond());
  std::printf("log, 1 caller                    %10.1f calls/s   ratio to floor %.2f\n", single.PerSecond(),
              floor.PerSecond() > 0 ? single.PerSecond() / floor.PerSecond() : 0);
  std::printf("64 callers, recording on         %10.1f calls/s\n", on64.PerSecond());
  std::printf("64 callers, recording off        %10.1f calls/s   on/off %.4f\n", off64.PerSecond(),
              off64.PerSecond() > 0 ? on64.PerSecond() / off64.PerSecond() : 0);
  return 0;
}
