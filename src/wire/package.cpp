/*
 * Frames packages on a byte connection: a signature opens one, markers and items follow through a
 * send buffer, and an end marker closes it, normally answered by an acknowledgement. Writes
 * collect in WriteBuffer and reach the connection through SendRawOver; reads come down to
 * ReadExact, which flushes first so that the peer has the request before its answer is awaited.
 * The send state ties the calls together: SendSignature opens it, and SendEndOfPackage and
 * AbortSend act only while it is open. A connection result of -2 means the connection is lost and
 * becomes an exception, except in RecvSignature, which answers kSigClosed.
 */
#include "wire/package.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "foundation/elapsed.h"
#include "foundation/little_endian.h"
#include "wire/package_errors.h"
#include "wire/package_reader.h"

namespace qel {
namespace {

// Serves three purposes: the first block size of the pool, the size of a package's own send buffer
// and the piece size of WriteStream when it gets no pool block.
constexpr int32_t kOwnBufferSize = 65536;
// Texts and blocks from a peer are taken in pieces of this size, so that a forged length
// costs the sender the bytes, not the receiver the memory.
constexpr int32_t kReadPiece = 65536;

constexpr char kPackageSignature[] = "QEL1";
constexpr char kAck[] = "RECVOK";
constexpr int32_t kAckSize = 6;

struct SignatureEntry {
  char bytes[5];
  int32_t kind;
};

constexpr SignatureEntry kSignatures[] = {
    {"QEL1", kSigPackage},     {"QELC", kSigClose},          {"QELF", kSigStillWaiting},
    {"QLFT", kSigFileTransfer}, {"QLLS", kSigLocator},        {"GET ", kSigHttpGet},
    {"POST", kSigHttpPost},    {"PUT ", kSigHttpPut},        {"DELE", kSigHttpDelete},
    {"QELN", kSigNotification},
};

// Made at the first call and shared by the packages of the process, so a new block size set here
// concerns them all.
std::shared_ptr<TBufferManager>& PackageBufferManager() {
  static std::shared_ptr<TBufferManager> manager = [] {
    auto made = TBufferManager::Create();
    made->SetBufferSize(kOwnBufferSize);
    return made;
  }();
  return manager;
}

int32_t ZeroMeansDefault(int32_t timeout) {
  return timeout == 0 ? TqelPackage::kZeroTimeout : timeout;
}

using Clock = std::chrono::steady_clock;

// Sets a connection's time-out for a scope and puts the old one back, also on failure.
class ConnTimeout {
 public:
  // SetTimeout answers the previous value, which is kept for the destructor. Nested scopes
  // therefore unwind in order, each restoring what it found.
  ConnTimeout(TCustomConn& conn, int32_t milliseconds)
      : conn_(conn), old_(conn.SetTimeout(milliseconds)) {}
  ~ConnTimeout() { conn_.SetTimeout(old_); }
  ConnTimeout(const ConnTimeout&) = delete;
  ConnTimeout& operator=(const ConnTimeout&) = delete;

