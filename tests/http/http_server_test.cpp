/*
 * Runs the HTTP server on a free loopback port and checks what clients see on the wire and what
 * the request callback is given. Tests on the fixture set up a callback, send requests through
 * libcurl or a raw socket, and compare the replies with what the callback recorded. The raw socket
 * serves where the exact bytes, their split into sends or the moment of closing matter. Callbacks
 * run on the server's threads, so what they share with the test is atomic or under a lock, and
 * waits for the server's progress are polled up to a limit.
 */
#include "http/http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "foundation/scratch_folder.h"
#include "http/http_test_client.h"
#include "http/self_signed_certificate.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::RawConnection;

// Undoes raw deflate: the negative window size tells zlib to expect no header or checksum. The
// output buffer is a fixed 1 MiB, so a test's reply must inflate to no more than that.
std::string RawInflate(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  // The buffer is cut to the bytes really written; this has to come before the stream is ended,
  // while its counters are still valid.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The sign of `window_bits` picks the format: -15 gives raw deflate, 15 gives the same data in a
// zlib wrapper.
std::string Deflated(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's parameters, so it is asked for after the initialisation.
  // With that much room a single call with Z_FINISH completes the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A running server on a loopback port of its own; the test sets the callback first.
class HttpServerTest : public ::testing::Test {
 protected:
  // Small limits that the tests below count on: bodies over 4096 bytes as sent, or over 8192 once
  // inflated, are too large, and two threads serve. A test that changes a limit changes its own
  // copy.
  static THttpServerSettings FastSettings() {
    THttpServerSettings settings;
    settings.threads = 2;
    settings.max_body_size = 4096;
    settings.max_inflated_body_size = 8192;
    settings.idle_timeout_ms = 3000;
    settings.header_timeout_ms = 3000;
    settings.body_timeout_ms = 3000;
    return settings;
  }

  // For tests of many connections, all from the loopback address.
  static THttpServerSettings ManyFromOneAddress() {
    THttpServerSettings settings = FastSettings();
    settings.max_connections_per_address = settings.max_connections;
    return settings;
  }

  // The callback and the compressors are in place before the server starts, so no request can
  // arrive without them. Deflate is registered ahead of gzip, and the compression test expects it
  // to win when a client accepts both.
  void StartServer(THttpApi2Server::TRequestCallback callback,
                   THttpServerSettings settings = FastSettings()) {
    server_ = std::make_unique<THttpApi2Server>(settings);
    server_->SetRequestCallback(std::move(callback));
    server_->RegisterCompress(DeflateCompressor());
    server_->RegisterCompress(GzipCompressor());
    // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
    // number chosen is what the URLs and raw connections use.
    port_ = server_->Listen(0, false);
    server_->Start();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits (bounded) until the server holds no connection.
  bool WaitNoConnections() {
    // The server notices a closed client on its own threads, some time after the client closed, so
    // the count is polled: 500 rounds of 10 ms, about 5 seconds at most.
    for (int i = 0; i < 500 && server_->ConnectionCount() != 0; ++i)
      std::this_thread::sleep_for(10ms);
    return server_->ConnectionCount() == 0;
  }

  // Unless a test resets it, the server outlives the locals of the test body. Callbacks and work
  // after a reply that hold references to such locals must therefore have finished before the body
  // returns, which is why tests wait for their counters at the end.
  std::unique_ptr<THttpApi2Server> server_;
  int port_ = 0;
  // Counts callback runs. It is atomic because serving threads raise it while the test reads it.
  std::atomic<int> calls_{0};
};

TEST_F(HttpServerTest, ContextCarriesRequestAndServerOwnHeaders) {
  std::mutex lock;
  // The fields are copied out one by one so that the checks can run on the test's thread, after
  // the call has ended.
  THttpServerRequest seen;
  StartServer([&](THttpServerRequest& context) {
    std::lock_guard guard(lock);
    seen.url = context.url;
    seen.method = context.method;
    seen.headers = context.headers;
    seen.body = context.body;
    seen.body_content_type = context.body_content_type;
    seen.host = context.host;
    seen.path = context.path;
    seen.connection_id = context.connection_id;
    context.reply_body = "ok";
    context.reply_content_type = "text/plain";
    // Two of these lines are malformed: one has a space in its name, one a bare carriage return in
    // its value. The well-formed lines around them must still go out, and the second malformed one
    // must not reach the client.
    context.reply_headers = "X-One: 1\r\nBad Header: x\r\nX-Two: a\rb\r\nX-Three: 3\r\n";
    return 201;
  });
  CurlClient client;
  // The client sends a RemoteIP and a ConnectionID of its own, names the server fills in itself.
  // The checks below expect the forged values to be gone and the real ones to stand at the end.
  const auto reply = client.Request(Url("/api/a/../b/%41.c?x=%20y&z=1"), "POST", "{\"a\":1}",
                                    {"Content-Type: application/json", "User-Agent: test-agent",
                                     "X-Extra: e", "RemoteIP: 6.6.6.6",
                                     "ConnectionID: 0000000000000001", "Accept: */*"});
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(reply.Header("X-One"), "1");
  EXPECT_EQ(reply.Header("X-Three"), "3");
  EXPECT_EQ(reply.Header("X-Two"), "");
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain");

  std::lock_guard guard(lock);
  // The URL stays as sent, while the path is resolved: "a/.." cancels out, "%41" becomes "A" and
  // the query is cut off, giving "/api/b/A.c".
  EXPECT_EQ(seen.url, "/api/a/../b/%41.c?x=%20y&z=1");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/b/A.c");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  EXPECT_EQ(seen.body_content_type, "application/json");
  EXPECT_EQ(seen.host, "http://127.0.0.1:" + std::to_string(port_));
  // Sixteen hexadecimal digits and the terminating zero. The id is padded with zeros, so the text
  // has the same width whatever the number.
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(seen.connection_id));
  // Known headers first in their fixed order, the others as they came, then the server's.
  const std::string expected_tail = "X-Extra: e\r\nRemoteIP: 127.0.0.1\r\nConnectionID: " +
                                    std::string(id) + "\r\n";
  EXPECT_TRUE(seen.headers.ends_with(expected_tail)) << seen.headers;
  const size_t length = seen.headers.find("Content-Length: 7\r\n");
  const size_t type = seen.headers.find("Content-Type: application/json\r\n");
  const size_t accept = seen.headers.find("Accept: */*\r\n");
  const size_t host = seen.headers.find("Host: 127.0.0.1:");
  const size_t agent = seen.headers.find("User-Agent: test-agent\r\n");
  // A header that is not found has the position npos, the largest value there is. With the last
  // one known to be present, the chain of comparisons below also proves that the four before it
  // were found.
  ASSERT_NE(agent, std::string::npos);
  EXPECT_LT(length, type);
  EXPECT_LT(type, accept);
  EXPECT_LT(accept, host);
  EXPECT_LT(host, agent);
  EXPECT_EQ(seen.headers.find("6.6.6.6"), std::string::npos);
  EXPECT_EQ(seen.headers.find("0000000000000001"), std::string::npos);
}

TEST_F(HttpServerTest, HeaderTextJoinsRepeatedKnownHeadersAndKeepsOthersAsTheyCame) {
  std::mutex lock;
  std::vector<std::string> seen;
  StartServer([&](THttpServerRequest& context) {
    std::lock_guard guard(lock);
    seen.push_back(context.headers);
    context.reply_body = "ok";
    return 200;
  });
  // A raw connection sends header names exactly as written here, in mixed case and repeated. Both
  // requests go out in one send, so the second is parsed from bytes that came with the first.
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Connected());
  raw.Send(
      "GET /one HTTP/1.1\r\nuser-agent: agent\r\nX-B: 1\r\nACCEPT: a\r\nHost: h\r\n"
      "Accept:\r\naccept: b\r\nx-b: 2\r\nremoteip: 6.6.6.6\r\nTranslate: f\r\n"
      "Cookie: c=1\r\nCONNECTIONID: 1\r\nX-Empty:\r\n\r\n"
      "GET /two HTTP/1.1\r\nHost: h2\r\n\r\n");
  // Once both replies are in, both callbacks have recorded their headers, so the vector is
  // complete when the lock is taken.
  ASSERT_EQ(raw.ReadReplies(2, 5000ms).size(), 2u);
  std::lock_guard guard(lock);
  ASSERT_EQ(seen.size(), 2u);
  // The values of one known name joined in the order they came, an empty one too; names
  // as the server spells them; the client's "RemoteIP" and "ConnectionID" dropped.
  EXPECT_TRUE(seen[0].starts_with("Accept: a, , b\r\nCookie: c=1\r\nHost: h\r\n"
                                  "Translate: f\r\nUser-Agent: agent\r\n"
                                  "X-B: 1\r\nx-b: 2\r\nX-Empty: \r\nRemoteIP: 127.0.0.1\r\n"
                                  "ConnectionID: "))
      << seen[0];
  EXPECT_EQ(seen[0].find("6.6.6.6"), std::string::npos);
  // The next request on the connection starts afresh.
  EXPECT_TRUE(seen[1].starts_with("Host: h2\r\nRemoteIP: 127.0.0.1\r\nConnectionID: ")) << seen[1];
}

TEST_F(HttpServerTest, PlainAndCookedPathsReachTheCallbackResolved) {
  std::mutex lock;
  std::vector<std::string> paths;
  StartServer([&](THttpServerRequest& context) {
    std::lock_guard guard(lock);
    paths.push_back(context.path);
    context.reply_body = "ok";
    return 200;
  });
  // Pairs of a request target and the path expected from it. Doubled slashes shrink to one, a
  // trailing slash stays, and a final "." or ".." takes the slash before it away; names that
  // merely begin with dots are left alone. The two UTF-8 bytes C3 A9 arrive as the single byte E9.
  // A target with scheme and host keeps its path alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/api/sample/customers/get?ID=2&$format=json", "/api/sample/customers/get"},
      {"/api/x/", "/api/x/"},
      {"/api//x", "/api/x"},
      {"/api/x//", "/api/x/"},
      {"/api/./x", "/api/x"},
      {"/api/x/.", "/api/x"},
      {"/api/x/..", "/api"},
      {"/api/.x/..y", "/api/.x/..y"},
      {"/api/a%20b", "/api/a b"},
      {"/api/caf%C3%A9", "/api/caf\xE9"},
      {"http://host:1/api/x?y", "/api/x"}};
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Connected());
  std::string requests;
  // All targets go out pipelined on one connection. Requests of one connection are handled in
  // order, so the recorded paths can be matched with the cases by index.
  for (const auto& [target, path] : cases) requests += "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
  raw.Send(requests);
  ASSERT_EQ(raw.ReadReplies(static_cast<int>(cases.size()), 5000ms).size(), cases.size());
  std::lock_guard guard(lock);
  ASSERT_EQ(paths.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(paths[i], cases[i].second) << cases[i].first;
}

