// Values in database buffers (message buffers, index keys) need not be aligned for their
// type: they are copied out byte by byte.
#pragma once

#include <cstring>

namespace qel {

template <typename T>
T Load(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace qel
