// A broker core on a loopback port for the tests of the request road: the server object,
// its listener with the request handler, and in-process methods registered under
// "pipe.*" (called as "test.pipe.*"), reached by the hand-written wire client.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/temp_folder.h"
#include "server/server.h"
#include "server/port/socket_listener.h"
#include "server/wire_client_fixture.h"

namespace qel {
class TqelPackServerClient;
}

namespace qel::test {

// The fields the echo method answers with, and the result of "test.pipe.rows"
// (ID N, NAME A(30), VALUE N(15,2)).
std::vector<FieldShape> RowsFields();

// Registers the test methods (once per process):
//   pipe.echo   copies every parameter of the row into the output field of its index
//   pipe.rows   COUNT rows of RowsFields()
//   pipe.fail   raises "the method failed"
//   pipe.wait   runs until the request is cancelled (at most 20 s)
//   pipe.nested calls test.pipe.rows with its own COUNT (and USER_PASSWORD kNestedSecret)
//               through the nested-call road
//   pipe.ping   sends the handler's keep-alive, then answers one row
void RegisterTestMethods();

inline constexpr char kNestedSecret[] = "nested-Secret-42";

// The handler the last connection made, for pipe.ping.
extern std::atomic<TqelPackServerClient*> g_last_handler;

// The server opens its methods to callers without a login through the settings
// "anonymous_methods": the fixture's settings open the test methods (open_methods, with
// further "key=value" lines of section SERVER in settings), and are dropped with it. An
// empty open_methods leaves the settings read before alone.
class PipelineServer {
 public:
  explicit PipelineServer(const std::string& open_methods = "test.*,qelroad*,qelsystem.pipe.*",
                          const std::string& settings = {});
  ~PipelineServer();

  int32_t Port() const { return listener_->LocalPort(); }
  TqelServer& Server() { return *server_; }
  TqelSocketListener& Listener() { return *listener_; }

 private:
  std::unique_ptr<testing::TempFolder> settings_;
  std::unique_ptr<TqelServer> server_;
  std::unique_ptr<TqelSocketListener> listener_;
};

// A request for a method with parameter fields and one row, asking for a result of the
// given fields.
RequestSpec MethodRequest(const std::string& method, const std::vector<FieldShape>& params,
                          const Row& row, const std::vector<FieldShape>& result_fields,
                          int32_t call_id = 1,
                          const std::vector<std::pair<std::string, std::string>>& tags = {});
// test.pipe.rows with COUNT rows.
RequestSpec RowsRequest(int32_t count, int32_t call_id = 1, bool compressed = false);

}  // namespace qel::test