TEST_F(HttpServerTest, KeepAliveServesRequestsOnOneConnectionWithARandomId) {
  std::mutex lock;
  std::vector<uint64_t> ids;
  StartServer([&](THttpServerRequest& context) {
    std::lock_guard guard(lock);
    ids.push_back(context.connection_id);
    context.reply_body = context.url;
    return 200;
  });
  CurlClient first;
  for (int i = 0; i < 3; ++i) {
    const auto reply = first.Request(Url("/r" + std::to_string(i)));
    EXPECT_EQ(reply.body, "/r" + std::to_string(i));
    // `connects` tells how many new connections the request needed: one for the first, none for
    // the next two if the server kept the connection open.
    EXPECT_EQ(reply.connects, i == 0 ? 1 : 0) << "request " << i;
  }
  CurlClient second;
  EXPECT_EQ(second.Request(Url("/other")).status, 200);
  std::lock_guard guard(lock);
  // The first three ids come from one client's connection and must be equal; the fourth comes from
  // another. Ids are unsigned, so the distance below is taken as the larger minus the smaller; the
  // other way round it would wrap to a huge number and pass by accident.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_NE(ids[2], ids[3]);
  EXPECT_NE(ids[0], 0u);
  // Random, not counted: two ids of one process are not neighbours.
  EXPECT_GT(ids[0] > ids[3] ? ids[0] - ids[3] : ids[3] - ids[0], 1000u);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // The reply repeats method, URL and body, so a body byte taken for the start of the next
  // request, or a reply out of turn, would show in the text.
  StartServer([&](THttpServerRequest& context) {
    context.reply_body = context.method + " " + context.url + " " + context.body;
    return 200;
  });
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Connected());
  raw.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
      "GET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto bodies = raw.ReadReplies(3, 5000ms);
  // The GET replies end in a space because their body is empty.
  EXPECT_EQ(bodies, (std::vector<std::string>{"GET /one ", "POST /two body", "GET /three "}));
}

