// The framing of the package protocol over one byte connection: every binary exchange of
// the system (a method call and its reply, forwarding to a worker, a file download, a
// locator question) is a package. A package is a 4-byte signature, then int32 markers and
// the items they introduce, closed by an end marker that the receiver acknowledges with
// the six bytes "RECVOK". TqelPackageWriter and TqelPackageReader put items into and take
// them out of a package; this class owns the signature, the markers, the send buffer, the
// time-outs and the acknowledgement.
//
// Writes are gathered in a send buffer (64 KB) and go out when it is nearly full, before
// every wait for an answer, and at Flush. With the buffer pool on, the buffer is a pool
// block borrowed for the package being sent and given back once it went out, so an idle
// connection holds none. Every compound operation runs under the
// connection's (re-entrant) lock, so keep-alive and reply writers of other threads never
// interleave with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/block_codec.h"
#include "stream/buffer_manager.h"
#include "wire/custom_conn.h"

namespace qel {

class TqelPackageReader;

// What a package reader needs for compressed items: the chunk as it came and its decoder
// with the decoded bytes. A package keeps one for the life of its connection and lends it
// to one reader at a time, so that reading a request costs no buffer of its own; both
// grow to the largest chunk seen and no further (a chunk is at most a few KB).
struct TqelReaderWorkspace {
  std::vector<char> raw;
  TBlockDecompressor decompressor;
};

// Markers: int32 values that introduce an item.
inline constexpr int32_t kMarkerText = 1000;         // int32 n, then n bytes
inline constexpr int32_t kMarkerRecordset = 1001;    // a recordset form, uncompressed
inline constexpr int32_t kMarkerCommand = 1002;      // int32 132, the header, 1003, context
inline constexpr int32_t kMarkerContext = 1003;      // int32 n, then n bytes of context
inline constexpr int32_t kMarkerEnd = 1004;          // end of package, answered "RECVOK"
inline constexpr int32_t kMarkerEndAlt = 1005;       // read like 1004, never written
inline constexpr int32_t kMarkerCompressedRecordset = 1006;
inline constexpr int32_t kMarkerContinue = 1007;     // the answer to "QELF"
inline constexpr int32_t kMarkerFileData = 1008;     // int32 offset, int32 length, bytes
inline constexpr int32_t kMarkerAbort = -1;          // the sender gave the package up

// What RecvSignature found.
enum TqelSignatureKind : int32_t {
  kSigNone = 0,  // nothing in time, too few bytes, or unknown bytes ("PING")
  kSigPackage = 1,        // "QEL1"
  kSigClose = 2,          // "QELC"
  kSigStillWaiting = 3,   // "QELF"
  kSigFileTransfer = 4,   // "QLFT"
  kSigLocator = 6,        // "QLLS"
  kSigClosed = 7,         // the connection was found closed
  kSigHttpGet = 9,        // "GET "
  kSigHttpPost = 10,      // "POST"
  kSigHttpPut = 11,       // "PUT "
  kSigHttpDelete = 12,    // "DELE"
  kSigNotification = 13,  // "QELN"
};

// Send states.
inline constexpr uint8_t kSendIdle = 0;
inline constexpr uint8_t kSendOpen = 1;
inline constexpr uint8_t kSendFailed = 2;

// Block size of the pool that send buffers come from when the buffer manager is on
// (65536 at start).
void SetPackageBufferSize(int32_t bytes);
int32_t PackageBufferSize();

class TqelPackage {
 public:
  static constexpr int32_t kDefaultTimeout = 15000;
  // What a time-out argument of 0 stands for.
  static constexpr int32_t kZeroTimeout = 30000;
  // The longest single receive inside ReadExact, so a waiting side regains control.
  static constexpr int32_t kReceiveSlice = 10000;
  static constexpr int32_t kReconnectTimeout = 5000;

  // The connection is not owned. Gives it the default time-out.
  explicit TqelPackage(TCustomConn& connection);
  ~TqelPackage();
  TqelPackage(const TqelPackage&) = delete;
  TqelPackage& operator=(const TqelPackage&) = delete;

  TCustomConn& Connection() { return conn_; }
  bool Closed() const { return closed_; }
  void MarkClosed() { closed_ = true; }
  uint8_t SendState() const { return send_state_; }
  int32_t Timeout() const { return timeout_; }
  // Records the time-out that the operations without an argument of their own use.
  void SetTimeout(int32_t milliseconds);
  // A package on a channel whose both ends agree to it goes without "RECVOK": the end
  // marker is the last thing sent and nothing is waited for after it, and SendAck sends
  // nothing. Both ends must say so (the worker pipes, where both ends are this program
  // and a lost peer shows as a closed pipe while its answer is awaited).
  void SetAcknowledged(bool acknowledged) { acknowledged_ = acknowledged; }
  bool Acknowledged() const { return acknowledged_; }

  void Lock() { conn_.Lock(); }
  void Unlock() { conn_.Unlock(); }
  void Disconnect() { conn_.Disconnect(); }
  // Reconnect (5000 ms): a client connection opens again, a server one does nothing.
  void DropConnection() { conn_.Reconnect(kReconnectTimeout); }
  void Trace(std::string_view text) { conn_.Trace(text); }

