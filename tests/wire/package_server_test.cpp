// A package service on the socket server, as the broker runs one per connection: it reads
// requests, acknowledges them and answers each command with a reply of the kind its
// method name asks for. Clients reach it through real client connections.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "wire/client_conn.h"
#include "wire/package.h"
#include "wire/package_errors.h"
#include "wire/package_fixture.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"
#include "wire/server_conn.h"
#include "wire/server_fixture.h"

namespace qel {
namespace {

using test::EmptyForm;
using test::Hex;
using test::RawClient;
using test::SampleForm;
using test::WriteForm;

// In milliseconds. It is both the wait for a signature in one turn of the service loop and the
// limit for a read inside a package, so a package that announces more than it sends fails after
// this time.
constexpr int32_t kServiceTimeout = 300;

// The errors the service met, in order.
class ServiceLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard guard(lock_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // The n-th entry, waiting up to 10 s for it.
  std::string Entry(size_t n) {
    // The predicate is tested under the lock, so an entry added before the wait starts is seen at
    // once. A timeout yields "(none)", which fails the caller's comparison instead of hanging the
    // test.
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return entries_.size() > n; });
    return entries_.size() > n ? entries_[n] : "(none)";
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

struct Request {
  TqelCommandHeader header;
  std::string context;
  std::string form;
};

// Reads to the end of the package before anything is answered. An empty form in the result stands
// for a command that came without parameters.
std::vector<Request> ReadRequests(TqelPackageReader& reader) {
  std::vector<Request> requests;
  while (reader.HasNextCommand()) {
    Request request;
    reader.ReadCommand(request.header, request.context);
    // In a request, kReplyError in the reply kind marks a command without a recordset; CallAll
    // sets it that way. Trying to read a form there would take the next marker for the form's.
    if (request.header.ReplyKind() != TqelCommandHeader::kReplyError) {
      TMemoryStream form;
      reader.ReadCommandAsRecordsetForm(form);
      request.form = form.ToString();
    }
    reader.EndCommand();
    requests.push_back(request);
  }
  return requests;
}

// "fail": an error text; "none": nothing; any other method: the parameters back (the empty
// recordset when there were none).
void WriteReply(TqelPackageWriter& writer, const Request& request) {
  // The reply starts as a copy of the request's header, so the call id and the compression go back
  // unchanged and just the kind is replaced. The client checks the returned call id.
  TqelCommandHeader reply = request.header;
  const std::string method = request.header.MethodName();
  if (method == "fail") {
    reply.SetReplyKind(TqelCommandHeader::kReplyError);
    writer.WriteCommand(reply, "");
    writer.WriteTextMessage("failed: " + request.context);
  } else if (method == "none") {
    reply.SetReplyKind(TqelCommandHeader::kReplyNothing);
    writer.WriteCommand(reply, "");
  } else {
    reply.SetReplyKind(TqelCommandHeader::kReplyRecordset);
    writer.WriteCommand(reply, "");
    WriteForm(writer, request.form.empty() ? EmptyForm() : request.form);
  }
  writer.EndCommand();
}

// Runs one connection on its server thread until the peer closes, an error occurs or 20 seconds
// have passed. Each package is read whole, then acknowledged, then answered: the client is still
// waiting for "RECVOK" when the requests arrive, so reply bytes sent first would be taken for a
// wrong confirmation.
void Serve(TServerClientThread& thread, ServiceLog& log) {
  TServerConn conn(thread.ClientSocket());
  TqelPackage package(conn);
  package.SetTimeout(kServiceTimeout);
  TqelPackageReader reader(package);
  TqelPackageWriter writer(package);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  try {
    while (std::chrono::steady_clock::now() < deadline) {
      const int32_t kind = package.RecvSignature(kServiceTimeout);
      if (kind == kSigClosed || kind == kSigClose) return;
      // A quiet interval gives kSigNone, so the loop goes round again and checks the deadline.
      if (kind != kSigPackage) continue;
      const std::vector<Request> requests = ReadRequests(reader);
      package.SendAck();
      package.SendSignature();
      for (const Request& request : requests) WriteReply(writer, request);
      package.SendEndOfPackage(5000);
    }
  } catch (const Exception& e) {
    // One error ends the connection, since the position in the byte stream is no longer known. The
    // entry is added before the disconnect, so a test that has read it may still have to wait for
    // the close.
    log.Add(e.ClassName() + ": " + e.Message());
    conn.Disconnect();
  }
}

TqelCommandHeader Header(const std::string& method, uint8_t reply_kind, uint8_t compression) {
  TqelCommandHeader header;
  header.SetCallId(11);
  header.SetMethodName(method);
  header.SetInterfaceVersion(-1);
  header.SetReplyKind(reply_kind);
  header.SetCompression(compression);
  return header;
}

struct Call {
  std::string method;
  std::string context;
  std::string parameters;  // a recordset form; empty: none
};

struct ReceivedReply {
  uint8_t kind = 0;
  std::string item;
};

class PackageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service runs on the server's threads and shares log_ with the test, which is why
    // ServiceLog locks.
    port_ = test::StartServer(server_, true, [this](TServerClientThread& thread) {
      Serve(thread, log_);
    });
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // One package of calls and the replies to it, over a connection of its own.
  std::vector<ReceivedReply> CallAll(const std::vector<Call>& calls, uint8_t compression) {
    TClientConn conn(Address(), true);
    TqelPackage package(conn);
    TqelPackageWriter writer(package);
    TqelPackageReader reader(package);
    for (const Call& call : calls) {
      // A call without parameters is announced as kReplyError, the sign ReadRequests uses to skip
      // the form; with parameters the kind is 0.
      const uint8_t kind = call.parameters.empty() ? TqelCommandHeader::kReplyError : 0;
      writer.WriteCommand(Header(call.method, kind, compression), call.context);
      if (!call.parameters.empty()) WriteForm(writer, call.parameters);
      writer.EndCommand();
    }
    package.SendEndOfPackage(5000);
    int32_t kind = kSigNone;
    // Up to 50 waits of 200 ms, 10 seconds in all, because a single wait may end with kSigNone
    // while the service is still working.
    for (int i = 0; i < 50 && kind == kSigNone; ++i) kind = package.RecvSignature(200);
    EXPECT_EQ(kind, kSigPackage);
    std::vector<ReceivedReply> replies;
    // The replies are read to the end marker before the acknowledgement goes out. The service
    // waits for that "RECVOK" in its own SendEndOfPackage, and without it would log an error that
    // upsets the entry numbers of other checks.
    while (reader.HasNextCommand()) {
      TqelCommandHeader header;
      std::string context;
      reader.ReadCommand(header, context);
      EXPECT_EQ(header.CallId(), 11);
      ReceivedReply reply{header.ReplyKind(), {}};
      if (reply.kind == TqelCommandHeader::kReplyError) {
        reader.ReadTextMessage(reply.item);
      } else if (reply.kind != TqelCommandHeader::kReplyNothing) {
        TMemoryStream form;
        reader.ReadCommandAsRecordsetForm(form);
        reply.item = form.ToString();
      }
      reader.EndCommand();
      replies.push_back(reply);
    }
    package.SendAck();
    return replies;
  }