 private:
  TCustomConn& conn_;
  int32_t old_;
};

int32_t SignatureKind(const char* bytes) {
  for (const SignatureEntry& entry : kSignatures) {
    if (std::memcmp(entry.bytes, bytes, 4) == 0) return entry.kind;
  }
  return kSigNone;
}

}  // namespace

void SetPackageBufferSize(int32_t bytes) {
  PackageBufferManager()->SetBufferSize(bytes);
}

int32_t PackageBufferSize() {
  return PackageBufferManager()->BufferSize();
}

TqelPackage::TqelPackage(TCustomConn& connection) : conn_(connection) {
  conn_.SetTimeout(kDefaultTimeout);
}

// The send buffer is taken at the first write: a pool block while the pool is on, given
// back once everything went out and no package is open, so that a connection between
// packages holds none; otherwise a block of the package's own, kept from then on.
void TqelPackage::TakeSendBuffer() {
  if (GetUseBufferManager()) {
    pool_block_ = PackageBufferManager()->AcquireBuffer();
    // A block of 0 or 1 bytes is no use for gathering writes, so it is released and the package's
    // own buffer serves instead.
    if (pool_block_ && pool_block_.Size() > 1) {
      buffer_ = pool_block_.Memory();
      buffer_size_ = pool_block_.Size();
      return;
    }
    pool_block_.Release();
  }
  if (!own_buffer_) own_buffer_ = std::make_unique_for_overwrite<char[]>(kOwnBufferSize);
  buffer_ = own_buffer_.get();
  buffer_size_ = kOwnBufferSize;
}

void TqelPackage::GiveBackIdleSendBuffer() {
  // The block must stay while bytes wait in it or a package is open. Without a pool block there is
  // nothing to return, and the package's own buffer is kept.
  if (buffered_ != 0 || send_state_ == kSendOpen || !pool_block_) return;
  pool_block_.Release();
  buffer_ = nullptr;
  buffer_size_ = 0;
}

TqelPackage::~TqelPackage() = default;

void TqelPackage::SetTimeout(int32_t milliseconds) {
  TConnLock lock(conn_);
  // Only records the value; the connection itself gets a time-out when a send or receive begins.
  timeout_ = milliseconds;
}

void TqelPackage::TestSend() {
  Trace("testing send");
  // A write of no bytes sends nothing but still reports a lost connection as -2.
  if (conn_.Write(nullptr, 0) == -2) {
    Trace("testing send error");
    DropConnection();
    RaiseNoConnectionError();
  }
}

void TqelPackage::SendSignature() {
  TConnLock lock(conn_);
  if (send_state_ == kSendOpen) {
    Trace("!ABORT SEND!");
    AbortSend();
  }
  try {
    Trace("sending signature");
    WriteRaw(kPackageSignature);
    Trace("sent signature OK");
    TestSend();
  } catch (...) {
    // Nothing of a package that never started may go out on a later connection.
    buffered_ = 0;
    send_state_ = kSendFailed;
    RaiseNoConnectionError();
  }
  Trace("sent begin OK");
  send_state_ = kSendOpen;
}

void TqelPackage::SendEndOfPackage(int32_t timeout) {
  timeout = ZeroMeansDefault(timeout);
  TConnLock lock(conn_);
  if (send_state_ != kSendOpen) return;
  Trace("sending pack_dt_eof");
  try {
    // The marker and the flush share one try block: if either fails, the state becomes failed, and
    // a later call for this package returns at once.
    WriteMarker(kMarkerEnd);
    Flush(timeout);
  } catch (...) {
    send_state_ = kSendFailed;
    throw;
  }
  Trace("sent pack_dt_eof");
  // Set before the wait for the acknowledgement, because everything has gone out by now. A missing
  // "RECVOK" therefore raises with the state idle, not failed.
  send_state_ = kSendIdle;
  GiveBackIdleSendBuffer();
  if (!acknowledged_) return;
  Trace("recv ACK");
  char ack[kAckSize];
  if (!ReadExact(ack, kAckSize, timeout) || std::memcmp(ack, kAck, kAckSize) != 0) {
    Trace("recv ACK !ERROR!");
    DropConnection();
    RaiseNotConfirmed();
  }
  Trace("recv ACK OK");
}

void TqelPackage::SendAck() {
  if (!acknowledged_) return;
  TConnLock lock(conn_);
  Trace("sending RECVOK");
  // The acknowledgement goes around the send buffer, so bytes already waiting there must leave
  // first or they would arrive after it.
  Flush();
  SendRawAhead(kAck, kAckSize, timeout_);
  conn_.Flush();
  Trace("sent RECVOK");
}

void TqelPackage::SendContinue() {
  TConnLock lock(conn_);
  WriteMarker(kMarkerContinue);
  Flush();
}

void TqelPackage::AbortSend() {
  TConnLock lock(conn_);
  if (send_state_ != kSendOpen) return;
  // Marked failed before the marker is written, so that even if sending it raises, the package no
  // longer counts as open.
  send_state_ = kSendFailed;
  WriteMarker(kMarkerAbort);
  Flush();
}

int32_t TqelPackage::RecvSignature(int32_t timeout) {
  timeout = ZeroMeansDefault(timeout);
  TConnLock lock(conn_);
  Trace("recv signature");
  ConnTimeout scope(conn_, timeout);
  const Clock::time_point start = Clock::now();
  char bytes[4] = {};
  int32_t got = 0;
  while (got < 4) {
    const int64_t result = conn_.Read(bytes + got, 4 - got);
    if (result == -2) return kSigClosed;
    if (result > 0) {
      got += static_cast<int32_t>(result);
    } else if (got == 0) {
      // Without a first byte a single receive decides. Once part of a signature is in, an empty
      // receive only leads to another try in the remaining time.
      return kSigNone;
    }
    if (got == 4) break;
    // The rest of a split signature may only take what is left of the time-out.
    const int64_t left = timeout - MillisecondsSince(start);
    if (left <= 0) return kSigNone;
    conn_.SetTimeout(static_cast<int32_t>(left));
  }
  const int32_t kind = SignatureKind(bytes);
  if (kind != kSigNone) Trace("recv signature OK - " + std::to_string(kind));
  return kind;
}

void TqelPackage::ReadNotification(std::string& text, int32_t& value, uint8_t& flag) {
  TConnLock lock(conn_);
  // The items have a fixed order, text, int32, byte, and the lock is held across them so that no
  // other thread's read takes one away.
  ExpectMarker(kMarkerText);
  text = ReadBlock();
  value = ReadInt32();
  ReadBuffer(&flag, 1);
}

void TqelPackage::WriteBuffer(const void* bytes, int32_t count, int32_t timeout) {
  TConnLock lock(conn_);
  const auto* at = static_cast<const char*>(bytes);
  if (count > 0 && buffer_ == nullptr) TakeSendBuffer();
  while (count > 0) {
    // Large data skips the copy, but only when nothing is buffered, since it would otherwise
    // overtake earlier bytes. With 100 bytes in a 65536-byte buffer, a write of 70000 first copies
    // 65436 and sends the full buffer; the remaining 4564 are then buffered.
    if (buffered_ == 0 && count >= buffer_size_) {
      SendRaw(at, count, timeout);
      return;
    }
    const int32_t n = std::min(count, buffer_size_ - buffered_);
    std::memcpy(buffer_ + buffered_, at, static_cast<std::size_t>(n));
    buffered_ += n;
    at += n;
    count -= n;
    if (buffered_ >= buffer_size_ - 1) {
      const int32_t full = buffered_;
      // Emptied before sending, so that bytes of a failed send are not sent again on a connection
      // that was reopened.
      buffered_ = 0;
      SendRaw(buffer_, full, timeout);
    }
  }
}

void TqelPackage::WriteRaw(std::string_view bytes) {
  WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), 0);
}

