// The locator client: finds the broker that serves a library. It asks, in order, the
// process's location cache, the locator servers forced by the client settings
// (FORCEADDRESS, asked over TCP with a "QLLS" package), and every broker of the network
// segment by a UDP broadcast to port 6015. Answers found are cached, with the lifetime an
// answer carries or for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel {

class TUdp;

inline constexpr uint16_t kLocatorPort = 6015;
// How long a broadcast waits for a further answer after the last one.
inline constexpr int kBroadcastAnswerWait = 5000;

// One question to the locators, used by one thread.
class TLocator {
 public:
  TLocator();
  ~TLocator();
  TLocator(const TLocator&) = delete;
  TLocator& operator=(const TLocator&) = delete;

  // Asks for the question ("command name"); true when an answer was found, which is then
  // the first of Results. Raises when forced locator servers exist and none answers.
  bool Query(const std::string& question);
  // The answers found, in text order.
  const std::vector<std::string>& Results() const { return results_; }

 private:
  bool AskLocatorServers(const std::string& question, const std::string& servers);
  bool Broadcast(const std::string& question);
  void AddResult(const std::string& answer);

  std::unique_ptr<TUdp> udp_;
  std::vector<std::string> results_;
};

// Asks one locator server over TCP. True when a non-empty reply came; the answer is then
// its address without priority ("localhost" for any of this host's names or addresses,
// empty when the reply does not parse) and expiry its tick count (0: never).
bool QueryLocatorServer(const std::string& server, const std::string& question,
                        std::string& answer, uint64_t& expiry);

// The address of the server that answers the command for the name. A name holding ":"
// gives the text before it without asking anyone; an extension library ("base!ext") is
// served by its base library's server. Raises "Servidor para serviço <name> não
// encontrado" when nobody answers.
std::string LocateServer(const std::string& command, const std::string& name);
std::string LocateLibrary(const std::string& name);
// Drops the cached location of the name's library (the text before its first ":", or
// without one before its first ".").
void ForgetLocation(const std::string& name);
void ClearLocationCache();

}  // namespace qel