  TServerSocket server_;
  ServiceLog log_;
  int32_t port_ = 0;
};

// A form whose data block holds 100 KB of rows that compress partly.
std::string LargeForm() {
  std::string rows;
  for (int i = 0; rows.size() < 100000; ++i) {
    // The product wraps modulo 2^32, so the digits look scattered: 1 gives 2654435761 and 2 gives
    // 1013904226. The repeated "customer " compresses well, the digits poorly.
    rows += "customer " + std::to_string(i) + ";" + std::to_string(i * 2654435761u) + ";";
  }
  // The loop overshoots by part of a row; the cut makes the block match the length of 100000
  // written before it.
  rows.resize(100000);
  const auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                       static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  // Version 1 and flags 0, a four-byte tags block, the rows behind their length (A0 86 01 00) and
  // a directory of 16 bytes. With flags 0 there is no definitions block.
  return Hex("01 00  04 00 00 00  00 00 00 00") + le32(100000) + rows + le32(16) +
         std::string(16, '\x01');
}

TEST_F(PackageServerTest, RepliesOfEachKindRoundTrip) {
  struct Case {
    const char* name;
    Call call;
    uint8_t compression;
    // Kind 1 is a recordset, 2 an error text and 3 nothing.
    ReceivedReply expected;
  } const cases[] = {
      {"recordset", {"echo", "c", SampleForm()}, 0, {1, SampleForm()}},
      {"compressed recordset", {"echo", "c", SampleForm()}, 1, {1, SampleForm()}},
      {"large compressed recordset", {"echo", "c", LargeForm()}, 1, {1, LargeForm()}},
      {"large recordset", {"echo", "c", LargeForm()}, 0, {1, LargeForm()}},
      {"no parameters", {"echo", "c", ""}, 0, {1, EmptyForm()}},
      {"error", {"fail", "ctx", ""}, 0, {2, "failed: ctx"}},
      {"nothing", {"none", "", SampleForm()}, 1, {3, ""}},
  };
  for (const Case& c : cases) {
    const std::vector<ReceivedReply> replies = CallAll({c.call}, c.compression);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].kind, c.expected.kind) << c.name;
    // Compared inside EXPECT_TRUE so that a failure prints the case name and not 100 KB of form.
    EXPECT_TRUE(replies[0].item == c.expected.item) << c.name;
  }
}