  // Starts a package: "QEL1" into the send buffer and a test of the connection. A package
  // still open is aborted first. A dead connection raises ENoConnectionError.
  void SendSignature();
  // Marker 1004, everything out, then (unless unacknowledged) waits for "RECVOK"
  // (time-out 0: 30000 ms); without it: EPackageError "Could not send data package (other peer did not confirm)". Does
  // nothing unless a package is open.
  void SendEndOfPackage(int32_t timeout);
  // "RECVOK" out. The reply follows at once for most requests, so the connection may hold
  // it back to send it with the reply (at most a moment, see TCustomConn::WriteAhead).
  void SendAck();
  // Marker 1007, the answer to "QELF".
  void SendContinue();
  // Int32 -1 when a package is open; the package counts as failed afterwards.
  void AbortSend();
  // The kind of the next signature (time-out 0: 30000 ms). A signature split across
  // segments is put together within the time-out.
  int32_t RecvSignature(int32_t timeout);
  // The notification after "QELN": a text message, an int32 and a byte.
  void ReadNotification(std::string& text, int32_t& value, uint8_t& flag);

  // Appends to the send buffer; a nearly full buffer is sent within the time-out.
  void WriteBuffer(const void* bytes, int32_t count, int32_t timeout);
  void WriteRaw(const void* bytes, int32_t count) { WriteBuffer(bytes, count, 0); }
  void WriteRaw(std::string_view bytes);
  void WriteMarker(int32_t marker);
  // Int32 n, then the n bytes.
  void WriteBlock(const void* bytes, int32_t count);
  void WriteBlock(std::string_view bytes);
  // Count bytes of the stream from its position. EPackageError "Size mismatch ..." when
  // the stream holds fewer.
  void WriteStream(TStream& stream, int64_t count);
  // Sends the buffered bytes within the time-out.
  void Flush(int32_t timeout);
  void Flush() { Flush(timeout_); }
  // Sends bytes straight to the connection within the time-out (0: 30000 ms).
  void SendRaw(const void* bytes, int32_t count, int32_t timeout);
  // SendRaw of bytes that the next write follows at once.
  void SendRawAhead(const void* bytes, int32_t count, int32_t timeout);

  // Flushes, then waits until count bytes have arrived (time-out 0: 30000 ms); false when
  // they did not come in time. A lost connection raises ENoConnectionError.
  bool ReadExact(void* bytes, int32_t count, int32_t timeout);
  // ReadExact with the default time-out; bytes that do not come raise the receive error.
  void ReadBuffer(void* bytes, int32_t count);
  int32_t ReadBytes(void* bytes, int32_t count);
  int32_t ReadInt32();
  int32_t ReadMarker() { return ReadInt32(); }
  // A different value raises EPackageError "Inconsistent package communication".
  void ExpectMarker(int32_t marker);
  void ExpectInt32(int32_t value);
  // Count bytes, taken in bounded pieces so that nothing is allocated ahead of what the
  // peer really sends. A negative count is inconsistent.
  std::string ReadText(int32_t count);
  // Int32 n, then n bytes, as ReadText.
  std::string ReadBlock();

  // The reader that relays progress (and the keep-alive hook of waits), or none.
  TqelPackageReader* ProgressRelay() const { return progress_relay_; }
  void SetProgressRelay(TqelPackageReader* reader) { progress_relay_ = reader; }
  void ReportProgress(int32_t percent);

  // The package's reader workspace, or null while another reader holds it (a reader made
  // inside another's life then uses one of its own). Given back with ReturnReaderWorkspace.
  TqelReaderWorkspace* BorrowReaderWorkspace();
  void ReturnReaderWorkspace(TqelReaderWorkspace* workspace);

  // Whether a send buffer is held now (between packages, with the pool on, none is).
  bool HoldsSendBuffer() const { return buffer_ != nullptr; }

 private:
  void TestSend();
  void TakeSendBuffer();
  void GiveBackIdleSendBuffer();
  void SendRawOver(const void* bytes, int32_t count, int32_t timeout, bool ahead);

  bool closed_ = false;
  bool acknowledged_ = true;
  uint8_t send_state_ = kSendIdle;
  TCustomConn& conn_;
  int32_t timeout_ = kDefaultTimeout;
  TBufferBlock pool_block_;
  std::unique_ptr<char[]> own_buffer_;
  char* buffer_ = nullptr;
  int32_t buffer_size_ = 0;
  int32_t buffered_ = 0;
  TqelPackageReader* progress_relay_ = nullptr;
  TqelReaderWorkspace reader_workspace_;
  std::atomic<bool> reader_workspace_lent_{false};
};

// Holds a package's lock for one exchange.
class TPackageLock {
 public:
  explicit TPackageLock(TqelPackage& package) : package_(package) { package_.Lock(); }
  ~TPackageLock() { package_.Unlock(); }
  TPackageLock(const TPackageLock&) = delete;
  TPackageLock& operator=(const TPackageLock&) = delete;

 private:
  TqelPackage& package_;
};

}  // namespace qel
