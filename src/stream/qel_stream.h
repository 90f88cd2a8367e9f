// The typed writer and reader of the system's binary data: a thin stream over another byte
// stream that adds 32-bit integers, length-prefixed strings and length-prefixed blocks.
// Tag bags, recordset rows, the recordset stream format and the package protocol are all
// written with it.
//
// Encodings, all little-endian:
//   integer  4 bytes, signed
//   string   integer length n, then n bytes (no terminator); an empty string is 00 00 00 00
//   chars    the bytes alone
//   block    integer length n (the source's whole size), then n bytes
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"
#include "stream/buffered_stream.h"

namespace qel {

class TqelStream : public TStream {
 public:
  // Over a new in-memory stream of its own.
  TqelStream();
  // Over a stream the caller keeps.
  explicit TqelStream(TStream& inner);
  // Over a stream it owns.
  explicit TqelStream(std::unique_ptr<TStream> inner);
  // Over a stream it owns when owns is set (nullptr: a new in-memory stream of its own).
  TqelStream(TStream* inner, bool owns);

  TStream& Inner() { return *inner_; }

  // Seek to `position` from the beginning, then WriteBuffer; straight into the buffer of an
  // inner buffered stream when the bytes fit where it stands.
  void WriteAt(int64_t position, const void* buffer, int64_t count) {
    if (buffered_ && buffered_->WriteInWindowAt(position, buffer, count)) return;
    inner_->Seek(position, SeekOrigin::kBeginning);
    WriteBuffer(buffer, count);
  }

  int64_t Read(void* buffer, int64_t count) override { return inner_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return inner_->Write(buffer, count); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return inner_->Seek(offset, origin); }
  int64_t Size() override { return inner_->Size(); }
  void SetSize(int64_t size) override { inner_->SetSize(size); }

  void WriteInteger(int32_t value);
  // Raises EReadError "Stream read error" when fewer than 4 bytes remain.
  int32_t ReadInteger();

  void WriteString(std::string_view text);
  void WriteDataString(std::string_view text);
  void WriteChars(std::string_view text);
  // Raises Exception "Invalid string size reading string in TqelStream.ReadString" on a
  // short length or short text, and "... in TqelStream.ReadDataString" when a length above
  // 65535 passes the end of the stream.
  std::string ReadString();
  // Raises EReadError on a short length, a negative length or a short text, and Exception
  // "Invalid string size reading string in TqelStream.ReadDataString" when a length above
  // 65535 passes the end of the stream.
  std::string ReadDataString();

  // Writes the source's size as an integer, then that many bytes from the source's current
  // position (callers position it at 0 first).
  void WriteStream(TStream& source);

 private:
  // The inner stream as a buffered stream whose writes are its own (not changed by a
  // derived class), or null.
  void FindBuffered();

  std::unique_ptr<TStream> owned_;
  TStream* inner_;
  TqelBufferedStream* buffered_ = nullptr;
};

}  // namespace qel
