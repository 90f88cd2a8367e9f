// The handler of request packages ("QEL1") on a client connection or a worker's pipe. It
// reads every request of the package and acknowledges it with "RECVOK" once the whole
// package was read, runs the first request on the calling thread and each further one on
// a response writer thread of its own, and answers every request with a reply package of
// its own: kind 1 and the result, kind 2 and the error text, or kind 3 and nothing.
//
// Each request of a package has its own pipeline object, reused for the next package.
// Replies and keep-alives of one package are written whole under the package's lock, so
// their bytes never mix. A package that cannot be read to its end is not acknowledged:
// its connection is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "server/port/basic_pack_server_client.h"
#include "wire/command_header.h"

namespace qel {

class TClientData;
struct TStoredReply;
class TqelPackage;
class TqelPackageReader;
class TqelRecordset;
class TqelServerCommand;

class TqelPackServerClient : public TqelBasicPackServerClient {
 public:
  // The first request runs on the calling thread, at most five more on writer threads;
  // further requests of the package are answered with an error reply.
  static constexpr size_t kMaxRequests = 6;
  // A package with more commands than this is no client's: its connection is closed.
  static constexpr size_t kMaxCommands = 1000;
  static constexpr int32_t kReplyTimeout = 20000;
  static constexpr uint32_t kKeepAliveInterval = 60000;
  static constexpr int32_t kKeepAliveFlushTimeout = 10000;

  TqelPackServerClient(TqelServer* server, bool forwarded, std::string peer_detail,
                       std::string peer_text);
  ~TqelPackServerClient() override;

  void HandlePackage(TqelPackage& package) override;
  // True once Cancel ran for the present package (the client went away).
  bool IsCancelled() override;
  // Cancels every request of the present package.
  void Cancel() override;
  // The pipeline's progress hook while a forwarded request waits for its worker: "PING"
  // to the client, at most every 60000 ms.
  void KeepAlive();
  // Writes a result as its reply carries it.
  static void SaveReplyForm(TqelRecordset& result, TStream& form);

  // One request of a package: the request to run, or the reason it is answered at once.
  struct Request {
    TqelCommandHeader header;
    std::unique_ptr<TClientData> data;
    std::string refusal_class;
    std::string refusal;
  };

  // Runs one request and writes its reply or its error; never raises.
  void ExecuteRequest(TqelPackage& package, TqelServerCommand& command, Request& request);

 private:
  bool ReadRequests(TqelPackage& package, std::vector<Request>& requests);
  void ReadRequest(TqelPackageReader& reader, std::vector<Request>& requests);
  // Writes the stored reply form when there is one, else the result's.
  void SendReply(TqelPackage& package, const TqelCommandHeader& header, TqelRecordset* result,
                 const TStoredReply* stored, std::unique_ptr<TMemoryStream>& kept);
  // The memory the reply forms of the command's slot are written into.
  std::unique_ptr<TMemoryStream>& ReplyFormOf(const TqelServerCommand& command);
  void SendError(TqelPackage& package, const TqelCommandHeader& header,
                 const std::string& description, const std::string& class_name,
                 const std::string& text);
  void AnswerError(TqelPackage& package, TqelServerCommand& command, Request& request,
                   const std::string* class_name, const std::string& message);
  TqelServerCommand& CommandAt(size_t index);

  std::atomic<TqelPackage*> package_{nullptr};
  std::mutex commands_lock_;  // the list, against Cancel from other threads
  std::vector<std::unique_ptr<TqelServerCommand>> commands_;
  // Kept from package to package: the forms of requests (read one at a time on the
  // connection's thread) and of each command slot's replies (written on its own thread).
  std::unique_ptr<TMemoryStream> request_form_ = std::make_unique<TMemoryStream>();
  // As commands_; a deque, so that a slot added for the next request of a package moves
  // none that a writer thread of the package is using.
  std::deque<std::unique_ptr<TMemoryStream>> reply_forms_;
  std::mutex keep_alive_lock_;
  uint32_t last_ping_tick_ = 0;
  bool pinged_ = false;
};

}  // namespace qel
