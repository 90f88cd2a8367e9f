// The binary port's hot path: a method call with a 100-row recordset as a package round
// trip over loopback (the recordset written, read and written back), beside a plain TCP
// echo of the same number of bytes (the floor the package protocol can reach), and the
// throughput of a 10 MB recordset sent plain and compressed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recordset/recordset.h"
#include "wire/client_conn.h"
#include "wire/package.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"
#include "wire/server_client_thread.h"
#include "wire/server_client_win_socket.h"
#include "wire/server_conn.h"
#include "wire/server_socket.h"

namespace qel {
namespace {

// Rows of a customer list: a text of 40, an integer, a number with two decimals and a
// text of 20 (about 90 bytes a row in the data stream).
std::unique_ptr<TqelRecordset> Customers(int rows) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetLibraryName("Bench");
  defs->SetFullName("Bench.Customer.List");
  const struct {
    const char* name;
    char letter;
    uint16_t size;
    uint8_t decimals;
  } fields[] = {{"NAME", 'A', 40, 0}, {"CODE", 'N', 9, 0}, {"BALANCE", 'N', 12, 2},
                {"CITY", 'A', 20, 0}};
  for (const auto& f : fields) {
    TQELSymbolDef& def = defs->AddSymbol(f.name);
    def.SetFormat(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  auto recordset = std::make_unique<TqelRecordset>();
  recordset->SetFieldDefs(std::move(defs));
  for (int i = 0; i < rows; ++i) {
    recordset->AppendValues({Variant("customer number " + std::to_string(i)), Variant(i),
                             Variant(i * 1.25), Variant("city " + std::to_string(i % 97))});
  }
  return recordset;
}

int64_t FormSize(TqelRecordset& recordset) {
  TMemoryStream form;
  recordset.SaveToStream(form, 0x05);
  return form.Size();
}

TqelCommandHeader Header(uint8_t compression) {
  TqelCommandHeader header;
  header.SetCallId(1);
  header.SetMethodName("Bench.Echo");
  header.SetInterfaceVersion(-1);
  header.SetCompression(compression);
  return header;
}

struct Command {
  TqelCommandHeader header;
  std::unique_ptr<TqelRecordset> recordset;
};

// Reads one package of commands with their recordsets; answers "RECVOK".
std::vector<Command> ReadPackage(TqelPackage& package, TqelPackageReader& reader) {
  std::vector<Command> commands;
  while (reader.HasNextCommand()) {
    Command command{{}, std::make_unique<TqelRecordset>()};
    std::string context;
    reader.ReadCommand(command.header, context);
    reader.ReadCommandAsRecordset(command.recordset.get());
    reader.EndCommand();
    commands.push_back(std::move(command));
  }
  package.SendAck();
  return commands;
}

// The server side: echoes every command's recordset back, or only acknowledges.
class PackageThread : public TServerClientThread {
 public:
  PackageThread(TServerClientWinSocket* socket, bool echo)
      : TServerClientThread(false, socket), echo_(echo) {}

 protected:
  void ClientExecute() override {
    TServerConn conn(ClientSocket());
    TqelPackage package(conn);
    TqelPackageReader reader(package);
    TqelPackageWriter writer(package);
    try {
      for (;;) {
        const int32_t kind = package.RecvSignature(10000);
        if (kind == kSigClosed || kind == kSigClose) return;
        if (kind != kSigPackage) continue;
        const auto commands = ReadPackage(package, reader);
        if (!echo_) continue;
        package.SendSignature();
        for (const Command& command : commands) {
          TqelCommandHeader reply = command.header;
          reply.SetReplyKind(TqelCommandHeader::kReplyRecordset);
          writer.WriteCommand(reply, "");
          writer.WriteCommandAsRecordset(command.recordset.get(), true, false);
          writer.EndCommand();
        }
        package.SendEndOfPackage(0);
      }
    } catch (const std::exception&) {
      conn.Disconnect();
    }
  }

 private:
  bool echo_;
};

class PackageServer {
 public:
  explicit PackageServer(bool echo) {
    server_.SetAddress("127.0.0.1");
    server_.SetPort(0);
    server_.Events().OnGetThread = [echo](TServerClientWinSocket* socket) {
      return std::make_unique<PackageThread>(socket, echo);
    };
    server_.Open();
  }
  std::string Address() { return "127.0.0.1:" + std::to_string(server_.LocalPort()); }

 private:
  TServerSocket server_;
};

// A plain TCP server that sends back every byte it receives.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 4);
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void ReportLatencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One call: a command with a 100-row parameter recordset, answered with the same
// recordset, both packages confirmed.
void BM_PackageRoundTrip(benchmark::State& state) {
  PackageServer server(true);
  TClientConn conn(server.Address(), true);
  TqelPackage package(conn);
  TqelPackageWriter writer(package);
  TqelPackageReader reader(package);
  const auto parameters = Customers(100);
  std::vector<double> micros;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    writer.WriteCommand(Header(0), "");
    writer.WriteCommandAsRecordset(parameters.get(), true, false);
    writer.EndCommand();
    package.SendEndOfPackage(0);
    if (package.RecvSignature(10000) != kSigPackage) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(ReadPackage(package, reader));
    micros.push_back(MicrosSince(start));
  }
  ReportLatencies(state, micros);
  state.counters["form_bytes"] = static_cast<double>(FormSize(*parameters));
}
BENCHMARK(BM_PackageRoundTrip)->UseRealTime();

// The same bytes as the call's request and reply, echoed by a plain TCP server.
void BM_TcpEchoOfTheSameBytes(benchmark::State& state) {
  const auto parameters = Customers(100);
  const auto form_size = static_cast<size_t>(FormSize(*parameters));
  // Request and reply: signature, command, form, end marker, plus the two "RECVOK".
  const size_t size = 2 * (4 + 4 + 4 + 132 + 4 + 4 + 4 + form_size + 4) + 12;
  const std::string payload(size, 'p');
  EchoServer server;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(server.Port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect failed");
    ::close(fd);
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string back(size, '\0');
  std::vector<double> micros;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    ::send(fd, payload.data(), size, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd, back.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    micros.push_back(MicrosSince(start));
  }
  ::close(fd);
  ReportLatencies(state, micros);
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_TcpEchoOfTheSameBytes)->UseRealTime();

// A 10 MB recordset sent to a server that reads it whole; argument 1 compresses it.
void BM_LargeRecordset(benchmark::State& state) {
  PackageServer server(false);
  TClientConn conn(server.Address(), true);
  TqelPackage package(conn);
  TqelPackageWriter writer(package);
  // As many rows as make a form of about 10 MB.
  static const auto rows = [] {
    const int64_t per_thousand = FormSize(*Customers(1000));
    return Customers(static_cast<int>(int64_t{10} * 1024 * 1024 * 1000 / per_thousand));
  }();
  const int64_t size = FormSize(*rows);
  for (auto _ : state) {
    writer.WriteCommand(Header(static_cast<uint8_t>(state.range(0))), "");
    writer.WriteCommandAsRecordset(rows.get(), true, false);
    writer.EndCommand();
    package.SendEndOfPackage(0);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["form_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_LargeRecordset)->Arg(0)->Arg(1)->ArgName("compressed")->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace qel
