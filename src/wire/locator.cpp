/*
 * Turns a library name into the address of its server. LocateServer builds a question and hands it
 * to TLocator::Query, which tries the cache, an address written in the question, the forced
 * servers and last a broadcast, and stops at the first source that applies. What is found goes
 * into the process-wide cache, so ForgetLocation must build the same key to make the next search
 * ask again.
 */
#include "wire/locator.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "foundation/text_compare.h"
#include "foundation/udp.h"
#include "wire/client_settings.h"
#include "wire/location_cache.h"
#include "wire/locator_text.h"

namespace qel {
namespace {

// A flood of datagrams must not keep a broadcast waiting for ever.
constexpr int kMaxBroadcastAnswers = 256;

// Splits the setting at ";", drops leading spaces and skips entries that are empty or all spaces:
// " a; ;b" gives "a" and "b". Trailing spaces stay.
std::vector<std::string> ForcedServers(const std::string& setting) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t end = setting.find(';', start);
    if (end == std::string::npos) end = setting.size();
    std::string entry = setting.substr(start, end - start);
    entry.erase(0, entry.find_first_not_of(' '));
    if (!entry.empty()) servers.push_back(std::move(entry));
    // After the last entry end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  return servers;
}

// Without the stop character find gives npos and the whole text comes back.
std::string CutBefore(const std::string& text, char stop) {
  return text.substr(0, text.find(stop));
}

}  // namespace

// Defined here because the header only declares TUdp, and the unique_ptr member needs the complete
// type to destroy it.
TLocator::TLocator() = default;
TLocator::~TLocator() = default;

bool TLocator::Query(const std::string& question) {
  WriteLog(1, "LOCATOR_START " + question, "QELCLIENT");
  // One locator may be asked several times; answers of an earlier question must not mix with the
  // new ones.
  results_.clear();
  TLocationCache& cache = TLocationCache::Instance();
  if (auto address = cache.Find(question)) {
    results_.push_back(std::move(*address));
    return true;
  }
  // The question may carry its own answer: "cmd lib@host" gives "host" without asking anyone, and
  // it is cached without expiry.
  if (const auto at = question.find('@'); at != std::string::npos) {
    results_.push_back(question.substr(at + 1));
    cache.Store(question, {results_.front(), 0});
    return true;
  }
  const std::string servers = TqelClientCfg::GetForceAddress();
  // Forced servers replace the broadcast; when none of them answers, this raises and does not fall
  // back to it.
  if (!servers.empty()) return AskLocatorServers(question, servers);
  return Broadcast(question);
}

bool TLocator::AskLocatorServers(const std::string& question, const std::string& servers) {
  std::string last;
  for (const std::string& server : ForcedServers(servers)) {
    last = server;
    std::string answer;
    uint64_t expiry = 0;
    if (!QueryLocatorServer(server, question, answer, expiry)) continue;
    results_.push_back(answer);
    TLocationCache::Instance().Store(question, {answer, expiry});
    return true;
  }
  static const std::string& intro = LastingAnsi("Os servidores de localização \"");
  static const std::string& middle = LastingAnsi("\" não implementam ");
  throw Exception(intro + last + middle + question + ".");
}

bool TLocator::Broadcast(const std::string& question) {
  // The socket is made at the first broadcast and kept for later ones.
  if (!udp_) udp_ = std::make_unique<TUdp>();
  udp_->SetPort(kLocatorPort);
  TUdpMsg message;
  message.SetText(LocatorQuestionText(question));
  udp_->Send(message);
  udp_->SetTimeOut(kBroadcastAnswerWait);
  uint64_t expiry = 0;
  // Ends when a receive brings nothing within the timeout, or after 256 datagrams, where those
  // that are no answer count as well.
  for (int count = 0; count < kMaxBroadcastAnswers; ++count) {
    const auto received = udp_->Receive();
    if (!received) break;
    const TLocatorAnswer parsed = ParseLocatorResponse(received->Text());
    // A datagram that is no answer must not win over the answers.
    if (parsed.answer.empty()) continue;
    AddResult(parsed.answer);
    expiry = AnswerExpiry(parsed);
  }
  if (results_.empty()) return false;
  TLocationCache::Instance().Store(question, {results_.front(), expiry});
  return true;
}

void TLocator::AddResult(const std::string& answer) {
  const auto before = [](const std::string& a, const std::string& b) {
    return CompareTextAscii(a, b) < 0;
  };
  // The list stays sorted, so an equal answer can only lie at the place lower_bound finds; a
  // second broker giving the same answer adds nothing.
  const auto place = std::lower_bound(results_.begin(), results_.end(), answer, before);
  if (place != results_.end() && CompareTextAscii(*place, answer) == 0) return;
  results_.insert(place, answer);
}

std::string LocateServer(const std::string& command, const std::string& name) {
  if (const auto colon = name.find(':'); colon != std::string::npos) return name.substr(0, colon);
  const std::string library = CutBefore(name, '!');
  TLocator locator;
  if (!locator.Query(command + " " + library)) {
    static const std::string& before = LastingAnsi("Servidor para serviço ");
    static const std::string& after = LastingAnsi(" não encontrado");
    throw Exception(before + library + after);
  }
  // Query returned true, so there is at least one result to take.
  return std::string(StripPriority(locator.Results().front()));
}

std::string LocateLibrary(const std::string& name) {
  return LocateServer(kServerImplementsLibrary3, name);
}

void ForgetLocation(const std::string& name) {
  std::string library = name.find(':') != std::string::npos ? CutBefore(name, ':')
                                                           : CutBefore(name, '.');
  // An extension library was located through its base library.
  library = CutBefore(library, '!');
  // The key has to match the one LocateServer asks with: for "base!ext.qel" the cuts leave "base",
  // which follows the command and one space.
  TLocationCache::Instance().Remove(std::string(kServerImplementsLibrary3) + " " + library);
}

void ClearLocationCache() {
  TLocationCache::Instance().Clear();
}

}  // namespace qel
