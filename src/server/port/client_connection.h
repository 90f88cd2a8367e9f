// One client connection of the broker's TCP listener with everything that lives as long
// as the connection: the byte connection over the socket, the package object, the
// handler of each package kind, and the time of the last activity.
//
// A connection holds a thread only while it has work. What the client sends while no
// thread serves it is read into the connection's read-ahead buffer; a thread of the
// listener takes it once the next package is all there, serves packages for as long as
// the next one is there or comes within a short wait, and gives it back; the connection
// then waits in the socket server's event selection with no thread of its own. A connection that has seen no activity for the
// listener's idle time-out (two hours unless set) is closed, and so is one that has sent
// no package within the listener's silent limit (60 s unless set).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wire/server_client_win_socket.h"

namespace qel {

class ISharedMon;
class TqelBasicPackServerClient;
class TqelPackage;
class TqelSocketListener;
class TServerClientThread;
class TServerConn;

class TqelClientConnection : public TServerClientWinSocket {
 public:
  static constexpr int32_t kPackageTimeout = 30000;
  // A round waits this long for a signature, so thread state is looked at that often.
  static constexpr int32_t kSignatureWait = 10000;
  static constexpr int32_t kFlushTimeout = 1000;
  // The most a connection's read-ahead buffer holds while its package is not all there;
  // a longer package is read by its thread as it comes.
  static constexpr std::size_t kReadAheadLimit = 65536;
  // How long a thread stays with its connection for the next package after a reply,
  // looking at the client-thread queue every slice.
  static constexpr std::chrono::microseconds kNextPackageWait{2000};
  static constexpr std::chrono::microseconds kNextPackageSlice{500};
  // Packages served in a row while other connections wait for a thread.
  static constexpr int32_t kPackagesInTurn = 4;

  TqelClientConnection(int handle, TServerWinSocket* server, TqelSocketListener& listener);

  // Serves the connection on the calling thread until no next package comes within the
  // short wait (it goes idle) or it ends (closed by either side, expired, or the thread told to end).
  void Serve(TServerClientThread& thread);

  // While a request runs: notices that the client went away and cancels the request.
  // False when the connection was busy writing and could not be looked at.
  bool CheckClientDetached();
  // Milliseconds since the last package (or since the accept).
  uint64_t IdleMilliseconds() const;
  // A package is being handled.
  bool Busy() const { return busy_.load(); }
  // The client has sent a package since the accept; one that has not is silent, and is
  // closed after the listener's silent limit rather than its idle limit.
  bool Spoke() const { return spoke_.load(); }
  // Past its limit, or evicted by the listener to make room for a new connection.
  bool Expired() const;
  void Evict() { evicted_.store(true); }
  bool Evicted() const { return evicted_.load(); }
  // The byte offered to the connection's users; the server core gives it no meaning.
  uint8_t Flag() const { return flag_.load(); }
  void SetFlag(uint8_t value) { flag_.store(value); }
  const std::string& ClientAddress() const { return client_address_; }

  // The handler of a package kind, made on first use (null when the listener serves no
  // such kind). It becomes the current handler.
  TqelBasicPackServerClient* GetHandler(int32_t kind);

 protected:
  ~TqelClientConnection() override;
  // The next package is all there (or the connection ended, or the package is of a
  // shape only its reader can follow): a thread can serve it without waiting.
  bool ReadyForService() override;

 private:
  void Begin();
  void End();
  // One signature and its package. False when the connection ended.
  bool Round(TServerClientThread& thread, ISharedMon& monitor);
  // Whether the thread goes on with the next package (it is there, or comes within the
  // short wait) or hands the connection back.
  bool NextPackage(TServerClientThread& thread);
  // True to serve the package that is there now; false, with the connection queued
  // behind the others, when connections wait for a thread.
  bool KeepOrYield();
  void HandleSignature(int32_t kind);
  void HandleRequestPackage();
  void HandleServicePackage(int32_t kind);
  void CloseByClient();
  void Touch();

  TqelSocketListener& listener_;
  std::unique_ptr<TServerConn> conn_;
  std::unique_ptr<TqelPackage> package_;
  bool begun_ = false;  // only the serving thread changes it
  bool ended_ = false;
  const std::string client_address_;
  const std::string thread_text_;  // what the monitor shows of a thread serving it
  std::atomic<uint64_t> last_activity_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> spoke_{false};
  std::atomic<bool> evicted_{false};
  int32_t packages_in_turn_ = 0;  // of the thread that serves the connection
  std::atomic<uint8_t> flag_{0};

  // Guards the handlers and the current handler against the detach check of another
  // thread. Never held while waiting for the socket's lock.
  mutable std::mutex handlers_lock_;
  std::map<int32_t, std::unique_ptr<TqelBasicPackServerClient>> handlers_;
  // Read by the writers' abort test without the lock: handlers are freed only by the
  // serving thread once every writer of its package has finished.
  std::atomic<TqelBasicPackServerClient*> current_handler_{nullptr};
};

}  // namespace qel
