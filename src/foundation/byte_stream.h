// The abstract byte stream every stream of the system derives from, with the two
// everyday implementations: a growable memory block and an operating-system file.
// Read and Write move at most the count asked and return what they moved;
// ReadBuffer and WriteBuffer move all of it or raise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EStreamError, Exception);
QEL_DECLARE_EXCEPTION(EReadError, EStreamError);
QEL_DECLARE_EXCEPTION(EWriteError, EStreamError);
QEL_DECLARE_EXCEPTION(EFOpenError, EStreamError);

enum class SeekOrigin { kBeginning = 0, kCurrent = 1, kEnd = 2 };

// Where a seek lands in a stream at position of size bytes (not clamped).
constexpr int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kBeginning: return offset;
    case SeekOrigin::kCurrent: return position + offset;
    case SeekOrigin::kEnd: return size + offset;
  }
  return position;
}

class TStream {
 public:
  virtual ~TStream() = default;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, SeekOrigin::kCurrent); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::kBeginning); }

  // Raise "Stream read error" / "Stream write error" when fewer bytes moved.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's position (all of source from its start when count is 0).
  int64_t CopyFrom(TStream& source, int64_t count);
};

class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t size) override;

  const char* Memory() const { return data_.data(); }
  char* Memory() { return data_.data(); }
  std::string ToString() const { return std::string(data_.begin(), data_.end()); }
  void Clear() {
    data_.clear();
    position_ = 0;
  }

 private:
  std::vector<char> data_;
  int64_t position_ = 0;
};

class TFileStream : public TStream {
 public:
  enum class Mode { kOpenRead, kOpenReadWrite, kCreate };
  // kCreate truncates or creates the file (mode 0600 when created).
  TFileStream(const std::string& path, Mode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;

  int Handle() const { return fd_; }
  const std::string& FileName() const { return path_; }

 protected:
  // Adopts a descriptor that a derived stream opened itself (with flags of its own).
  TFileStream(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace qel
