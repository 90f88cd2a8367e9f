// Load driver of the road of a script method: the sample's "sample.customers.get" (one
// customer by key, a script run through the data pool on an embedded Firebird database)
// called over TCP on the real broker program, started here as a child process over a
// sample database made by qelmkdb in a folder of its own. Beside it, in the same run:
// - "select": the same select by key through the Firebird client library directly on the
//   same database file (prepared once; one execute and fetch per call; each thread with
//   its own attachment);
// - "native": call_driver's in-process method answering one row, on a broker core in
//   this process, called over TCP by the same client as the script method.
// At one connection the script call's median is held against native + select; at 64
// connections its calls per second against the native method's. Every scenario is bounded
// in calls and in time.
//
//   road_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
//               [script: measure the script road alone, for a profiler on the broker]
#include <arpa/inet.h>
#include <ibase.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/library_method.h"
#include "db/firebird/fb_client.h"
#include "foundation/process.h"
#include "server/server.h"
#include "server/socket_listener.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- bytes ----------------------------------------------------------------------------

std::string Le32(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

std::string Block(const std::string& bytes) {
  return Le32(static_cast<int32_t>(bytes.size())) + bytes;
}

int32_t ReadLe32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return static_cast<int32_t>(v);
}

// A compact definition entry (format version 37): name, type, size, flags, decimals,
// record type, calculation, projection, no nested set, source expression.
std::string Definition(const std::string& name, char letter, uint16_t size, uint8_t decimals) {
  std::string entry(1, static_cast<char>(name.size()));
  entry += name;
  entry += letter;
  entry += static_cast<char>(size & 0xFF);
  entry += static_cast<char>(size >> 8);
  entry += std::string(2, '\0');
  entry += static_cast<char>(decimals);
  entry += std::string(1, '\0') + std::string(2, '\0') + std::string(1, '\0') +
           std::string(1, '\0') + std::string(2, '\0');
  return entry;
}

std::string Definitions(const std::string& method, uint8_t kind,
                        const std::vector<std::string>& entries) {
  std::string defs(1, '\x01');
  defs += Block("") + Block(method);
  defs += std::string("\x00\x00\x25\x00", 4);
  defs += static_cast<char>(kind);
  defs += Le32(static_cast<int32_t>(entries.size()));
  for (const std::string& entry : entries) defs += entry;
  return defs;
}

// "QEL1", one command calling the method with one integer parameter, marker 1004; the
// result fields it asks for are the three fields both methods answer.
std::string RequestPackage(const std::string& method, const std::string& parameter,
                           int32_t value) {
  const std::string result_defs = Definitions(
      method, 0, {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                  Definition("CITY", 'A', 40, 0)});
  const std::string tags = Le32(1) + Block("QELRESULT/REQUESTED/1.0") + Block(result_defs);
  const std::string row = std::string("\x04\x00\x00\x00\x00", 5) + Le32(value);
  std::string form = std::string("\x01\x01", 2) + Block(tags) +
                     Block(Definitions(method, 1, {Definition(parameter, 'N', 4, 0)})) +
                     Block(row) + Block(Le32(0) + Le32(static_cast<int32_t>(row.size())));
  std::string header(132, '\0');
  header[4] = static_cast<char>(method.size());
  header.replace(5, method.size(), method);
  header.replace(108, 4, Le32(-1));
  return "QEL1" + Le32(1002) + Block(header) + Le32(1003) + Block("") + Le32(1001) + form +
         Le32(1004);
}

// --- a blocking loopback connection ------------------------------------------------------

