/*
 * Each getter decodes its field from the request's byte array and each setter encodes into it in
 * place, so the array is the only state and nothing needs packing before it is sent.
 */
#include "wire/file_request.h"

#include <algorithm>

#include "foundation/little_endian.h"

namespace qel {
namespace {

constexpr std::size_t kFileNameOffset = 1;
constexpr std::size_t kStartOffset = 260;
constexpr std::size_t kLengthOffset = 264;

}  // namespace

std::string TqelFileRequest::FileName() const {
  const auto* first = reinterpret_cast<const char*>(&bytes_[kFileNameOffset + 1]);
  return std::string(first, bytes_[kFileNameOffset]);
}

void TqelFileRequest::SetFileName(std::string_view name) {
  // The cap keeps the length within its single byte: a name of 300 characters is stored as 255,
  // filling bytes 2 to 256.
  const std::size_t length = std::min<std::size_t>(name.size(), kMaxFileName);
  bytes_[kFileNameOffset] = static_cast<uint8_t>(length);
  std::copy_n(name.begin(), length, &bytes_[kFileNameOffset + 1]);
}

int32_t TqelFileRequest::StartOffset() const {
  return LoadInt32(&bytes_[kStartOffset]);
}

void TqelFileRequest::SetStartOffset(int32_t value) {
  StoreInt32(&bytes_[kStartOffset], value);
}

int32_t TqelFileRequest::Length() const {
  return LoadInt32(&bytes_[kLengthOffset]);
}

void TqelFileRequest::SetLength(int32_t value) {
  StoreInt32(&bytes_[kLengthOffset], value);
}

}  // namespace qel
