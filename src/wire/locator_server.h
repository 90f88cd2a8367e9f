// The answering side of the locator protocol (locator_text.h): whether this broker, or a
// server named in "locations.ini" of its program folder, implements a library or holds a
// file. TqelLocatorServer answers the UDP questions that reach the broker's base port;
// the broker's "QLLS" handler asks the same rules over TCP.
//
// The questions come from anyone on the network and unauthenticated, so a library name is
// only ever looked up as one plain file name in the program folder, and a file question
// only as a plain name inside the file folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel {

class TUdp;

// The first three numbers of this network's addresses against which a `local` entry of
// "locations.ini" is tested (the TCP rules).
inline constexpr char kLocalReferenceAddress[] = "192.168.1.1";

// Splits "#COMMAND#" + command + " " + argument + "#END#"; false when the text is no question.
bool ParseLocatorQuestion(std::string_view text, std::string& command, std::string& argument);

struct TLocatorRules {
  // Where "locations.ini" and the library files (name + ".qel") lie, ending in '/'.
  std::string program_folder;
  // Where the files of "SERVER_IMPLEMENTS_FILES" questions lie, ending in '/'.
  std::string files_folder;
  int32_t priority = 0;
  // Upper-cased names and addresses of this host.
  std::vector<std::string> local_names;
  // The address this server gives for itself when the client's own does not serve.
  std::string own_address;
  // The TCP rules: the key `local` is looked at, and the plain library and file
  // questions look up no library name.
  bool tcp = false;

  bool IsLocalName(std::string_view name) const;
  // The answer text, empty when this server does not answer.
  std::string Answer(const std::string& command, const std::string& argument) const;
};

// This host's name, its addresses and those of its interfaces, "LOCALHOST" and
// "127.0.0.1", upper-cased and sorted.
std::vector<std::string> LocalHostNames();

// The UDP listener of a port. Runs until destroyed; a pass that fails is logged and the
// next one follows.
class TListenPipeThread {
 public:
  static constexpr uint16_t kDefaultPort = 6031;
  // The stop cancels the receive: it waits without a time-out.
  static constexpr int kReceiveTimeOut = -1;

  // The port, and the local address to listen on (empty: every local address).
  explicit TListenPipeThread(uint16_t port, std::string address = {});
  virtual ~TListenPipeThread();
  TListenPipeThread(const TListenPipeThread&) = delete;
  TListenPipeThread& operator=(const TListenPipeThread&) = delete;

  uint16_t Port() const { return port_; }

 protected:
  // Starts the thread; called by the most derived constructor, once it is whole.
  void Start();
  // Ends and joins the thread; called by the most derived destructor.
  void Stop();
  virtual std::string Answer(const std::string& message, const std::string& command,
                             const std::string& argument) = 0;

 private:
  void Execute();

  const uint16_t port_;
  const std::string address_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
  // The thread's socket while it receives, for Stop to cancel the wait.
  std::mutex udp_lock_;
  TUdp* udp_ = nullptr;
};

class TqelLocatorServer : public TListenPipeThread {
 public:
  // Listens on the port of the address (empty: every local address).
  TqelLocatorServer(uint16_t port, TLocatorRules rules, std::string address = {});
  ~TqelLocatorServer() override;

  const TLocatorRules& Rules() const { return rules_; }

 protected:
  std::string Answer(const std::string& message, const std::string& command,
                     const std::string& argument) override;

 private:
  const TLocatorRules rules_;
};

}  // namespace qel
