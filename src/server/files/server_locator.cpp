/*
 * Answers locator questions that arrive as text messages, using rules filled in once by the
 * constructor. HandlePackage reads the question, passes it to Answer and writes back whatever
 * comes out. Answer parses and logs before it takes the lock, which covers just the use of the
 * rules.
 */
#include "server/files/server_locator.h"

#include "foundation/server_settings.h"
#include "platform/program.h"
#include "wire/locator_log.h"
#include "wire/package.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel {

TqelServerLocator::TqelServerLocator(TqelServer* server, bool forwarded, std::string peer_detail,
                                     std::string peer_text, std::string program_folder)
    : TqelBasicPackServerClient(server, forwarded, std::move(peer_detail), std::move(peer_text)) {
  rules_.program_folder = program_folder.empty() ? platform::ProgramFolder() : program_folder;
  rules_.files_folder = rules_.program_folder + "files/";
  rules_.priority = TqelServerCfg::Priority();
  rules_.local_names = LocalHostNames();
  // Must follow the line above: FirstLocalName reads rules_.local_names.
  rules_.own_address = FirstLocalName();
  rules_.tcp = true;
}

std::string TqelServerLocator::FirstLocalName() const {
  return rules_.local_names.empty() ? std::string() : rules_.local_names.front();
}

std::string TqelServerLocator::Answer(const std::string& text) {
  std::string command;
  std::string argument;
  // A text that does not parse is not logged. HandlePackage still sends the empty answer, so the
  // client is not left waiting.
  if (!ParseLocatorQuestion(text, command, argument)) return {};
  LogLocatorQuestion(text);
  std::lock_guard guard(lock_);
  return rules_.Answer(command, argument);
}

void TqelServerLocator::HandlePackage(TqelPackage& package) {
  TPackageLock lock(package);
  TqelPackageReader reader(package);
  std::string question;
  reader.ReadTextMessage(question);
  const std::string answer = Answer(question);
  TqelPackageWriter writer(package);
  writer.WriteTextMessage(answer);
  package.Flush();
}

}  // namespace qel
