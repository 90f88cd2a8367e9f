#include "wire/resource_versioner.h"

#include "foundation/little_endian.h"
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "stream/buffered_stream.h"

namespace qel {

namespace {

constexpr int32_t kReadBufferSize = 8192;
// The smallest entry: an empty name's length and a version.
constexpr int64_t kMinEntrySize = 8;

// A file opened for reading and writing, created (owner-only) when missing, in one step so
// that two processes starting together never truncate each other's file.
class TVersionFileStream : public TFileStream {
 public:
  explicit TVersionFileStream(const std::string& path) : TFileStream(path, OpenOrCreate(path)) {}

 private:
  static int OpenOrCreate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw EFOpenError("Cannot open file \"" + path + "\". " + std::strerror(errno));
    }
    return fd;
  }
};

[[noreturn]] void RaiseCorrupt(const std::string& file_name, const std::string& detail) {
  throw EVersionFileError("Corrupt version file \"" + file_name + "\": " + detail);
}

// Wraps like the 32-bit counter it is, without signed overflow.
int32_t NextVersion(int32_t version) {
  return static_cast<int32_t>(static_cast<uint32_t>(version) + 1u);
}

// Reads a version list text without trusting any of its lengths.
class TListReader {
 public:
  explicit TListReader(std::string_view text) : text_(text) {}

  bool ReadInteger(int32_t& value) {
    if (Left() < 4) return false;
    value = LoadInt32(text_.data() + offset_);
    offset_ += 4;
    return true;
  }

  bool ReadString(std::string& value) {
    int32_t length = 0;
    if (!ReadInteger(length) || length < 0 || static_cast<std::size_t>(length) > Left()) {
      return false;
    }
    value.assign(text_.substr(offset_, static_cast<std::size_t>(length)));
    offset_ += static_cast<std::size_t>(length);
    return true;
  }

  std::size_t Left() const { return text_.size() - offset_; }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
};

}  // namespace

TqelRVersioner::~TqelRVersioner() {
  Close();
}

void TqelRVersioner::Open(const std::string& file_name) {
  std::lock_guard guard(lock_);
  CloseLocked();
  auto file = std::make_unique<TqelStream>(std::make_unique<TVersionFileStream>(file_name));
  if (file->Size() == 0) {
    file->WriteInteger(0);
    end_ = 4;
  } else {
    try {
      ReadIndex(*file, file_name);
    } catch (...) {
      CloseLocked();
      throw;
    }
  }
  file_ = std::move(file);
}

// Every length is checked against the bytes that remain before anything is read or made.
void TqelRVersioner::ReadIndex(TqelStream& file, const std::string& file_name) {
  file.SetPosition(0);
  TqelBufferedStream buffered(&file.Inner(), kReadBufferSize);
  buffered.SetBufferSize(kReadBufferSize);
  TqelStream in(buffered);
  const int64_t size = in.Size();
  if (size < 4) RaiseCorrupt(file_name, "the entry count is cut short");
  const int32_t count = in.ReadInteger();
  if (count < 0 || count > (size - 4) / kMinEntrySize) {
    RaiseCorrupt(file_name, std::to_string(count) + " entries do not fit in " +
                                std::to_string(size) + " bytes");
  }
  for (int32_t i = 0; i < count; ++i) {
    const int64_t left = size - in.Position();
    const int32_t length = left >= kMinEntrySize ? in.ReadInteger() : -1;
    if (length < 0 || length > left - kMinEntrySize) {
      RaiseCorrupt(file_name, "entry " + std::to_string(i + 1) + " passes the end of the file");
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    in.ReadBuffer(name.data(), length);
    TVersionRecord record;
    record.position = in.Position();
    record.version = in.ReadInteger();
    index_.Add(name, record);
  }
  count_ = count;
  end_ = in.Position();
}

void TqelRVersioner::Close() {
  std::lock_guard guard(lock_);
  CloseLocked();
}

void TqelRVersioner::CloseLocked() {
  file_.reset();
  index_.Clear();
  count_ = 0;
  end_ = 0;
}

bool TqelRVersioner::IsOpen() {
  std::lock_guard guard(lock_);
  return file_ != nullptr;
}

int32_t TqelRVersioner::GetVersion(const std::string& name) {
  std::lock_guard guard(lock_);
  const TVersionRecord* record = index_.FindValue(name);
  return record ? record->version : 0;
}

void TqelRVersioner::IncrementList(const std::vector<std::string>& names) {
  std::lock_guard guard(lock_);
  if (!file_) throw EVersionFileError("Version file is not open");
  const int32_t count_before = count_;
  try {
    for (const std::string& name : names) {
      if (TVersionRecord* record = index_.FindValue(name)) {
        const int32_t next = NextVersion(record->version);
        file_->SetPosition(record->position);
        file_->WriteInteger(next);
        record->version = next;
      } else {
        Append(name);
      }
    }
  } catch (...) {
    // Entries already appended stay counted, so the file keeps matching the index.
    if (count_ != count_before) {
      try {
        WriteCount();
      } catch (const std::exception&) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
  if (count_ != count_before) WriteCount();
}

void TqelRVersioner::Append(const std::string& name) {
  if (count_ == std::numeric_limits<int32_t>::max()) {
    throw EVersionFileError("Version file is full");
  }
  file_->SetPosition(end_);
  file_->WriteString(name);
  TVersionRecord record;
  record.position = file_->Position();
  record.version = 1;
  file_->WriteInteger(record.version);
  index_.Add(name, record);
  end_ = file_->Position();
  ++count_;
}

void TqelRVersioner::WriteCount() {
  file_->SetPosition(0);
  file_->WriteInteger(count_);
}

bool TqelRVersioner::IsCurrent(const std::string& name, int32_t version) {
  std::lock_guard guard(lock_);
  return IsCurrentLocked(name, version);
}

bool TqelRVersioner::IsCurrentLocked(const std::string& name, int32_t version) const {
  const TVersionRecord* record = index_.FindValue(name);
  return !record || record->version == version;
}

std::string TqelRVersioner::EncodeVersions(const std::vector<TNameVersion>& list) {
  if (list.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw EWriteError("Stream write error");
  }
  TMemoryStream memory;
  TqelStream out(memory);
  out.WriteInteger(static_cast<int32_t>(list.size()));
  for (const TNameVersion& item : list) {
    out.WriteString(item.name);
    out.WriteInteger(item.version);
  }
  return memory.ToString();
}

bool TqelRVersioner::CheckVersions(std::string_view text) {
  TListReader reader(text);
  int32_t count = 0;
  if (!reader.ReadInteger(count) || count <= 0 ||
      static_cast<uint64_t>(count) > reader.Left() / kMinEntrySize) {
    return false;
  }
  std::lock_guard guard(lock_);
  std::string name;
  for (int32_t i = 0; i < count; ++i) {
    int32_t version = 0;
    if (!reader.ReadString(name) || !reader.ReadInteger(version)) return false;
    if (!IsCurrentLocked(name, version)) return false;
  }
  return true;
}

}  // namespace qel
