// Small streams and helpers shared by the stream tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "stream/remote_stream.h"

namespace qel::testing {

// The message of a string read whose length is out of range.
inline const std::string kReadStringError =
    "Invalid string size reading string in TqelStream.ReadString";

// Bytes from a list of values 0..255.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// The little-endian bytes of a 32-bit length, worked out by hand in the tests that use it.
inline std::string LengthBytes(uint32_t n) {
  return Bytes({static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                static_cast<int>((n >> 16) & 0xFF), static_cast<int>(n >> 24)});
}

// A memory stream holding bytes, positioned at 0.
inline void Fill(TMemoryStream& stream, const std::string& bytes) {
  stream.Clear();
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
}

// All of a stream's bytes, read from position 0.
inline std::string Contents(TStream& stream) {
  std::string bytes(static_cast<std::size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// A memory-backed stream to another process: counts transfers and records read sizes.
class RecordingRemoteStream : public TqelRemoteStream {
 public:
  explicit RecordingRemoteStream(int32_t block_size = 4096) : block_size_(block_size) {}

  int64_t Read(void* buffer, int64_t count) override {
    reads.push_back(count);
    return memory.Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override { return memory.Write(buffer, count); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return memory.Seek(offset, origin); }
  void SetSize(int64_t size) override { memory.SetSize(size); }
  void BeginTransfer() override { ++begins; }
  void EndTransfer() override { ++ends; }
  int32_t GetBlockSize() override { return block_size_; }

  TMemoryStream memory;
  std::vector<int64_t> reads;
  int begins = 0;
  int ends = 0;

 private:
  int32_t block_size_;
};

// A memory stream that accepts at most `room` more bytes.
class FullStream : public TMemoryStream {
 public:
  explicit FullStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = count < room_ ? count : room_;
    room_ -= n;
    return TMemoryStream::Write(buffer, n);
  }

 private:
  int64_t room_;
};

}  // namespace qel::testing
