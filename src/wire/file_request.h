// The 268-byte request of a file transfer, sent raw after the signature "QLFT" and copied
// verbatim by the package layer.
//
// Layout, integers little-endian:
//   0   byte   request kind (defined by the file service)
//   1   256    file name: length byte, then at most 255 characters
//   257 3      reserved
//   260 int32  start offset in the file
//   264 int32  length to send (0: to the end of the file)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

class TqelFileRequest {
 public:
  static constexpr int32_t kSize = 268;
  static constexpr int32_t kMaxFileName = 255;

  using Bytes = std::array<uint8_t, kSize>;

  // Every byte 0.
  TqelFileRequest() = default;
  explicit TqelFileRequest(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& RawBytes() const { return bytes_; }
  Bytes& RawBytes() { return bytes_; }

  uint8_t Kind() const { return bytes_[0]; }
  void SetKind(uint8_t value) { bytes_[0] = value; }
  std::string FileName() const;
  // Cut to 255 characters.
  void SetFileName(std::string_view name);
  int32_t StartOffset() const;
  void SetStartOffset(int32_t value);
  int32_t Length() const;
  void SetLength(int32_t value);

  bool operator==(const TqelFileRequest&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace qel
