/*
 * Answers locator questions that arrive as UDP datagrams. A thread receives a datagram,
 * ParseLocatorQuestion splits it, and the virtual Answer passes it to TLocatorRules, which
 * combines locations.ini with a look at the files on disk; an empty answer means that nothing is
 * sent back. The socket belongs to the thread, and Stop reaches it only through a pointer guarded
 * by udp_lock_. A derived class starts the thread once its own members exist and stops it before
 * they go.
 */
#include "wire/locator_server.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "foundation/ansi_case.h"
#include "foundation/confined_path.h"
#include "foundation/log_files.h"
#include "foundation/udp.h"
#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "wire/locator_log.h"
#include "wire/locator_text.h"

namespace qel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kQuestionHead = "#COMMAND#";
constexpr std::string_view kQuestionTail = "#END#";
constexpr char kClient[] = "client";

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool SameNetwork(const std::string& address, const std::string& reference) {
  if (!IsDottedAddress(address)) return false;
  return address.substr(0, address.rfind('.')) == reference.substr(0, reference.rfind('.'));
}

// One plain file name of the folder, found without regard to case.
bool FolderHasFile(const std::string& folder, const std::string& name) {
  const auto plain = PlainRelativeName(name);
  if (!plain || plain->find('/') != std::string::npos) return false;
  const auto found = platform::FindEntryNoCase(folder, *plain);
  if (!found) return false;
  // The entry found on disk may differ in case from the name asked for, so its actual name is
  // checked against the folder once more.
  const auto confined = ConfinedPath(folder, found->substr(folder.size()));
  std::error_code error;
  return confined && fs::is_regular_file(*confined, error);
}

bool IsLibraryCommand(const std::string& command) {
  return command == kServerImplementsLibrary || command == kServerImplementsLibrary2 ||
         command == kServerImplementsLibrary3;
}

}  // namespace

bool ParseLocatorQuestion(std::string_view text, std::string& command, std::string& argument) {
  // The length test also keeps head and tail from overlapping: "#COMMAND#END#" begins and ends
  // correctly, but has 13 bytes where 14 are needed.
  if (text.size() < kQuestionHead.size() + kQuestionTail.size() ||
      text.substr(0, kQuestionHead.size()) != kQuestionHead ||
      text.substr(text.size() - kQuestionTail.size()) != kQuestionTail)
    return false;
  const std::string_view body =
      text.substr(kQuestionHead.size(), text.size() - kQuestionHead.size() - kQuestionTail.size());
  const std::size_t space = body.find(' ');
  command = std::string(body.substr(0, space));
  argument = space == std::string_view::npos ? std::string() : std::string(body.substr(space + 1));
  return true;
}

bool TLocatorRules::IsLocalName(std::string_view name) const {
  const std::string upper = Upper(std::string(name));
  // Needs local_names upper-cased and sorted, the form LocalHostNames returns.
  return std::binary_search(local_names.begin(), local_names.end(), upper);
}

// Works in three steps: split the argument into library and client address, look up who serves the
// library, then either name that other host or check that the file exists here before giving an
// address. An unknown command or a missing file gives an empty text.
std::string TLocatorRules::Answer(const std::string& command, const std::string& argument) const {
  if (!IsLibraryCommand(command) && command != kServerImplementsFiles) return {};
  std::string library;
  std::string client_address;
  if (command == kServerImplementsLibrary3) {
    // With a space the argument is "library address". A single word is the library over TCP, but
    // the client address otherwise.
    const std::size_t space = argument.find(' ');
    if (space != std::string::npos) {
      library = argument.substr(0, space);
      client_address = argument.substr(space + 1);
    } else if (tcp) {
      library = argument;
    } else {
      client_address = argument;
    }
  } else if (!tcp || command == kServerImplementsLibrary2) {
    library = argument;
  }
  std::string key = library;
  std::string section = library;
  // "a::b" reads key "a" in section "b"; a name without "::" serves as both.
  if (const std::size_t split = library.find("::"); split != std::string::npos) {
    key = library.substr(0, split);
    section = library.substr(split + 2);
  }

  std::string value;
  const auto ini_name = platform::FindEntryNoCase(program_folder, "locations.ini");
  if (ini_name) {
    const platform::IniFile ini(*ini_name);
    // Does nothing once a value is found, so the order of the calls below is the order of
    // precedence, from the library's own section to DEFAULT.
    auto read = [&](const std::string& s, const std::string& k) {
      if (value.empty() && !s.empty() && !k.empty()) value = ini.ReadString(s, k, "");
    };
    read(section, key);
    if (tcp && value.empty() && !section.empty()) {
      // Only the `local` entry is tested against this network, not a value found before it.
      read(section, "local");
      if (!value.empty() && !IsLocalName(value) && !SameNetwork(value, kLocalReferenceAddress))
        value.clear();
    }
    read(section, "any");
    read("DEFAULT", key);
    read("DEFAULT", "any");
  }
  // With no ini file or no matching entry the library counts as "client", so the file check below
  // decides.
  if (value.empty()) value = kClient;

  const bool is_client = AnsiSameText(value, kClient);
  // Another host is named without checking that it has the file; only this server's own files can
  // be checked here.
  if (!is_client && !IsLocalName(value)) {
    return std::string("#RESPONSE#") + (IsLibraryCommand(command) ? "LIBRARY " : "FILES ") +
           value + "#END#";
  }
  // The client's address survives only for kServerImplementsLibrary3, and then only if the value
  // is "client" or the address is one of this host's.
  std::string address = client_address;
  // An empty client address (a question without one) would name nobody: this server's own.
  if ((!is_client && !IsLocalName(client_address)) || command != kServerImplementsLibrary3 ||
      client_address.empty())
    address = own_address;
  if (command == kServerImplementsFiles) {
    // Only a plain name inside the file folder is looked at.
    const auto path = ConfinedPath(files_folder, argument);
    // The error_code form does not throw, so a path that cannot be examined counts as a missing
    // file.
    std::error_code error;
    if (!path || !fs::is_regular_file(*path, error)) return {};
    return "#RESPONSE#FILES " + address + "#END#";
  }
  if (!FolderHasFile(program_folder, library + ".qel")) return {};
  if (command == kServerImplementsLibrary) return "#RESPONSE#LIBRARY " + address + "#END#";
  return "#RESPONSE#LIBRARY " + std::to_string(priority) + "%" + address + "#END#";
}