void TqelPackage::WriteMarker(int32_t marker) {
  uint8_t bytes[4];
  StoreInt32(bytes, marker);
  WriteRaw(bytes, 4);
}

void TqelPackage::WriteBlock(const void* bytes, int32_t count) {
  WriteMarker(count);
  if (count > 0) WriteRaw(bytes, count);
}

void TqelPackage::WriteBlock(std::string_view bytes) {
  WriteBlock(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TqelPackage::WriteStream(TStream& stream, int64_t count) {
  if (count <= 0) return;
  const int64_t position = stream.Position();
  // Checked before the first byte is written, so a stream that is too short leaves the package as
  // it was.
  if (position + count > stream.Size()) {
    throw EPackageError(
        "Size mismatch at TqelPackage.WriteStream. Requested size is bigger than source "
        "stream size");
  }
  constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
  // A memory stream is sent straight from its memory, without a piece buffer. The pieces are
  // capped at the largest int32 because WriteRaw takes an int32 count.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    const char* at = memory->Memory() + position;
    for (int64_t left = count; left > 0;) {
      const int64_t n = std::min(left, kLargest);
      WriteRaw(at, static_cast<int32_t>(n));
      at += n;
      left -= n;
    }
    // Taking the bytes by pointer did not move the stream, so its position is advanced here as
    // reading would have done.
    memory->Seek(count, SeekOrigin::kCurrent);
    return;
  }
  TBufferBlock block;
  if (GetUseBufferManager()) block = PackageBufferManager()->AcquireBuffer();
  std::unique_ptr<char[]> own;
  char* piece = block.Memory();
  int64_t piece_size = block.Size();
  if (!piece) {
    own = std::make_unique_for_overwrite<char[]>(kOwnBufferSize);
    piece = own.get();
    piece_size = kOwnBufferSize;
  }
  for (int64_t left = count; left > 0;) {
    const int64_t got = stream.Read(piece, std::min(left, piece_size));
    if (got <= 0) RaiseReceiveError();
    WriteRaw(piece, static_cast<int32_t>(got));
    left -= got;
  }
}

void TqelPackage::Flush(int32_t timeout) {
  TConnLock lock(conn_);
  if (buffered_ > 0) {
    const int32_t count = buffered_;
    buffered_ = 0;
    SendRaw(buffer_, count, timeout);
  }
  // With the buffer empty, a pool block can go back unless a package is still open.
  GiveBackIdleSendBuffer();
  conn_.Flush();
}

void TqelPackage::SendRaw(const void* bytes, int32_t count, int32_t timeout) {
  SendRawOver(bytes, count, timeout, false);
}

void TqelPackage::SendRawAhead(const void* bytes, int32_t count, int32_t timeout) {
  SendRawOver(bytes, count, timeout, true);
}

void TqelPackage::SendRawOver(const void* bytes, int32_t count, int32_t timeout, bool ahead) {
  timeout = ZeroMeansDefault(timeout);
  ConnTimeout scope(conn_, timeout);
  const Clock::time_point start = Clock::now();
  const auto* at = static_cast<const char*>(bytes);
  int32_t sent = 0;
  while (sent < count) {
    const int64_t result =
        ahead ? conn_.WriteAhead(at + sent, count - sent) : conn_.Write(at + sent, count - sent);
    if (result == -2) {
      DropConnection();
      RaiseNoConnectionError();
    }
    if (result > 0) sent += static_cast<int32_t>(result);
    // Looked at after each attempt and only while bytes are missing, so at least one write is
    // tried, and a send that completes late still succeeds.
    if (sent < count && MillisecondsSince(start) >= timeout) {
      DropConnection();
      RaiseReceiveError();
    }
  }
}

bool TqelPackage::ReadExact(void* bytes, int32_t count, int32_t timeout) {
  timeout = ZeroMeansDefault(timeout);
  Flush();
  // One receive waits at most 10000 ms, so a 30000 ms wait wakes up between slices and can call
  // the progress hook. The limit is tested between receives, so the wait can run past it by up to
  // a slice.
  ConnTimeout scope(conn_, std::min(timeout, kReceiveSlice));
  const Clock::time_point start = Clock::now();
  auto* at = static_cast<char*>(bytes);
  int32_t got = 0;
  while (got < count) {
    const int64_t result = conn_.Read(at + got, count - got);
    if (result == -2) {
      DropConnection();
      RaiseNoConnectionError();
    }
    if (result > 0) {
      got += static_cast<int32_t>(result);
    } else if (result == -1) {
      ReportProgress(0);  // the keep-alive hook of a long wait
    }
    if (got < count && MillisecondsSince(start) >= timeout) return false;
  }
  return true;
}

void TqelPackage::ReadBuffer(void* bytes, int32_t count) {
  if (!ReadExact(bytes, count, timeout_)) {
    // Part of the item may already have been consumed, and its late rest would be read as the next
    // item. The connection is dropped so that the two sides do not go on out of step.
    DropConnection();
    RaiseReceiveError();
  }
}

int32_t TqelPackage::ReadBytes(void* bytes, int32_t count) {
  ReadBuffer(bytes, count);
  return count;
}

int32_t TqelPackage::ReadInt32() {
  uint8_t bytes[4];
  ReadBuffer(bytes, 4);
  return LoadInt32(bytes);
}

void TqelPackage::ExpectMarker(int32_t marker) {
  if (ReadInt32() != marker) RaiseInconsistentPackage();
}

void TqelPackage::ExpectInt32(int32_t value) {
  if (ReadInt32() != value) RaiseInconsistentPackage();
}

std::string TqelPackage::ReadText(int32_t count) {
  if (count < 0) RaiseInconsistentPackage();
  std::string text;
  while (static_cast<int32_t>(text.size()) < count) {
    const auto have = static_cast<int32_t>(text.size());
    // A count of 150000 is read as 65536, 65536 and 18928 bytes, the text growing only after the
    // previous piece has arrived.
    const int32_t piece = std::min(kReadPiece, count - have);
    text.resize(static_cast<std::size_t>(have + piece));
    ReadBuffer(text.data() + have, piece);
  }
  return text;
}

std::string TqelPackage::ReadBlock() {
  return ReadText(ReadInt32());
}

void TqelPackage::ReportProgress(int32_t percent) {
  if (progress_relay_) progress_relay_->RelayProgress(percent);
}

TqelReaderWorkspace* TqelPackage::BorrowReaderWorkspace() {
  // The exchange lets exactly one borrower find the flag clear. Its acquire pairs with the release
  // on return, so the next reader sees the buffers as the last one left them.
  if (reader_workspace_lent_.exchange(true, std::memory_order_acquire)) return nullptr;
  return &reader_workspace_;
}

void TqelPackage::ReturnReaderWorkspace(TqelReaderWorkspace* workspace) {
  // Any other pointer, such as a reader's own workspace or null, is ignored and does not end a
  // loan still held elsewhere.
  if (workspace == &reader_workspace_) reader_workspace_lent_.store(false, std::memory_order_release);
}

}  // namespace qel
