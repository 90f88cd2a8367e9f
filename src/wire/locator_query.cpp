// The locator question to one forced locator server, over TCP in a "QLLS" package.
#include <algorithm>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/udp.h"
#include "wire/client_conn.h"
#include "wire/locator.h"
#include "wire/locator_text.h"
#include "wire/package.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel {
namespace {

// This host's name and IPv4 addresses, then "LOCALHOST" and "127.0.0.1".
const std::vector<std::string>& LocalAddresses() {
  // Built once at first use and then kept, so addresses the host gains later are not recognised as
  // local.
  static const std::vector<std::string> list = [] {
    std::string name, error;
    std::vector<std::string> addresses;
    GetHostAddresses(name, error, addresses, true);
    return addresses;
  }();
  return list;
}

bool IsLocalAddress(const std::string& address) {
  const auto& list = LocalAddresses();
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& local) { return AnsiSameText(local, address); });
}

std::string AskOverTcp(const std::string& server, const std::string& question) {
  // The package works on this connection, and the writer and reader on the package, so the
  // declaration order matters: each is destroyed before what it uses.
  TClientConn conn(server, true);
  TqelPackage package(conn);
  TqelPackageWriter writer(package);
  // The server's own address goes along as a further word: "cmd lib" asked of "host" is sent as
  // "cmd lib host". TLocatorRules::Answer takes such a last word as the client address for
  // kServerImplementsLibrary3.
  writer.WriteLocatorRequest(LocatorQuestionText(question + " " + server));
  TqelPackageReader reader(package);
  std::string reply;
  reader.ReadTextMessage(reply);
  return reply;
}

}  // namespace

bool QueryLocatorServer(const std::string& server, const std::string& question,
                        std::string& answer, uint64_t& expiry) {
  // Both outputs are reset first, so a false return leaves no values of an earlier call.
  answer.clear();
  expiry = 0;
  const std::string reply = AskOverTcp(server, question);
  // False makes AskLocatorServers go on to the next forced server.
  if (reply.empty()) return false;
  const TLocatorAnswer parsed = ParseLocatorResponse(reply);
  answer = parsed.answer;
  while (answer.find('%') != std::string::npos) answer = std::string(StripPriority(answer));
  // Compared only after the priority is gone, because the whole text must equal a local name or
  // address.
  if (IsLocalAddress(answer)) answer = "localhost";
  expiry = AnswerExpiry(parsed);
  return true;
}

}  // namespace qel