std::vector<std::string> LocalHostNames() {
  std::string host;
  std::string error;
  std::vector<std::string> names;
  GetHostAddresses(host, error, names, true);
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* at = interfaces; at != nullptr; at = at->ifa_next) {
      // getifaddrs may list an interface without an address, so the pointer is tested before its
      // family is read.
      if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) names.push_back(text);
    }
    ::freeifaddrs(interfaces);
  }
  // Upper-casing comes before sorting, and sorting before unique, which drops only neighbouring
  // duplicates.
  for (auto& name : names) name = Upper(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

TListenPipeThread::TListenPipeThread(uint16_t port, std::string address)
    : port_(port == 0 ? kDefaultPort : port), address_(std::move(address)) {}

TListenPipeThread::~TListenPipeThread() {
  Stop();
}

void TListenPipeThread::Start() {
  thread_ = std::thread([this] { Execute(); });
}

void TListenPipeThread::Stop() {
  {
    // The lock keeps the socket alive during CancelReceive, since Execute must take it to clear
    // udp_ before destroying the socket. If udp_ is not set yet, the thread sees terminated_
    // before its first receive.
    std::lock_guard guard(udp_lock_);
    terminated_.store(true);
    // The thread sees the stop now, not at the end of its receive.
    if (udp_ != nullptr) udp_->CancelReceive();
  }
  // Joined outside the lock, because the ending thread needs it to clear udp_; holding it here
  // would deadlock. A second Stop finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void TListenPipeThread::Execute() {
  WriteLog(1, "LOCATOR_STARTED:" + std::to_string(port_));
  std::unique_ptr<TUdp> udp;
  try {
    udp = std::make_unique<TUdp>();
    udp->SetPort(port_);
    udp->SetBindAddress(address_);
    udp->SetTimeOut(kReceiveTimeOut);
    udp->Bind();
    // Another port than the one asked for is only logged; the thread goes on serving.
    if (udp->LocalPort() != port_) WriteLog(0, "LOCATOR_BIND_ERROR:" + std::to_string(port_));
  } catch (const std::exception& e) {
    // A failed setup ends the thread for good, with udp_ still null; Stop can join it as usual.
    WriteLog(0, std::string("LOCATOR_ERROR:") + e.what());
    return;
  }
  {
    std::lock_guard guard(udp_lock_);
    udp_ = udp.get();
  }
  while (!terminated_.load()) {
    // A pass that fails is logged; the service goes on with the next datagram.
    try {
      std::unique_ptr<TUdpMsg> message;
      // A receive that throws counts as one that brought nothing, and the loop tests terminated_
      // again.
      try {
        message = udp->Receive();
      } catch (const std::exception&) {
      }
      if (!message) continue;
      // Only questions are logged: any datagram at all would let a sender fill the log.
      std::string command;
      std::string argument;
      if (!ParseLocatorQuestion(message->Text(), command, argument)) continue;
      LogLocatorQuestion(message->Text());
      const std::string answer = Answer(message->Text(), command, argument);
      if (answer.empty()) continue;
      message->SetText(answer);
      udp->Send(*message);
    } catch (const std::exception& e) {
      WriteLog(0, std::string("LOCATOR_ERROR:") + e.what());
    }
  }
  {
    // Must happen before the local udp is destroyed at the end of the method, or Stop could call
    // into a dead socket.
    std::lock_guard guard(udp_lock_);
    udp_ = nullptr;
  }
  WriteLog(1, "LOCATOR_STOP");
}

TqelLocatorServer::TqelLocatorServer(uint16_t port, TLocatorRules rules, std::string address)
    : TListenPipeThread(port, std::move(address)), rules_(std::move(rules)) {
  // Started here and not in the base constructor: the thread calls the virtual Answer, which needs
  // this class and rules_ complete.
  Start();
}

TqelLocatorServer::~TqelLocatorServer() {
  // The base destructor would stop too late, when rules_ is already destroyed and the override of
  // Answer is gone.
  Stop();
}

std::string TqelLocatorServer::Answer(const std::string&, const std::string& command,
                                      const std::string& argument) {
  return rules_.Answer(command, argument);
}

}  // namespace qel