TEST_F(PackageServerTest, SeveralCommandsOfOnePackageGetOneReplyPackage) {
  // The command in the middle carries a form and its neighbours do not, so a reader that lost its
  // place after either sort would misread the next one. Replies are expected in the order of the
  // calls.
  const std::vector<ReceivedReply> replies =
      CallAll({{"none", "", ""}, {"echo", "", SampleForm()}, {"fail", "x", ""}}, 0);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].kind, 3);
  EXPECT_EQ(replies[1].kind, 1);
  EXPECT_EQ(replies[1].item, SampleForm());
  EXPECT_EQ(replies[2].kind, 2);
  EXPECT_EQ(replies[2].item, "failed: x");
}

TEST_F(PackageServerTest, ForgedPackagesFailTheirConnectionAndTheListenerServesOthers) {
  // A well-formed start with reply kind 0, compression 1 and an empty context. Cases that append
  // to it therefore fail in the compressed form that follows, not earlier.
  const std::string command = Hex("EA 03 00 00  84 00 00 00") + test::HeaderBytes(0, 1) +
                              Hex("EB 03 00 00  00 00 00 00");
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string error;
  } const cases[] = {
      {"header length", "QEL1" + Hex("EA 03 00 00  FF 00 00 00"), false,
       "EPackageError: Inconsistent package communication"},
      {"abort marker", "QEL1" + Hex("FF FF FF FF"), false,
       "EPackageError: Inconsistent package communication"},
      {"forged chunk length", "QEL1" + command + Hex("EE 03 00 00  FF FF FF 7F"), false,
       "EPackageError: Inconsistent package communication"},
      {"form naming files",
       "QEL1" + command +
           Hex("EE 03 00 00  02 00 00 00 80 01  02 00 00 00 80 08  05 00 00 00 80 04 00 00 00"),
       false,
       "EPackageError: Inconsistent package communication"},
      {"forged context length",
       "QEL1" + Hex("EA 03 00 00  84 00 00 00") + test::HeaderBytes(0, 0) +
           Hex("EB 03 00 00  00 00 00 7F"),
       false, "EPackageError: Erro recebendo dados do servidor."},
      {"truncated", "QEL1" + Hex("EA 03 00 00  84 00 00 00") + "part", true,
       "ENoConnectionError: Sem conex"},
  };
  // Counts log entries across the cases. Each bad package adds one, while the good call after it
  // ends with a normal close and adds none, so the index stays in step.
  size_t seen = 0;
  for (const Case& c : cases) {
    RawClient client(port_);
    client.Send(c.bytes);
    if (c.close_after) client.Close();
    const std::string error = log_.Entry(seen++);
    // Compares just the beginning: "Sem conex" stops before the first accented letter, and the
    // longer messages need not be repeated in full.
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    // A client the test closed itself has no handle left to look at; the others must see the
    // service close the connection.
    EXPECT_TRUE(client.Handle() < 0 || client.SeesClose()) << c.name;
    // A new connection must still get its echo, which shows that the failure stayed within the
    // connection that caused it.
    const std::vector<ReceivedReply> replies = CallAll({{"echo", "", SampleForm()}}, 1);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].item, SampleForm()) << c.name;
  }
}

TEST_F(PackageServerTest, SignatureOverAClosedConnectionFailsAndMarksTheSend) {
  // Declared before the server, so it is destroyed after it and outlives the thread callback that
  // writes to it.
  ServiceLog result;
  TServerSocket server;
  const int32_t port = test::StartServer(server, false, [&](TServerClientThread& thread) {
    TServerConn conn(thread.ClientSocket());
    TqelPackage package(conn);
    conn.Disconnect();
    try {
      package.SendSignature();
      result.Add("no error");
    } catch (const ENoConnectionError& e) {
      // The state is read after the throw: the failed SendSignature leaves it at 2, and does not
      // put it back to idle.
      result.Add(e.ClassName() + " state " + std::to_string(package.SendState()));
    }
  });
  RawClient client(port);
  EXPECT_EQ(result.Entry(0), "ENoConnectionError state 2");
}

}  // namespace
}  // namespace qel
