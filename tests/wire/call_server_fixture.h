// Stand-ins for the broker side of a client call: a contract registry that knows the
// test's methods, and a server on 127.0.0.1 that reads each request package with the
// package classes and answers it with what the test's handler says.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recordset/symbol_defs.h"
#include "recordset/symbol_defs_source.h"
#include "wire/command_header.h"
#include "wire/server_socket.h"

namespace qel::test {

struct FieldShape {
  std::string name;
  char letter;
  int size = 0;
  uint16_t flags = 0;
};

// The contract registry while it lives.
class ContractStub : public TSymbolDefsSource {
 public:
  ContractStub();
  ~ContractStub() override;
  ContractStub(const ContractStub&) = delete;
  ContractStub& operator=(const ContractStub&) = delete;

  void Add(const std::string& name, const std::vector<FieldShape>& params,
           const std::vector<FieldShape>& results, uint8_t type = 6);
  void CopyInterfaceDefs(std::string_view name, bool apply_extensions, uint8_t kind,
                         TQELCustomSymbolDefs& target) override;

 private:
  struct Interface {
    std::unique_ptr<TQELSymbolDefs> params;
    std::unique_ptr<TQELSymbolDefs> results;
  };
  std::map<std::string, Interface> interfaces_;
};

// A free definition set of the fields (travels with its data).
std::unique_ptr<TQELSymbolDefs> MakeDefs(const std::string& full_name,
                                         const std::vector<FieldShape>& fields);

struct CallRequest {
  TqelCommandHeader header;
  std::string context;
  std::string parameters;  // the parameter recordset's form; empty when none came
};

struct CallReply {
  uint8_t kind = TqelCommandHeader::kReplyRecordset;
  std::string body;  // kind 2: the error text; 3: nothing; else a recordset form
};

class CallServer {
 public:
  using Handler = std::function<CallReply(const CallRequest& request)>;

  explicit CallServer(Handler handler);
  ~CallServer();
  CallServer(const CallServer&) = delete;
  CallServer& operator=(const CallServer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int32_t Requests() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  TServerSocket server_;
  int32_t port_ = 0;
};

}  // namespace qel::test