class Connection {
 public:
  explicit Connection(int32_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool Receive(char* into, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    if (record_ != nullptr) record_->append(into, n);
    return true;
  }
  // Keeps a copy of every byte received from now on.
  void Record(std::string* into) { record_ = into; }
  bool Skip(size_t n) {
    char buffer[65536];
    while (n > 0) {
      const size_t piece = std::min(n, sizeof buffer);
      if (!Receive(buffer, piece)) return false;
      n -= piece;
    }
    return true;
  }
  int32_t Int32() {
    char bytes[4];
    return Receive(bytes, 4) ? ReadLe32(bytes) : INT32_MIN;
  }
  bool SkipBlock() {
    const int32_t n = Int32();
    return n >= 0 && Skip(static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string* record_ = nullptr;
};

// One call on a broker: request, "RECVOK", the reply package, our "RECVOK".
bool BrokerCall(Connection& connection, const std::string& request) {
  char bytes[8];
  if (!connection.Send(request) || !connection.Receive(bytes, 6)) return false;
  if (std::memcmp(bytes, "RECVOK", 6) != 0) return false;
  if (!connection.Receive(bytes, 4) || std::memcmp(bytes, "QEL1", 4) != 0) return false;
  if (connection.Int32() != 1002 || !connection.SkipBlock() || connection.Int32() != 1003 ||
      !connection.SkipBlock()) {
    return false;
  }
  if (connection.Int32() != 1001 || !connection.Receive(bytes, 2)) return false;
  const bool definitions = (bytes[1] & 0x01) != 0;
  if (!connection.SkipBlock() || (definitions && !connection.SkipBlock())) return false;
  if (!connection.SkipBlock() || !connection.SkipBlock()) return false;
  return connection.Int32() == 1004 && connection.Send("RECVOK");
}

// The broker's whole answer to one request (empty when the exchange failed).
std::string RecordedAnswer(int32_t port, const std::string& request) {
  Connection connection(port);
  std::string answer;
  connection.Record(&answer);
  return connection.Connected() && BrokerCall(connection, request) ? answer : std::string();
}

// --- the select through the client library directly ---------------------------------------

constexpr char kSelect[] = "select ID, NAME, CITY from CUSTOMERS where ID = ?";

// One attachment, transaction and prepared statement; Run executes it for a key and
// fetches its rows, reading every column.
class DirectSelect {
 public:
  explicit DirectSelect(const std::string& database) {
    auto* dpb = FbUtil()->getXpbBuilder(&status_, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status_, isc_dpb_user_name, "SYSDBA");
    dpb->insertString(&status_, isc_dpb_lc_ctype, "NONE");
    attachment_ = FbProvider()->attachDatabase(&status_, database.c_str(),
                                               dpb->getBufferLength(&status_),
                                               dpb->getBuffer(&status_));
    dpb->dispose();
    status_.Check();
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
                                 isc_tpb_wait};
    transaction_ = attachment_->startTransaction(&status_, sizeof tpb, tpb);
    status_.Check();
    statement_ = attachment_->prepare(&status_, transaction_, 0, kSelect, 3,
                                      Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    status_.Check();
    in_ = statement_->getInputMetadata(&status_);
    out_ = statement_->getOutputMetadata(&status_);
    status_.Check();
    in_buffer_.resize(in_->getMessageLength(&status_));
    out_buffer_.resize(out_->getMessageLength(&status_));
    key_offset_ = in_->getOffset(&status_, 0);
    key_null_offset_ = in_->getNullOffset(&status_, 0);
    status_.Check();
  }
  ~DirectSelect() {
    FbStatus status;
    if (in_ != nullptr) in_->release();
    if (out_ != nullptr) out_->release();
    if (statement_ != nullptr) statement_->free(&status);
    if (transaction_ != nullptr) transaction_->commit(&status);
    if (attachment_ != nullptr) attachment_->detach(&status);
  }
  DirectSelect(const DirectSelect&) = delete;
  DirectSelect& operator=(const DirectSelect&) = delete;

  int64_t Run(int32_t key) {
    std::memcpy(in_buffer_.data() + key_offset_, &key, sizeof key);
    std::memset(in_buffer_.data() + key_null_offset_, 0, 2);
    auto* cursor =
        statement_->openCursor(&status_, transaction_, in_, in_buffer_.data(), out_, 0);
    if (cursor == nullptr) return -1;
    int64_t rows = 0;
    const unsigned count = out_->getCount(&status_);
    while (cursor->fetchNext(&status_, out_buffer_.data()) == Firebird::IStatus::RESULT_OK) {
      for (unsigned k = 0; k < count; ++k) sum_ += out_buffer_[out_->getOffset(&status_, k)];
      ++rows;
    }
    cursor->close(&status_);
    return status_.Failed() ? -1 : rows;
  }

 private:
  FbStatus status_;
  Firebird::IAttachment* attachment_ = nullptr;
  Firebird::ITransaction* transaction_ = nullptr;
  Firebird::IStatement* statement_ = nullptr;
  Firebird::IMessageMetadata* in_ = nullptr;
  Firebird::IMessageMetadata* out_ = nullptr;
  std::vector<unsigned char> in_buffer_, out_buffer_;
  unsigned key_offset_ = 0, key_null_offset_ = 0;
  int64_t sum_ = 0;
};

// --- measuring -----------------------------------------------------------------------------

struct Figures {
  double calls_per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  int64_t calls = 0;
  bool failed = false;
};

constexpr int kWarmUpCalls = 5;

// Runs `connections` threads, each making calls through its own caller until the time or
// the call budget is spent; a failed call ends that thread and marks the scenario failed.
// The clock starts once every thread has made its connection and its warm-up calls.
template <typename MakeCaller>
Figures Measure(int connections, double seconds, int64_t max_calls,
                const MakeCaller& make_caller) {
  std::atomic<int64_t> budget{max_calls};
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  // Connections and attachments are made before the clock starts.
  std::latch ready(connections + 1);
  std::latch go(1);
  Clock::time_point deadline;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto call = make_caller();
      // A few calls first, so that pools stand at this number of callers.
      for (int i = 0; i < kWarmUpCalls; ++i) {
        if (!call()) failed.store(true);
      }
      ready.count_down();
      go.wait();
      std::vector<double>& mine = latencies[static_cast<size_t>(c)];
      while (Clock::now() < deadline && budget.fetch_sub(1) > 0) {
        const auto t0 = Clock::now();
        if (!call()) {
          failed.store(true);
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  go.count_down();
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  Figures figures;
  figures.failed = failed.load();
  figures.calls = static_cast<int64_t>(all.size());
  if (all.empty()) return figures;
  std::sort(all.begin(), all.end());
  figures.calls_per_second = static_cast<double>(all.size()) / elapsed;
  figures.median_us = all[all.size() / 2];
  figures.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return figures;
}

void Print(const char* road, int connections, const Figures& f) {
  std::printf("%-7s connections=%-3d calls/s=%10.0f median=%8.1f us p99=%8.1f us (%lld calls)%s\n",
              road, connections, f.calls_per_second, f.median_us, f.p99_us,
              static_cast<long long>(f.calls), f.failed ? " FAILED" : "");
  std::fflush(stdout);
}

void PrintRatio(const char* what, double ratio, const char* relation, double limit) {
  const bool met = std::strcmp(relation, ">=") == 0 ? ratio >= limit : ratio <= limit;
  std::printf("  %-60s %6.2f  (limit %s %.2f) %s\n", what, ratio, relation, limit,
              met ? "met" : "NOT MET");
}

// call_driver's in-process method, asked for one row.
void RowsMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  VarData count;
  input->GetParamValueByName("COUNT", count.Out());
  for (int64_t i = 0; i < count.AsInt64(); ++i) {
    output->SetFieldValue(0, VarData(static_cast<int32_t>(i)).In());
    output->SetFieldValue(1, VarData("customer " + std::to_string(i)).In());
    output->SetFieldValue(2, VarData(i * 1.25).In());
    output->Post();
  }
}

// --- the sample broker -------------------------------------------------------------------------

bool PortAnswers(int32_t port) {
  Connection connection(port);
  return connection.Connected();
}

int32_t FreePort() {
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
  SampleFolder() {
    std::string pattern = (fs::temp_directory_path() / "qelroadbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    for (const char* file : {QEL_BROKER_PROGRAM, QEL_BRIDGE_LIBRARY, QEL_SAMPLE_LIBRARY})
      fs::copy_file(file, path_ / fs::path(file).filename());
    fs::create_directories(path_ / "data");
    database_ = (path_ / "data" / "sample.fdb").string();
    const std::string make = std::string("'") + QEL_MKDB_PROGRAM + "' '" + database_ + "' '" +
                             QEL_SAMPLE_SCHEMA + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    const fs::path sources = path_ / "qeldatasources.ini";
    WriteText(sources, "[DataSources]\nsample=\"" + database_ + "\",DBTYPE=FIREBIRD\n");
    ::chmod(sources.c_str(), 0600);
    // Settings of the sample, with only the start-up lines logged and room for 64 callers.
    WriteText(path_ / "qelserver.ini",
              "[SERVER]\nlog_level=0\nmax_tasks=200\nmax_workers=5\nmulti_process_mode=1\n"
              "cache_enabled=0\n\n[NSULIB]\nRangeStart=1000\nRangeEnd=2000000000\n");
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
  const std::string& Database() const { return database_; }

  // Starts the broker on a free loopback port, through a shell that becomes the program
  // (so the child's id is the broker's); answers the port once it accepts connections.
  int32_t StartBroker(TProcess& broker) const {
    const int32_t port = FreePort();
    broker.SetStopWait(5000);
    const std::string script = "export QEL_LISTEN_ADDRESS=127.0.0.1; exec \"$0\" \"$@\" 2>>'" +
                               (path_ / "stderr.txt").string() + "'";
    broker.Start("/bin/sh",
                 {"-c", script, (path_ / fs::path(QEL_BROKER_PROGRAM).filename()).string(),
                  "-PORT", std::to_string(port), "-NOMSG"},
                 path_.string(), true, false);
    for (int i = 0; i < 300 && broker.IsRunning(); ++i) {
      if (PortAnswers(port)) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }

 private:
  fs::path path_;
  std::string database_;
  bool made_ = false;
};

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int64_t max_calls = argc > 2 ? std::atoll(argv[2]) : 200000;
  const bool script_only = argc > 3 && std::strcmp(argv[3], "script") == 0;

  PrepareEngineRoot();
  SampleFolder folder;
  if (!folder.Made()) {
    std::fprintf(stderr, "the sample folder or its database could not be made\n");
    return 1;
  }
  TProcess broker;
  const int32_t script_port = folder.StartBroker(broker);
  if (script_port == 0) {
    std::fprintf(stderr, "the broker did not start: %s\n",
                 ReadText(folder.Path() / "stderr.txt").c_str());
    return 1;
  }
  std::fprintf(stderr, "broker pid %d on port %d\n", broker.ProcessId(), script_port);

  // The customer with key 2 of the sample's seed rows.
  const std::string script_request = RequestPackage("sample.customers.get", "ID", 2);
  const std::string answer = RecordedAnswer(script_port, script_request);
  if (answer.find("Bruno Lima") == std::string::npos) {
    std::fprintf(stderr, "sample.customers.get did not answer its row (%zu bytes): %s\n",
                 answer.size(), ReadText(folder.Path() / "stderr.txt").c_str());
    return 1;
  }
  const auto script_caller = [&] {
    auto connection = std::make_shared<Connection>(script_port);
    return [connection, &script_request] { return BrokerCall(*connection, script_request); };
  };

  if (script_only) {
    for (const int connections : {1, 64})
      Print("script", connections, Measure(connections, seconds, max_calls, script_caller));
    broker.Stop(5000, true);
    return 0;
  }

  RegisterLibraryMethod("call.rows", RowsMethod);
  TqelServer server;
  TqelSocketListener listener(&server);
  listener.SetAddress("127.0.0.1");
  listener.SetPort(0);
  listener.Open();
  const int32_t native_port = listener.LocalPort();
  const std::string native_request = RequestPackage("bench.call.rows", "COUNT", 1);
  if (RecordedAnswer(native_port, native_request).size() <= 6) {
    std::fprintf(stderr, "the in-process method did not answer\n");
    return 1;
  }
  const auto native_caller = [&] {
    auto connection = std::make_shared<Connection>(native_port);
    return [connection, &native_request] { return BrokerCall(*connection, native_request); };
  };
  const std::string database = folder.Database();
  const auto select_caller = [&] {
    auto select = std::make_shared<DirectSelect>(database);
    return [select] { return select->Run(2) == 1; };
  };

  Figures script[2], native[2], select[2];
  const int counts[2] = {1, 64};
  for (int i = 0; i < 2; ++i) {
    script[i] = Measure(counts[i], seconds, max_calls, script_caller);
    Print("script", counts[i], script[i]);
    native[i] = Measure(counts[i], seconds, max_calls, native_caller);
    Print("native", counts[i], native[i]);
    select[i] = Measure(counts[i], seconds, max_calls, select_caller);
    Print("select", counts[i], select[i]);
  }
  std::printf("ratios:\n");
  PrintRatio("1 connection: script median / (native + select medians)",
             script[0].median_us / std::max(native[0].median_us + select[0].median_us, 0.001),
             "<=", 1.3);
  PrintRatio("64 connections: script calls/s / native calls/s",
             script[1].calls_per_second / std::max(native[1].calls_per_second, 1.0), ">=", 0.5);
  std::printf("  64 connections: select calls/s %.0f, script / select %.2f\n",
              select[1].calls_per_second,
              script[1].calls_per_second / std::max(select[1].calls_per_second, 1.0));
  broker.Stop(5000, true);
  const bool failed = script[0].failed || script[1].failed || native[0].failed ||
                      native[1].failed || select[0].failed || select[1].failed;
  return failed ? 1 : 0;
}
