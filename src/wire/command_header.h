// The 132-byte header of every command of a package, in a request and in its reply. The
// package layer copies it verbatim (reserved bytes included), reads only the method name,
// the reply kind and the compression byte, and leaves the rest to the client call and the
// server.
//
// Layout, integers little-endian:
//   0   int32  call id
//   4   101    method name: length byte (at most 100), then the characters
//   105 3      reserved
//   108 int32  version of the method's interface (-1: any)
//   112 4      reserved
//   116 byte   reply kind: 2 an error text follows, 3 nothing follows, other a recordset
//              (1: a complete result); in a request 2 means no parameter recordset
//   117 byte   call mode
//   118 2      reserved
//   120 int32  rows per reply
//   124 int32  rows already received
//   128 byte   compression: not 0 sends the command's recordsets as compressed chunks
//   129 3      reserved
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

class TqelCommandHeader {
 public:
  static constexpr int32_t kSize = 132;
  static constexpr int32_t kMaxMethodName = 100;

  static constexpr uint8_t kReplyRecordset = 1;
  static constexpr uint8_t kReplyError = 2;
  static constexpr uint8_t kReplyNothing = 3;

  using Bytes = std::array<uint8_t, kSize>;

  // Every byte 0.
  TqelCommandHeader() = default;
  explicit TqelCommandHeader(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& RawBytes() const { return bytes_; }
  Bytes& RawBytes() { return bytes_; }

  int32_t CallId() const;
  void SetCallId(int32_t value);
  // A length byte above 100 reads as 100.
  std::string MethodName() const;
  // Cut to 100 characters; the bytes after the name are left as they were.
  void SetMethodName(std::string_view name);
  int32_t InterfaceVersion() const;
  void SetInterfaceVersion(int32_t value);
  uint8_t ReplyKind() const { return bytes_[116]; }
  void SetReplyKind(uint8_t value) { bytes_[116] = value; }
  uint8_t CallMode() const { return bytes_[117]; }
  void SetCallMode(uint8_t value) { bytes_[117] = value; }
  int32_t RowsPerReply() const;
  void SetRowsPerReply(int32_t value);
  int32_t RowsReceived() const;
  void SetRowsReceived(int32_t value);
  uint8_t Compression() const { return bytes_[128]; }
  void SetCompression(uint8_t value) { bytes_[128] = value; }

  bool operator==(const TqelCommandHeader&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace qel
