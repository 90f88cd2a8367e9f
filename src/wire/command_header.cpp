/*
 * Reads and writes the multi-byte fields of the header in place, at fixed offsets in its byte
 * array, with the integers going through little-endian helpers. The array is the only state, so a
 * setter's effect shows at once in RawBytes and in comparisons.
 */
#include "wire/command_header.h"

#include <algorithm>

#include "foundation/little_endian.h"

namespace qel {
namespace {

constexpr std::size_t kCallId = 0;
constexpr std::size_t kMethodName = 4;
constexpr std::size_t kInterfaceVersion = 108;
constexpr std::size_t kRowsPerReply = 120;
constexpr std::size_t kRowsReceived = 124;

}  // namespace

int32_t TqelCommandHeader::CallId() const {
  return LoadInt32(&bytes_[kCallId]);
}

void TqelCommandHeader::SetCallId(int32_t value) {
  StoreInt32(&bytes_[kCallId], value);
}

std::string TqelCommandHeader::MethodName() const {
  // The length byte can say up to 255; the cap keeps the read within bytes 5 to 104, clear of the
  // fields behind the name.
  const std::size_t length = std::min<std::size_t>(bytes_[kMethodName], kMaxMethodName);
  const auto* first = reinterpret_cast<const char*>(&bytes_[kMethodName + 1]);
  return std::string(first, length);
}

void TqelCommandHeader::SetMethodName(std::string_view name) {
  const std::size_t length = std::min<std::size_t>(name.size(), kMaxMethodName);
  bytes_[kMethodName] = static_cast<uint8_t>(length);
  // Writing "ab" over "wxyz" leaves "abyz" with length 2; MethodName then answers "ab", but
  // operator== still compares the leftover bytes.
  std::copy_n(name.begin(), length, &bytes_[kMethodName + 1]);
}

int32_t TqelCommandHeader::InterfaceVersion() const {
  return LoadInt32(&bytes_[kInterfaceVersion]);
}

void TqelCommandHeader::SetInterfaceVersion(int32_t value) {
  StoreInt32(&bytes_[kInterfaceVersion], value);
}

int32_t TqelCommandHeader::RowsPerReply() const {
  return LoadInt32(&bytes_[kRowsPerReply]);
}

void TqelCommandHeader::SetRowsPerReply(int32_t value) {
  StoreInt32(&bytes_[kRowsPerReply], value);
}

int32_t TqelCommandHeader::RowsReceived() const {
  return LoadInt32(&bytes_[kRowsReceived]);
}

void TqelCommandHeader::SetRowsReceived(int32_t value) {
  StoreInt32(&bytes_[kRowsReceived], value);
}

}  // namespace qel
