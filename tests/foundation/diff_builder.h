// Writes binary diffs for the tests, block by block, with correct checks unless told
// otherwise, and a whole diff from an old to a new text (one delta block that keeps the
// common head and tail and inserts the middle).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/crc32.h"

namespace qel::test {

class DiffBuilder {
 public:
  struct Copy {
    uint16_t length;
    int32_t source;  // from 1
    int32_t target;  // from 1
  };

  DiffBuilder& Literal(int32_t old_length, const std::string& data) {
    Int32(old_length);
    bytes_.push_back('\0');
    Int32(static_cast<int32_t>(data.size()));
    Int32(static_cast<int32_t>(Crc(data)));
    bytes_ += data;
    return *this;
  }
  // old: the old bytes the block consumes (their CRC is written); rebuilt: what the block
  // must give (its CRC is written).
  DiffBuilder& Delta(const std::string& old, const std::string& rebuilt,
                     const std::string& literal, const std::vector<Copy>& copies) {
    Int32(static_cast<int32_t>(old.size()));
    bytes_.push_back('\1');
    Int32(static_cast<int32_t>(Crc(rebuilt)));
    Int32(static_cast<int32_t>(Crc(old)));
    Int32(static_cast<int32_t>(literal.size()));
    Int32(static_cast<int32_t>(copies.size() * 10));
    bytes_ += literal;
    for (const Copy& c : copies) {
      bytes_.push_back(static_cast<char>(c.length & 0xFF));
      bytes_.push_back(static_cast<char>(c.length >> 8));
      Int32(c.source);
      Int32(c.target);
    }
    return *this;
  }
  DiffBuilder& End() {
    Int32(0);
    bytes_.push_back('\0');
    Int32(0);
    return *this;
  }
  DiffBuilder& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  DiffBuilder& Int32(int32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(uint32_t(value) >> (8 * i)));
    return *this;
  }
  const std::string& Bytes() const { return bytes_; }

  static uint32_t Crc(const std::string& data) { return crc32(data.data(), data.size()); }

  // A diff that turns old into rebuilt (old and the kept parts up to 65535 bytes).
  static std::string Between(const std::string& old, const std::string& rebuilt) {
    std::size_t head = 0;
    while (head < old.size() && head < rebuilt.size() && head < 65535 &&
           old[head] == rebuilt[head])
      ++head;
    std::size_t tail = 0;
    while (tail < old.size() - head && tail < rebuilt.size() - head && tail < 65535 &&
           old[old.size() - 1 - tail] == rebuilt[rebuilt.size() - 1 - tail])
      ++tail;
    const std::string middle = rebuilt.substr(head, rebuilt.size() - head - tail);
    std::vector<Copy> copies;
    if (head > 0) copies.push_back({static_cast<uint16_t>(head), 1, 1});
    if (tail > 0) {
      copies.push_back({static_cast<uint16_t>(tail), static_cast<int32_t>(old.size() - tail + 1),
                        static_cast<int32_t>(head + middle.size() + 1)});
    } else if (!middle.empty()) {
      // A copy of nothing after the middle makes the rebuild take the middle in.
      copies.push_back({0, 1, static_cast<int32_t>(head + middle.size() + 1)});
    }
    DiffBuilder builder;
    builder.Delta(old, rebuilt, middle, copies).End();
    return builder.Bytes();
  }

 private:
  std::string bytes_;
};

}  // namespace qel::test
