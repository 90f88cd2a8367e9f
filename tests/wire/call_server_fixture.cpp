/*
 * Stands in for the server side of calls in tests: one part supplies interface definitions from
 * memory, the other listens on a port and answers requests through a handler given by the test. A
 * connection waits for a signature, reads a whole package of commands, acknowledges it and then
 * sends one package per reply. The handler and the request count are shared with the connection
 * code.
 */
#include "wire/call_server_fixture.h"

#include <atomic>

#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "recordset/interface_error.h"
#include "wire/package.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"
#include "wire/server_conn.h"
#include "wire/server_fixture.h"

namespace qel::test {
namespace {

constexpr int kSignatureWait = 1000;
constexpr int kIdlePasses = 20;  // a connection silent for this many waits is let go

// The size is cut to 16 bits, so 65536 would become 0. Flags of zero leave those of the new symbol
// as they are.
void AddFields(TQELCustomSymbolDefs& defs, const std::vector<FieldShape>& fields) {
  for (const FieldShape& field : fields) {
    TQELSymbolDef& def = defs.AddSymbol(field.name);
    def.SetFormat(field.letter);
    def.SetSize(static_cast<uint16_t>(field.size));
    if (field.flags) def.SetFlags(field.flags);
  }
}

std::unique_ptr<TQELSymbolDefs> ContractDefs(const std::string& name,
                                             const std::vector<FieldShape>& fields, uint8_t kind,
                                             uint8_t type) {
  auto defs = std::make_unique<TQELSymbolDefs>(kind);
  // "Orders.List" gives "Orders"; a name without a dot is taken whole, because substr accepts npos
  // as a length.
  defs->SetLibraryName(name.substr(0, name.find('.')));
  defs->SetFullName(name);
  defs->SetVersion(3);
  defs->SetType(type);
  AddFields(*defs, fields);
  defs->SetOwnDefinitions(false);
  return defs;
}

// Reads the commands of one request package and answers each.
void ServePackage(TqelPackage& package, const CallServer::Handler& handler,
                  std::atomic<int32_t>& count) {
  std::vector<CallRequest> requests;
  TqelPackageReader reader(package);
  while (reader.HasNextCommand()) {
    CallRequest request;
    reader.ReadCommand(request.header, request.context);
    // A command of the error kind is not read as a recordset form, so its parameters stay empty.
    if (request.header.ReplyKind() != TqelCommandHeader::kReplyError) {
      TMemoryStream form;
      reader.ReadCommandAsRecordsetForm(form);
      request.parameters = form.ToString();
    }
    reader.EndCommand();
    requests.push_back(std::move(request));
  }
  package.SendAck();
  // Answers start only after every command has been read and the package acknowledged, since the
  // same package object then carries the replies.
  for (const CallRequest& request : requests) {
    // Counted before the handler runs, so a request whose handler throws is included.
    ++count;
    const CallReply reply = handler(request);
    // Starting from the request's header sends its other fields back unchanged; only the reply
    // kind is replaced.
    TqelCommandHeader header = request.header;
    header.SetReplyKind(reply.kind);
    TqelPackageWriter writer(package);
    writer.WriteCommand(header, "");
    if (reply.kind == TqelCommandHeader::kReplyError) {
      writer.WriteTextMessage(reply.body);
    } else if (reply.kind != TqelCommandHeader::kReplyNothing) {
      TMemoryStream form;
      form.WriteBuffer(reply.body.data(), static_cast<int64_t>(reply.body.size()));
      // Writing leaves the position at the end, so the form is rewound for the writer to read it
      // from its start.
      form.SetPosition(0);
      writer.WriteCommandAsRecordsetForm(form);
    }
    writer.EndCommand();
    package.SendEndOfPackage(5000);
  }
}

}  // namespace

ContractStub::ContractStub() {
  SetSymbolDefsSource(this);
}

// Clears the source whichever stub set it last, so with two stubs alive the end of either leaves
// none registered.
ContractStub::~ContractStub() {
  SetSymbolDefsSource(nullptr);
}

void ContractStub::Add(const std::string& name, const std::vector<FieldShape>& params,
                       const std::vector<FieldShape>& results, uint8_t type) {
  // The upper-case key makes lookups ignore case, and adding the same name again replaces both
  // definitions.
  Interface& entry = interfaces_[AnsiUpperCase(name)];
  entry.params = ContractDefs(name, params, TQELCustomSymbolDefs::kParamKind, type);
  entry.results = ContractDefs(name, results, TQELCustomSymbolDefs::kFieldKind, type);
}

void ContractStub::CopyInterfaceDefs(std::string_view name, bool, uint8_t kind,
                                     TQELCustomSymbolDefs& target) {
  const auto found = interfaces_.find(AnsiUpperCase(name));
  if (found == interfaces_.end()) throw TQELInterfaceError("Interface not found: " + std::string(name));
  // Any kind other than kFieldKind gets the parameters.
  target.Assign(kind == TQELCustomSymbolDefs::kFieldKind ? *found->second.results
                                                         : *found->second.params);
}

std::unique_ptr<TQELSymbolDefs> MakeDefs(const std::string& full_name,
                                         const std::vector<FieldShape>& fields) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetLibraryName(full_name.substr(0, full_name.find('.')));
  defs->SetFullName(full_name);
  AddFields(*defs, fields);
  return defs;
}

// Held by a shared pointer that the connection code copies, so it stays valid even if a connection
// outlasts the CallServer object.
struct CallServer::Shared {
  Handler handler;
  std::atomic<int32_t> count{0};
};

CallServer::CallServer(Handler handler) : shared_(std::make_shared<Shared>()) {
  // Must be set before the server starts, as a client may connect at once.
  shared_->handler = std::move(handler);
  port_ = StartServer(server_, false, [shared = shared_](TServerClientThread& thread) {
    TServerConn conn(thread.ClientSocket());
    TqelPackage package(conn);
    for (int idle = 0; idle < kIdlePasses;) {
      const int32_t kind = package.RecvSignature(kSignatureWait);
      if (kind == kSigClose || kind == kSigClosed) return;
      // Any other signature counts as a silent pass. Twenty in a row end the connection, and a
      // package sets the count back to zero.
      if (kind != kSigPackage) {
        ++idle;
        continue;
      }
      idle = 0;
      try {
        ServePackage(package, shared->handler, shared->count);
      } catch (const std::exception&) {
        // A failure in the protocol or in the handler ends this connection without a reply.
        return;
      }
    }
  });
}

CallServer::~CallServer() {
  server_.Close();
}

int32_t CallServer::Requests() const {
  return shared_->count.load();
}

}  // namespace qel::test