TEST_F(HttpServerTest, OversizedBodiesAre413WithoutReachingTheCallback) {
  StartServer([&](THttpServerRequest& context) {
    ++calls_;
    context.reply_body = std::to_string(context.body.size());
    return 200;
  });
  struct Case {
    const char* name;
    std::string request;
  };
  // 5000 bytes are past the limit of 4096 for a body as it is sent.
  const std::string big(5000, 'x');
  // Three chunks of 0x800 bytes, 2048 each, make 6144. No single chunk is too large and no total
  // is declared, so the server has to add them up: two make exactly 4096, which still fits, and
  // the third goes over.
  const std::string chunked_body = "800\r\n" + std::string(0x800, 'y') + "\r\n800\r\n" +
                                   std::string(0x800, 'y') + "\r\n800\r\n" +
                                   std::string(0x800, 'y') + "\r\n0\r\n\r\n";
  // 100000 equal characters shrink to far less than 4096 bytes, so the body passes the limit on
  // what is sent and has to be stopped by the 8192 allowed after inflating.
  const std::string bomb = Deflated(std::string(100000, 'z'), -MAX_WBITS);
  const Case cases[] = {
      {"declared length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + big},
      {"declared, body never sent", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n"},
      {"chunked", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
      {"inflated", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Encoding: deflate\r\nContent-Length: " +
                       std::to_string(bomb.size()) + "\r\n\r\n" + bomb},
      {"pipelined behind a good one", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + big},
  };
  for (const Case& c : cases) {
    // A connection of its own for each case, because the server is expected to close it after
    // refusing: the rest of a refused body could not be told from a next request.
    RawConnection raw(port_);
    ASSERT_TRUE(raw.Connected());
    raw.Send(c.request);
    std::string reply;
    EXPECT_TRUE(raw.ReadUntilClosed(reply, 5000ms)) << c.name;
    // The last status line is the one to judge. In the pipelined case the reply to the good
    // request stands before it.
    const size_t last = reply.rfind("HTTP/1.1 ");
    ASSERT_NE(last, std::string::npos) << c.name;
    const std::string tail = reply.substr(last);
    EXPECT_TRUE(tail.starts_with("HTTP/1.1 413")) << c.name << ": " << tail;
    EXPECT_NE(tail.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(tail.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_TRUE(tail.ends_with("\r\n\r\nRequest body too large")) << c.name;
  }
  EXPECT_EQ(calls_.load(), 1);  // only the good pipelined request

  CurlClient client;
  // The same refusal through a client that announces its body with "Expect" and waits for the
  // go-ahead before sending it.
  const auto reply = client.Request(Url("/x"), "POST", big, {"Expect: 100-continue"});
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "Request body too large");
}

TEST_F(HttpServerTest, EncodedBodiesReachTheCallbackInflated) {
  StartServer([&](THttpServerRequest& context) {
    context.reply_body = context.body;
    return 200;
  });
  // 6000 characters are more than the 4096 allowed for a body as sent but less than the 8192
  // allowed once inflated. Passing shows that the first limit is held against the compressed size.
  const std::string text(6000, 'q');
  for (int bits : {-MAX_WBITS, MAX_WBITS}) {  // raw and zlib-wrapped deflate
    CurlClient client;
    const auto reply = client.Request(Url("/x"), "POST", Deflated(text, bits),
                                      {"Content-Encoding: deflate"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, text);
  }
  CurlClient client;
  // A body that does not inflate is the client's error and gets 400. Had the raw bytes been passed
  // on, the callback would have answered 200.
  const auto reply = client.Request(Url("/x"), "POST", "not deflate data at all",
                                    {"Content-Encoding: deflate"});
  EXPECT_EQ(reply.status, 400);
}

TEST_F(HttpServerTest, ContinueIsAnsweredAndHeadGetsNoBody) {
  StartServer([&](THttpServerRequest& context) {
    // For HEAD the callback still produces 100 bytes. The client must see their length in the
    // header and no body, since bytes sent after a HEAD reply would be read as the start of the
    // next one.
    context.reply_body = context.method == "HEAD" ? std::string(100, 'h') : context.body;
    return 200;
  });
  CurlClient client;
  const std::string body(3000, 'b');
  const auto reply = client.Request(Url("/x"), "POST", body, {"Expect: 100-continue"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body);
  const auto head = client.Request(Url("/x"), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "100");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(client.Request(Url("/x"), "POST", "after").body, "after");  // the connection goes on
}

// A stopping server answers every request it has not handed to the callback 503 at once,
// with "Retry-After", on a connection served before as on a new one, GET and POST alike.
TEST_F(HttpServerTest, AStoppingServerRefusesNewRequestsAtOnce) {
  StartServer([&](THttpServerRequest& context) {
    ++calls_;
    context.reply_body = "served";
    return 200;
  });
  CurlClient client;
  EXPECT_EQ(client.Request(Url("/x")).status, 200);
  // From here on requests are refused while the server still runs; the 7 is the number of seconds
  // clients are told to wait.
  server_->RefuseNewRequests(7);
  for (const char* method : {"GET", "POST"}) {
    // The null entry stands for the fresh client made in the loop, so both methods are tried on
    // the client served before and on a new one. The cast gives both entries of the list the same
    // type.
    for (CurlClient* on : {&client, static_cast<CurlClient*>(nullptr)}) {
      CurlClient fresh;
      const auto reply = (on != nullptr ? *on : fresh).Request(Url("/x"), method, "body");
      EXPECT_EQ(reply.status, 503) << method;
      EXPECT_EQ(reply.Header("Retry-After"), "7") << method;
    }
  }
  // The one call is the request served before the refusal began; the four refused ones did not
  // reach the callback.
  EXPECT_EQ(calls_.load(), 1);
}

// A stopping server sends the replies it is serving whole before its connections go: a
// reply larger than the socket takes at once, still going out when the stop comes, reaches
// its client complete rather than cut short by the stop.
TEST_F(HttpServerTest, AStoppingServerSendsTheRepliesItServesWholeBeforeItEnds) {
  // 8 MiB are meant to exceed what the socket's buffers take in, so part of the reply is still
  // with the server while the client is not reading.
  const std::string big(8 << 20, 'r');
  StartServer([&](THttpServerRequest& context) {
    ++calls_;
    context.reply_body = big;
    return 200;
  });
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(raw.Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const auto deadline = std::chrono::steady_clock::now() + 10000ms;
  while (calls_.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The stop may come only after the callback has been entered; a request not yet handed over
  // would be refused with 503 and there would be no reply in progress to protect.
  ASSERT_EQ(calls_.load(), 1);
  server_->RefuseNewRequests(5);
  // Stopping has to run on a thread of its own: it waits for the reply to go out, and the reply
  // can go out only while this thread reads it.
  std::thread stopper([&] { server_->Stop(); });
  std::string reply;
  EXPECT_TRUE(raw.ReadUntilClosed(reply, 20000ms));
  stopper.join();
  // What was read is the head followed by the body, so the body is compared with the end of the
  // text.
  ASSERT_GE(reply.size(), big.size());
  EXPECT_EQ(reply.compare(reply.size() - big.size(), big.size(), big), 0) << reply.size() << " bytes came";
  // The port closed with the stop: nothing is taken in to be cut off.
  RawConnection late(port_);
  EXPECT_FALSE(late.Connected());
}

TEST_F(HttpServerTest, StalledClientsAreClosedAfterTheirTimeOut) {
  THttpServerSettings settings = FastSettings();
  settings.idle_timeout_ms = 300;
  settings.header_timeout_ms = 300;
  settings.body_timeout_ms = 300;
  StartServer([&](THttpServerRequest& context) {
    ++calls_;
    context.reply_body = "ok";
    return 200;
  }, settings);
  // One stall for each timer: before a request begins, within the head, and within a declared body
  // of which 2 of 100 bytes have come.
  const std::string stalls[] = {
      "",                                                             // idle, nothing sent
      "GET /x HTTP/1.1\r\nHost:",                                     // head never finished
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab",  // body never finished
  };
  for (const std::string& sent : stalls) {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.Connected());
    raw.Send(sent);
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.ReadUntilClosed(reply, 5000ms)) << sent;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    // A stalled client is closed without a reply, not even an error status.
    EXPECT_EQ(reply, "");
  }
  // A keep-alive connection left idle after a reply is closed too, whether its request
  // came whole or in pieces, and after several requests.
  const std::vector<std::string> served[] = {
      {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  int expected_calls = 0;
  for (const auto& requests : served) {
    RawConnection raw(port_);
    for (size_t i = 0; i < requests.size(); ++i) {
      raw.Send(requests[i]);
      // A piece that ends in the blank line completes a request, so a reply is due. After any
      // other piece the test pauses, so that the server reads it before the rest is sent.
      const bool whole = requests[i].ends_with("\r\n\r\n");
      if (whole) {
        EXPECT_EQ(raw.ReadReplies(1, 5000ms), std::vector<std::string>{"ok"});
        ++expected_calls;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    std::string rest;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.ReadUntilClosed(rest, 5000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    EXPECT_EQ(rest, "");
  }
  // The requests left open above were never complete, so the served ones are all there is to
  // count: 1 + 1 + 3 = 5.
  EXPECT_EQ(calls_.load(), expected_calls);
  EXPECT_TRUE(WaitNoConnections());
}

TEST_F(HttpServerTest, ManyConnectionsAreServedByFewThreads) {
  std::atomic<int> active{0}, most{0};
  StartServer([&](THttpServerRequest& context) {
    const int now = ++active;
    int seen = most.load();
    // Raises the recorded maximum without a lock. When another thread got in between, the failed
    // exchange reloads `seen`, and the loop ends once the stored value is no longer below this
    // thread's own.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    context.reply_body = context.url;
    --active;
    return 200;
  }, ManyFromOneAddress());
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(clients.back()->Connected());
  }
  // The connections are accepted asynchronously: a loaded machine may take a moment.
  for (int i = 0; i < 500 && server_->ConnectionCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server_->ConnectionCount() > 0);
  // All requests are sent before the first reply is read, so 200 connections have work for two
  // threads at the same time.
  for (int i = 0; i < kConnections; ++i)
    clients[i]->Send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < kConnections; ++i)
    EXPECT_EQ(clients[i]->ReadReplies(1, 5000ms), std::vector<std::string>{"/c" + std::to_string(i)});
  EXPECT_LE(most.load(), 2);  // never more callbacks at once than serving threads
  // Destroying the clients closes their sockets; the server must then let go of all 200
  // connections.
  clients.clear();
  EXPECT_TRUE(WaitNoConnections());
}

// A serving thread that waits in a slow callback holds up only its own connection: the
// other connections' requests are taken by the threads still free, and a connection keeps
// being served after the slow ones are done.
TEST_F(HttpServerTest, SlowCallsDoNotHoldUpOtherConnections) {
  std::mutex lock;
  std::condition_variable changed;
  int slow_running = 0;
  bool release = false;
  THttpServerSettings settings = FastSettings();
  // Two threads get stuck in the slow calls below, which leaves exactly one for all the other
  // connections.
  settings.threads = 3;
  StartServer(
      [&](THttpServerRequest& context) {
        if (context.path == "/slow") {
          // The wait further down gives the lock up while it sleeps, so the second slow call can
          // enter and count itself too.
          std::unique_lock guard(lock);
          ++slow_running;
          changed.notify_all();
          // Bounded: a dispatch that let the fast requests wait behind this one fails the
          // test instead of hanging it.
          if (!changed.wait_for(guard, 5s, [&] { return release; })) context.reply_body = "timed out";
          else context.reply_body = "slow";
          return 200;
        }
        context.reply_body = context.path;
        return 200;
      },
      settings);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock guard(lock);
    // The fast requests may start only when both slow calls are inside the callback. Sent earlier,
    // they could be served by threads that were not yet held, and the test would prove nothing.
    ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return slow_running == 2; }));
  }
  // Several connections, several requests each, while two of three threads are held.
  std::vector<std::unique_ptr<RawConnection>> fast;
  for (int i = 0; i < 8; ++i) {
    fast.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(fast.back()->Connected());
  }
  // Three rounds on the same connections show that a connection is taken up again after its reply,
  // and not merely served once.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < fast.size(); ++i)
      fast[i]->Send("GET /f" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    for (size_t i = 0; i < fast.size(); ++i)
      EXPECT_EQ(fast[i]->ReadReplies(1, 3000ms), std::vector<std::string>{"/f" + std::to_string(i)})
          << "round " << round << " connection " << i;
  }
  {
    // The flag is changed under the lock, so a slow call cannot check it, miss the change and then
    // fall asleep after the notification.
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  for (auto& connection : slow) {
    EXPECT_EQ(connection->ReadReplies(1, 5000ms), std::vector<std::string>{"slow"});
    connection->Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(connection->ReadReplies(1, 5000ms), std::vector<std::string>{"/again"});
  }
}

// Requests sent together, past the few a connection serves in one go, are all answered in
// order; so are requests whose head or body comes in pieces between whole ones.
TEST_F(HttpServerTest, RequestsInOneSendOrInPiecesAreAllAnswered) {
  StartServer([&](THttpServerRequest& context) {
    context.reply_body = context.url + " " + context.body;
    return 200;
  });
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Connected());
  std::string together;
  std::vector<std::string> expected;
  // The callback puts a space between URL and body, so each of these bodiless requests is expected
  // back with a trailing space.
  for (int i = 0; i < 30; ++i) {
    together += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    expected.push_back("/p" + std::to_string(i) + " ");
  }
  raw.Send(together);
  EXPECT_EQ(raw.ReadReplies(expected.size(), 5000ms), expected);

  const std::string post = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabcdef";
  const std::string get = "GET /whole HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
  };
  // The cuts fall at awkward places: 9 bytes end inside the URL ("GET /whol"), and the middle one
  // of three pieces ends inside the name of the Host header. In the body cases the last 6 or the
  // last 3 bytes come by themselves.
  const Case cases[] = {
      {"whole", {get}, "/whole "},
      {"head in two", {get.substr(0, 9), get.substr(9)}, "/whole "},
      {"head in three", {get.substr(0, 3), get.substr(3, 20), get.substr(23)}, "/whole "},
      {"body apart", {post.substr(0, post.size() - 6), post.substr(post.size() - 6)}, "/body abcdef"},
      {"body in two", {post.substr(0, post.size() - 3), post.substr(post.size() - 3)}, "/body abcdef"},
      {"whole again", {get}, "/whole "},
  };
  // All cases share one connection, and the second round makes the first case follow the last, so
  // bytes left over from one request would spoil the next.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      for (const std::string& piece : c.pieces) {
        raw.Send(piece);
        // Lets the piece arrive on its own.
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(raw.ReadReplies(1, 5000ms), std::vector<std::string>{c.body}) << c.name;
    }
  }
}

// A client that leaves at any point of its request disturbs no other connection, and its
// connection ends.
TEST_F(HttpServerTest, ClientsLeavingMidRequestEndOnlyTheirConnection) {
  std::atomic<bool> hold{false};
  StartServer([&](THttpServerRequest& context) {
    ++calls_;
    // Keeps the "/held" call inside the callback for up to 100 rounds of 10 ms, about a second, so
    // that its client is gone by the time the reply is written. Other paths pass straight through.
    for (int i = 0; i < 100 && hold.load() && context.path == "/held"; ++i)
      std::this_thread::sleep_for(10ms);
    context.reply_body = context.path;
    return 200;
  });
  RawConnection steady(port_);
  ASSERT_TRUE(steady.Connected());
  // Each text is where one client stops: before sending anything, inside the request line, inside
  // or just before the end of the head, within the body, or with a whole request whose reply it
  // does not read.
  const std::string leavings[] = {
      "",
      "GE",
      "GET /x HTTP/1.1\r\nHo",
      "GET /x HTTP/1.1\r\nHost: x\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
      "GET /held HTTP/1.1\r\nHost: x\r\n\r\n",  // gone before its reply is written
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHo",  // one whole, one half
  };
  hold = true;
  for (const std::string& sent : leavings) {
    {
      RawConnection leaving(port_);
      ASSERT_TRUE(leaving.Connected());
      leaving.Send(sent);
      // Gives the server time to take the bytes in. The connection is closed at the end of this
      // block, before the steady client is tried.
      std::this_thread::sleep_for(20ms);
    }
    steady.Send("GET /steady HTTP/1.1\r\nHost: x\r\n\r\n");
    // The steady client must get its reply after each departure, also while the second thread is
    // still held by the "/held" call.
    EXPECT_EQ(steady.ReadReplies(1, 5000ms), std::vector<std::string>{"/steady"}) << sent;
  }
  hold = false;
  // Only the steady connection is left.
  for (int i = 0; i < 500 && server_->ConnectionCount() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->ConnectionCount(), 1);
}

// Stopping the server ends connections in every state: waiting for a request, half-way
// through a head, and with a reply the client does not read.
TEST_F(HttpServerTest, StopEndsConnectionsInEveryState) {
  StartServer([&](THttpServerRequest& context) {
    context.reply_body = context.path == "/big" ? std::string(8 << 20, 'b') : context.path;
    return 200;
  });
  RawConnection waiting(port_), half(port_), unread(port_);
  // This client is served once first, so when the server stops, its connection is idle after a
  // reply and not merely new.
  waiting.Send("GET /w HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(waiting.ReadReplies(1, 5000ms), std::vector<std::string>{"/w"});
  half.Send("GET /h HTTP/1.1\r\nHo");
  unread.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Connections are accepted in the background, so the test waits until all three are counted; the
  // pause after it lets the large reply begin and fill the socket.
  for (int i = 0; i < 500 && server_->ConnectionCount() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  // Destroying the server is the stop under test. It has to return although one client does not
  // read its reply.
  server_.reset();
  for (RawConnection* connection : {&waiting, &half, &unread}) {
    std::string rest;
    EXPECT_TRUE(connection->ReadUntilClosed(rest, 5000ms));
  }
}

TEST_F(HttpServerTest, ConnectionsPastTheLimitAreRefused) {
  THttpServerSettings settings = FastSettings();
  settings.max_connections = 2;
  StartServer([&](THttpServerRequest& context) {
    context.reply_body = "ok";
    return 200;
  }, settings);
  RawConnection a(port_), b(port_);
  a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading both replies proves that the two connections have been accepted and counted before the
  // third arrives; a connect alone would not, since the system completes it before the server
  // accepts.
  EXPECT_EQ(a.ReadReplies(1, 5000ms).size(), 1u);
  EXPECT_EQ(b.ReadReplies(1, 5000ms).size(), 1u);
  RawConnection c(port_);
  std::string reply;
  // The third client may well connect at the TCP level. The refusal shows as a close with no bytes
  // sent.
  EXPECT_TRUE(c.ReadUntilClosed(reply, 5000ms));
  EXPECT_EQ(reply, "");
}

// A request whose head the head check does not vouch for (a client without a login) may
// send a small body only, however it is sent; one the check vouches for, up to the limit.
TEST_F(HttpServerTest, BodiesOfUncheckedRequestsAreHeldToTheirOwnLimit) {
  THttpServerSettings settings = FastSettings();
  settings.max_body_size = 65536;
  settings.max_inflated_body_size = 65536;
  settings.max_unchecked_body_size = 1024;
  // The server is built by hand here because the head check must be set before the start, and
  // StartServer leaves no room for it.
  server_ = std::make_unique<THttpApi2Server>(settings);
  server_->SetRequestCallback([&](THttpServerRequest& context) {
    ++calls_;
    context.reply_body = std::to_string(context.body.size());
    return 200;
  });
  // Vouches by a header or by a mark in the URL. It is given the head alone, so the choice of
  // limit can be made before any of the body is taken in.
  server_->SetHeadCheck([](const THttpRequestHead& head) {
    return head.header("X-Login") == "yes" || head.url.find("login=yes") != std::string_view::npos;
  });
  server_->RegisterCompress(DeflateCompressor());
  port_ = server_->Listen(0, false);
  server_->Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  const std::string big(5000, 'x');
  // One chunk of 2048 bytes, twice the unchecked limit, with no total declared in the head.
  const std::string chunked = "800\r\n" + std::string(0x800, 'y') + "\r\n0\r\n\r\n";
  // 4000 equal characters shrink to well below 1024 bytes, so the body is accepted as sent and
  // goes over the limit while it is inflated. That refusal carries the general text, without the
  // mention of a login.
  const std::string bomb = Deflated(std::string(4000, 'z'), -MAX_WBITS);
  const Case cases[] = {
      {"vouched by a header", "POST /x HTTP/1.1\r\nHost: x\r\nX-Login: yes\r\nContent-Length: 5000\r\n\r\n" + big,
       200, "5000"},
      {"vouched by the URL", "POST /x?login=yes HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + big,
       200, "5000"},
      {"small, not vouched", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + big.substr(0, 1000),
       200, "1000"},
      {"declared, not vouched", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + big,
       413, "Request body too large for a client that has not logged in"},
      {"chunked, not vouched", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       413, "Request body too large for a client that has not logged in"},
      {"inflated, not vouched", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Encoding: deflate\r\nContent-Length: " +
                                    std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       413, "Request body too large"},
  };
  for (const Case& c : cases) {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.Connected());
    raw.Send(c.request);
    std::vector<int> statuses;
    const std::vector<std::string> replies = raw.ReadReplies(1, 5000ms, &statuses);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(statuses[0], c.status) << c.name;
    EXPECT_EQ(replies[0], c.body) << c.name;
  }
  // The three that got through are the two vouched ones and the small one.
  EXPECT_EQ(calls_.load(), 3);
  EXPECT_TRUE(WaitNoConnections());
  // Refused bodies must give back what they took from the shared budget as well; a remainder here
  // would shrink the budget with each refusal.
  EXPECT_EQ(server_->BodyBytesInFlight(), 0);
}

// The bodies being received share one budget: a body that does not fit while another is
// coming is answered 503, and fits again once the other has been answered.
TEST_F(HttpServerTest, BodiesInFlightShareOneBudget) {
  THttpServerSettings settings = FastSettings();
  settings.max_body_size = 8000;
  // Room for one body of 8000 bytes, but not for another of 5000 beside it: together they would
  // make 13000.
  settings.body_budget = 10000;
  StartServer([&](THttpServerRequest& context) {
    context.reply_body = std::to_string(context.body.size());
    return 200;
  }, settings);
  const auto post = [](size_t length) {
    // Builds the head alone, so the caller decides how much of the declared body follows and when.
    return "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  RawConnection holder(port_);
  holder.Send(post(8000) + std::string(100, 'a'));
  // The full declared 8000 bytes are counted although only 100 have come. The wait makes sure they
  // are booked before the second request arrives.
  for (int i = 0; i < 500 && server_->BodyBytesInFlight() != 8000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->BodyBytesInFlight(), 8000);
  {
    RawConnection late(port_);
    late.Send(post(5000) + std::string(5000, 'b'));
    std::vector<int> statuses;
    const std::vector<std::string> replies = late.ReadReplies(1, 5000ms, &statuses);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(statuses[0], 503);
    EXPECT_EQ(replies[0], "Too many request bodies in flight; try again later");
  }
  // The missing 7900 bytes complete the held request. Its 8000 are released by the time its reply
  // is in, so the same 5000 that were refused now fit.
  holder.Send(std::string(7900, 'a'));
  const std::vector<std::string> held = holder.ReadReplies(1, 5000ms);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], "8000");
  EXPECT_EQ(server_->BodyBytesInFlight(), 0);
  RawConnection again(port_);
  again.Send(post(5000) + std::string(5000, 'b'));
  const std::vector<std::string> replies = again.ReadReplies(1, 5000ms);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "5000");
}

// One client address holds only its share of the connections; other addresses still get
// theirs, and a closed connection gives its place back.
TEST_F(HttpServerTest, ConnectionsOfOneAddressPastItsShareAreRefused) {
  THttpServerSettings settings = FastSettings();
  settings.max_connections_per_address = 2;
  StartServer([&](THttpServerRequest& context) {
    context.reply_body = "ok";
    return 200;
  }, settings);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto a = std::make_unique<RawConnection>(port_, "127.0.0.2");
  RawConnection b(port_, "127.0.0.2");
  for (RawConnection* connection : {a.get(), &b}) {
    connection->Send(request);
    // The replies prove that both places of this address are taken before the third client tries.
    EXPECT_EQ(connection->ReadReplies(1, 5000ms).size(), 1u);
  }
  {
    RawConnection third(port_, "127.0.0.2");
    std::string reply;
    EXPECT_TRUE(third.ReadUntilClosed(reply, 5000ms));
    EXPECT_EQ(reply, "");
  }
  RawConnection other(port_, "127.0.0.3");
  other.Send(request);
  EXPECT_EQ(other.ReadReplies(1, 5000ms).size(), 1u);
  a.reset();
  // With the first client gone, two connections remain: the second of this address and the one
  // from 127.0.0.3. The place is free again only once the server has noticed the close, hence the
  // wait.
  for (int i = 0; i < 500 && server_->ConnectionCount() != 2; ++i) std::this_thread::sleep_for(10ms);
  RawConnection back(port_, "127.0.0.2");
  back.Send(request);
  EXPECT_EQ(back.ReadReplies(1, 5000ms).size(), 1u);
}

TEST_F(HttpServerTest, TextRepliesAreCompressedOnlyWhenTheyQualify) {
  StartServer([&](THttpServerRequest& context) {
    const std::string& url = context.url;
    // The number after the last slash is the size of the reply, so each row of the table sets its
    // own body length.
    const size_t size = std::stoul(url.substr(url.rfind('/') + 1));
    context.reply_body = std::string(size, 'j');
    context.reply_content_type = url.starts_with("/png") ? "image/png" : "application/json";
    if (url.starts_with("/encoded")) context.reply_headers = "Content-Encoding: identity\r\n";
    return url.starts_with("/missing") ? 404 : 200;
  });
  struct Case {
    const char* path;
    const char* accept;
    const char* encoding;
  };
  // 1024 bytes is the smallest size compressed; 1023 goes out as it is. When deflate and gzip are
  // both accepted, deflate is used even if gzip is named first. An image, a 404, a reply with its
  // own Content-Encoding and a client accepting just an unregistered method all get the plain
  // body.
  for (const Case& c : {Case{"/json/1024", "deflate", "deflate"},
                        Case{"/json/1024", "br, gzip;q=1, deflate", "deflate"},
                        Case{"/json/5000", "gzip", "gzip"},
                        Case{"/json/1023", "deflate", ""},
                        Case{"/png/5000", "deflate", ""},
                        Case{"/missing/5000", "deflate", ""},
                        Case{"/encoded/5000", "deflate", "identity"},
                        Case{"/json/5000", "compress", ""}}) {
    CurlClient client;
    const auto reply = client.Request(Url(c.path), "GET", {},
                                      {std::string("Accept-Encoding: ") + c.accept});
    EXPECT_EQ(reply.Header("Content-Encoding"), c.encoding) << c.path << " " << c.accept;
    const size_t size = std::stoul(std::string(c.path).substr(std::string(c.path).rfind('/') + 1));
    // The body is inflated without a zlib header, so the server's "deflate" is the raw format. For
    // gzip the header alone is checked.
    if (std::string(c.encoding) == "deflate") {
      EXPECT_EQ(RawInflate(reply.body), std::string(size, 'j'));
    } else if (std::string(c.encoding) != "gzip") {
      EXPECT_EQ(reply.body, std::string(size, 'j')) << c.path;
    }
  }
}

TEST_F(HttpServerTest, TextRepliesSentAsIsAreNeverCompressed) {
  StartServer([&](THttpServerRequest& context) {
    context.reply_body = std::string(5000, 'j');
    context.reply_content_type = "application/json";
    // Size, type and accepted encoding all qualify for compression, so this flag is the one
    // difference between the two requests.
    context.reply_as_is = context.url == "/asis";
    return 200;
  });
  CurlClient client;
  const auto as_is = client.Request(Url("/asis"), "GET", {}, {"Accept-Encoding: deflate"});
  EXPECT_EQ(as_is.Header("Content-Encoding"), "");
  EXPECT_EQ(as_is.body, std::string(5000, 'j'));
  // The flag is the reply's own: the next request on the thread is compressed again.
  const auto compressed = client.Request(Url("/other"), "GET", {}, {"Accept-Encoding: deflate"});
  EXPECT_EQ(compressed.Header("Content-Encoding"), "deflate");
  EXPECT_EQ(RawInflate(compressed.body), std::string(5000, 'j'));
}

TEST_F(HttpServerTest, ACallbackThatRaisesAnswers500AsPlainText) {
  StartServer([&](THttpServerRequest& context) -> int32_t {
    // The message holds markup and a single-byte accented letter. It goes out with the markup
    // unchanged and the letter as UTF-8, which is why the plain text type and "nosniff" matter: a
    // browser must show the text and not interpret it.
    if (context.url == "/raise") throw Exception("Falha <b>grave</b> \xE9");
    return 200;
  });
  CurlClient client;
  const auto reply = client.Request(Url("/raise"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Falha <b>grave</b> \xC3\xA9");
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  // The connection goes on serving.
  EXPECT_EQ(client.Request(Url("/fine")).status, 200);
}

TEST_F(HttpServerTest, StreamRepliesGoOutWhole) {
  std::string content;
  // 50000 changing digits are followed by 150000 equal letters. A reply that begins too late, or
  // drops or repeats a piece at the front, then differs from the content.
  for (int i = 0; i < 50000; ++i) content += std::to_string(i % 10);
  content += std::string(200000 - content.size(), 'k');
  StartServer([&](THttpServerRequest& context) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    context.reply_stream = std::move(stream);  // left at its end: the server rewinds it
    context.reply_content_type = "application/octet-stream";
    return 200;
  });
  CurlClient client;
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.Request(Url("/stream"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Length"), "200000");
    // Compared as a truth value, so that a failure does not print two texts of 200000 bytes.
    EXPECT_TRUE(reply.body == content);
  }
  // HEAD on a stream gives the length and leaves the bytes out. The request after it checks that
  // the connection is still in step.
  const auto head = client.Request(Url("/stream"), "HEAD");
  EXPECT_EQ(head.Header("Content-Length"), "200000");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(client.Request(Url("/stream")).body.size(), content.size());
}

TEST_F(HttpServerTest, AfterReplyWorkRunsOnceTheClientHasTheReply) {
  // The work waits (bounded) for the client to say it has the reply: had it run before
  // the reply was written, the client would never get it and the work would time out.
  std::mutex lock;
  std::condition_variable changed;
  int received = 0;
  std::atomic<int> ran{0}, ran_after_client{0};
  const std::string big(100000, 'b');  // more than the socket takes at once
  StartServer([&](THttpServerRequest& context) {
    // The number of this call, counted from 1. The test reads the replies one after another, so
    // the client has this reply once it has counted that many.
    const int number = ++calls_;
    if (context.path == "/stream") {
      auto stream = std::make_unique<TMemoryStream>();
      stream->WriteBuffer("streamed", 8);
      context.reply_stream = std::move(stream);
    } else {
      context.reply_body = context.path == "/big" ? big : "ok";
    }
    // The number is copied because it is a local of the callback, which has returned by the time
    // the work runs. The other captures refer to the test's own locals, which are still there.
    context.after_reply = [&, number] {
      std::unique_lock guard(lock);
      // Counts the work as properly placed only if the client confirmed the reply within the time.
      // `ran` goes up either way, so a work that came too early is told apart from one that did
      // not run.
      if (changed.wait_for(guard, 5s, [&] { return received >= number; })) ++ran_after_client;
      ++ran;
    };
    return 200;
  });
  const std::pair<std::string, std::string> cases[] = {
      {"GET /text HTTP/1.1\r\nHost: x\r\n\r\n", "ok"},
      {"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", "streamed"},
      {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n", big},
      {"GET /closing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "ok"},
  };
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Connected());
  for (const auto& [request, body] : cases) {
    raw.Send(request);
    EXPECT_EQ(raw.ReadReplies(1, 5000ms), std::vector<std::string>{body}) << request;
    {
      std::lock_guard guard(lock);
      ++received;
    }
    changed.notify_all();
  }
  // The last work may still be running when the client has its reply. Waiting for all four also
  // keeps the test's locals alive until the work is done with them.
  for (int i = 0; i < 500 && ran.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(ran_after_client.load(), 4);
}

// The client sends its next request (whole, half of it, or nothing but its leaving) while
// the work after the previous reply still runs: a whole one is served on the thread that
// served the previous one, at once; a half one once the rest comes; a leaving client's
// connection ends.
TEST_F(HttpServerTest, NextRequestSentDuringTheWorkAfterTheReply) {
  std::mutex lock;
  std::condition_variable changed;
  bool next_sent = false;
  std::vector<std::thread::id> threads;
  THttpServerSettings settings = FastSettings();
  // With four threads, a request handed to any free thread would often land on another one, so the
  // comparison of thread ids means something.
  settings.threads = 4;
  StartServer(
      [&](THttpServerRequest& context) {
        {
          std::lock_guard guard(lock);
          threads.push_back(std::this_thread::get_id());
        }
        context.reply_body = context.path;
        if (context.path == "/first") {
          // The work holds the serving thread until the test says that the client has acted, which
          // puts the client's next step reliably inside the time of the work.
          context.after_reply = [&] {
            std::unique_lock guard(lock);
            changed.wait_for(guard, 5s, [&] { return next_sent; });
          };
        }
        return 200;
      },
      settings);
  struct Case {
    const char* name;
    std::string sent_during_work;  // empty: the client closes instead
    std::string sent_after;
    bool same_thread;
  };
  // The first 20 characters are exactly the request line without its line end, so the half sent
  // during the work cannot be taken for a complete head.
  const std::string second = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  // Where `same_thread` is false the thread is simply not compared; either one may serve the
  // request.
  const Case cases[] = {
      {"whole request", second, "", true},
      {"half a request", second.substr(0, 20), second.substr(20), false},
      {"client leaves", "", "", false},
  };
  for (const Case& c : cases) {
    {
      // Runs before the new client connects, while no work is waiting, so no signal left from the
      // previous case can let this one's work through early.
      std::lock_guard guard(lock);
      threads.clear();
      next_sent = false;
    }
    auto raw = std::make_unique<RawConnection>(port_);
    ASSERT_TRUE(raw->Connected());
    raw->Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(raw->ReadReplies(1, 5000ms), std::vector<std::string>{"/first"}) << c.name;
    if (c.sent_during_work.empty()) {
      raw.reset();
    } else {
      raw->Send(c.sent_during_work);  // on loopback, in the server's socket once sent
    }
    {
      std::lock_guard guard(lock);
      next_sent = true;
    }
    changed.notify_all();
    if (!raw) {
      // A client that left sends nothing more, so the end of its connection is all there is to
      // check.
      EXPECT_TRUE(WaitNoConnections()) << c.name;
      continue;
    }
    if (!c.sent_after.empty()) raw->Send(c.sent_after);
    EXPECT_EQ(raw->ReadReplies(1, 5000ms), std::vector<std::string>{"/second"}) << c.name;
    std::lock_guard guard(lock);
    // One entry for the first request and one for the second.
    ASSERT_EQ(threads.size(), 2u) << c.name;
    if (c.same_thread) {
      EXPECT_EQ(threads[0], threads[1]) << c.name;
    }
  }
}

TEST_F(HttpServerTest, AfterReplyWorkRunsWhenTheClientLeavesBeforeTheReply) {
  std::atomic<int> ran{0};
  std::atomic<bool> leave{false};
  StartServer([&](THttpServerRequest& context) {
    // The client is gone before the reply is written: the work still runs, once.
    ++calls_;
    // Stays in the callback until the client's socket is closed, so the reply is written to a peer
    // that is already gone.
    for (int i = 0; i < 500 && !leave.load(); ++i) std::this_thread::sleep_for(10ms);
    // 4 MiB are meant to be more than the socket's buffers hold, so the server has to run into the
    // closed connection and cannot finish by handing everything to the system.
    context.reply_body = std::string(4 << 20, 'x');
    context.after_reply = [&] { ++ran; };
    return 200;
  });
  {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.Connected());
    raw.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 500 && calls_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The client may leave only after the call has begun; otherwise its request might not reach
    // the callback and there would be no work to run.
    ASSERT_EQ(calls_.load(), 1);
  }
  leave = true;
  for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(WaitNoConnections());
  // Checked after the connection has ended, so a second run on the way out would be counted as
  // well.
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(HttpServerTest, AfterReplyWorkOfACallbackThatRaisesStillRuns) {
  std::atomic<int> ran{0};
  // The return type has to be written out: a body that just throws would be deduced to return
  // nothing, which does not fit a callback that returns a status.
  StartServer([&](THttpServerRequest& context) -> int32_t {
    context.after_reply = [&] { ++ran; };
    throw Exception("broken");
  });
  CurlClient client;
  EXPECT_EQ(client.Request(Url("/x")).status, 500);
  for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(HttpServerTest, StaticFilesAreSentWithRanges) {
  test::ScratchFolder folder;
  const std::string file = (folder / "page.html");
  std::string content;
  // The letters repeat every 26 characters, so a range that starts one byte off gives a different
  // text.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  { std::ofstream(file, std::ios::binary) << content; }
  StartServer([&](THttpServerRequest& context) {
    // With this special type the reply body is the path of a file, and the server sends the file's
    // content. The client sees the type that belongs to the extension, here "text/html".
    context.reply_content_type = std::string(kStaticFileContentType);
    context.reply_body = context.url == "/missing" ? (folder / "none.html") : file;
    return 200;
  });
  CurlClient client;
  const auto whole = client.Request(Url("/page"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.Header("Content-Type"), "text/html");
  struct Case {
    const char* range;
    long status;
    std::string body;
  };
  // Both ends of a range are included, so 10-19 is ten bytes. An end past the file is cut back to
  // its last byte, a start past it gives 416, and a unit other than bytes is ignored, which gives
  // the whole file with 200.
  for (const Case& c : {Case{"bytes=100-", 206, content.substr(100)},
                        Case{"bytes=10-19", 206, content.substr(10, 10)},
                        Case{"bytes=990-5000", 206, content.substr(990)},
                        Case{"bytes=5000-", 416, "Requested range not satisfiable"},
                        Case{"lines=1-2", 200, content}}) {
    const auto reply = client.Request(Url("/page"), "GET", {}, {std::string("Range: ") + c.range});
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.body, c.body) << c.range;
  }
  const auto partial = client.Request(Url("/page"), "GET", {}, {"Range: bytes=100-"});
  EXPECT_EQ(partial.Header("Content-Range"), "bytes 100-999/1000");
  const auto missing = client.Request(Url("/missing"));
  // The callback returned 200 for this one too; the server turns it into 404 when the file does
  // not exist.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(HttpServerTest, OnlyPathsUnderTheRootsReachTheCallback) {
  StartServer([&](THttpServerRequest& context) {
    ++calls_;
    context.reply_body = context.path;
    return 200;
  });
  // The roots are given once without slashes and once with them; both forms must come to the same
  // kind of root.
  server_->AddUrl("api", port_, false, "*");
  server_->AddUrl("/files/web-apps/", port_, false, "*");
  CurlClient client;
  struct Case {
    const char* path;
    long status;
  };
  // A root matches whole path segments without regard to case, so "/apix" is outside "/api". The
  // resolved path is what counts: "/api/../other" leaves its root and is refused, while the last
  // one climbs out of one root into another and is served.
  for (const Case& c : {Case{"/api/x", 200}, Case{"/API/x", 200}, Case{"/api", 200},
                        Case{"/files/web-apps/a.js", 200}, Case{"/apix", 404},
                        Case{"/other/x", 404}, Case{"/api/../other", 404},
                        Case{"/files/web-apps/../../api/x", 200}})
    EXPECT_EQ(client.Request(Url(c.path)).status, c.status) << c.path;
  // Five of the eight paths lie under a root; the three answered 404 did not reach the callback.
  EXPECT_EQ(calls_.load(), 5);
  // Without a callback every request is answered 404.
  THttpApi2Server bare(FastSettings());
  const int port = bare.Listen(0, false);
  bare.Start();
  EXPECT_EQ(client.Request("http://127.0.0.1:" + std::to_string(port) + "/api/x").status, 404);
}

TEST_F(HttpServerTest, SecurePortServesWithItsCertificate) {
  test::ScratchFolder folder;
  THttpServerSettings settings = FastSettings();
  settings.certificate_file = (folder / "server.crt");
  settings.private_key_file = (folder / "server.key");
  MakeSelfSignedCertificate(settings.certificate_file, settings.private_key_file);
  struct stat info {};
  ASSERT_EQ(::stat(settings.private_key_file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the private key may be read and
  // written by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  THttpApi2Server server(settings);
  server.SetRequestCallback([](THttpServerRequest& context) {
    context.reply_body = context.host + context.path;
    return 200;
  });
  const int port = server.Listen(0, true);
  server.Start();
  CurlClient client;
  // A self-signed certificate is its own issuer, so the client accepts it once it is named as the
  // trusted authority. libcurl also compares the host name, hence "localhost" in the URL and not
  // the number.
  curl_easy_setopt(client.Handle(), CURLOPT_CAINFO, settings.certificate_file.c_str());
  const std::string url = "https://localhost:" + std::to_string(port) + "/api/x";
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.Request(url);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "https://localhost:" + std::to_string(port) + "/api/x");
    // The second request must reuse the encrypted connection and not make a new handshake.
    EXPECT_EQ(reply.connects, i == 0 ? 1 : 0);
  }
  // A client that does not know the certificate is refused by its own check.
  CurlClient stranger;
  EXPECT_NE(stranger.Request(url).code, CURLE_OK);
  // A plain request on the secure port gets nothing served.
  CurlClient plain;
  EXPECT_NE(plain.Request("http://127.0.0.1:" + std::to_string(port) + "/api/x").status, 200);
}

TEST(HttpServer, ThreadsAreBoundedAndAnnounced) {
  std::atomic<int> started{0}, ended{0};
  {
    THttpServerSettings settings;
    // More threads than the server allows, so the count has to be held at kMaxThreads.
    settings.threads = 300;
    THttpApi2Server server(settings);
    server.SetThreadCallbacks([&](THttpApi2Server&) { ++started; },
                              [&](THttpApi2Server&) { ++ended; });
    server.Listen(0, false);
    server.Start();
    // Threads announce themselves as they come up. The wait lets them all do so before the block
    // ends and the server is destroyed, which is what ends them; after the block both counts are
    // final.
    for (int i = 0; i < 500 && started.load() < THttpApi2Server::kMaxThreads; ++i)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(started.load(), THttpApi2Server::kMaxThreads);
  EXPECT_EQ(ended.load(), THttpApi2Server::kMaxThreads);
}

TEST(HttpServer, RepliesNameTheServerWhenConfigured) {
  THttpServerSettings settings;
  settings.threads = 1;
  settings.server_name = "qel";
  THttpApi2Server server(settings);
  server.SetRequestCallback([](THttpServerRequest& context) {
    context.reply_body = "x";
    // 299 has no standard reason phrase, so the status line is expected to say "Unknown" in its
    // place.
    return context.url == "/odd" ? 299 : 200;
  });
  const int port = server.Listen(0, false);
  server.Start();
  CurlClient client;
  const auto reply = client.Request("http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_EQ(reply.Header("Server"), "qel");
  const auto odd = client.Request("http://127.0.0.1:" + std::to_string(port) + "/odd");
  EXPECT_EQ(odd.status, 299);
  EXPECT_TRUE(odd.headers.starts_with("HTTP/1.1 299 Unknown\r\n")) << odd.headers;
  const auto missing = client.Request("http://127.0.0.1:" + std::to_string(port + 0) + "/y", "DELETE");
  EXPECT_EQ(missing.Header("Server"), "qel");
}

TEST(HttpServer, SecurePortWithoutCertificateRaises) {
  THttpServerSettings settings;
  settings.certificate_file = "/nonexistent/server.crt";
  settings.private_key_file = "/nonexistent/server.key";
  THttpApi2Server server(settings);
  // The missing files are reported when the secure port is opened, before any thread is started,
  // so a server with a wrong path does not come up half working.
  EXPECT_THROW(server.Listen(0, true), EHttpApiServer);
}

TEST(HttpUrlOfRoot, BuildsTheReservedUrl) {
  // Spaces around root and host are trimmed, slashes are added where missing, and port 0 without
  // encryption becomes 80. A blank host gives an empty text, which stands for parameters that
  // cannot be used.
  EXPECT_EQ(HttpUrlOfRoot("api", 6017, false, "*"), "http://*:6017/api/");
  EXPECT_EQ(HttpUrlOfRoot(" /files/web-apps ", 443, true, " + "), "https://+:443/files/web-apps/");
  EXPECT_EQ(HttpUrlOfRoot("", 0, false, "localhost"), "http://localhost:80/");
  EXPECT_EQ(HttpUrlOfRoot("api", 6017, false, "  "), "");
  // This function reports by text: an empty result is success, anything else says what was wrong.
  EXPECT_EQ(THttpApi2Server::AddUrlAuthorize("api", 6017, false, "*", false), "");
  EXPECT_EQ(THttpApi2Server::AddUrlAuthorize("api", 6017, false, "", true), "Invalid parameters");
  THttpApi2Server server;
  // The same empty host that gives a message above raises an exception here.
  EXPECT_THROW(server.AddUrl("api", 0, false, ""), EHttpApiServer);
}

}  // namespace
}  // namespace qel
