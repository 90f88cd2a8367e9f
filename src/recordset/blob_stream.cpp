/*
 * Gives stream access to a single blob field of a recordset. A reader takes its bytes from the
 * row's field data, from the recordset's data stream or from a block of memory; a writer collects
 * them in a memory stream that Finish hands to on_write_. Streams tied to a recordset stand in a
 * registry, so that DetachBlobStreams can make readers copy their bytes and drop the link.
 * CreateBlobStream chooses the source, and GetNestedRecordset loads a whole recordset through such
 * a stream.
 */
#include "recordset/blob_stream.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "recordset/recordset.h"

namespace qel {
namespace {

// The blob streams open on each recordset. Recordsets on different threads share the
// table, so it has a lock; the count lets recordsets without streams skip it.
class TBlobStreamRegistry {
 public:
  void Add(TqelRecordset* recordset, TqelBlobStream* stream) {
    std::lock_guard<std::mutex> hold(lock_);
    streams_.emplace(recordset, stream);
    ++count_;
  }

  void Remove(TqelRecordset* recordset, TqelBlobStream* stream) {
    std::lock_guard<std::mutex> hold(lock_);
    auto [first, last] = streams_.equal_range(recordset);
    for (auto it = first; it != last; ++it) {
      if (it->second == stream) {
        streams_.erase(it);
        --count_;
        return;
      }
    }
  }

  // Answers with a copy made under the lock. Detach takes its stream out of the registry, which
  // would lock the mutex a second time and spoil the iterators if the caller walked the table
  // itself.
  std::vector<TqelBlobStream*> StreamsOf(TqelRecordset* recordset) {
    std::vector<TqelBlobStream*> result;
    if (count_.load() == 0) return result;
    std::lock_guard<std::mutex> hold(lock_);
    auto [first, last] = streams_.equal_range(recordset);
    for (auto it = first; it != last; ++it) result.push_back(it->second);
    return result;
  }

 private:
  std::mutex lock_;
  std::unordered_multimap<TqelRecordset*, TqelBlobStream*> streams_;
  std::atomic<int64_t> count_{0};
};

TBlobStreamRegistry& Registry() {
  static TBlobStreamRegistry registry;
  return registry;
}

// Puts the data stream back where it was, whatever happens while reading it.
class TPositionKeeper {
 public:
  explicit TPositionKeeper(TStream& stream) : stream_(stream), saved_(stream.Position()) {}
  ~TPositionKeeper() {
    try {
      stream_.SetPosition(saved_);
    } catch (const std::exception&) {
      // The read that failed is being reported already.
    }
  }
  TPositionKeeper(const TPositionKeeper&) = delete;
  TPositionKeeper& operator=(const TPositionKeeper&) = delete;

 private:
  TStream& stream_;
  int64_t saved_;
};

[[noreturn]] void RaiseFieldNotFound(std::string_view name) {
  throw Exception("Field " + std::string(name) + " not found");
}

int32_t FieldIndexOf(TqelRecordset& recordset, std::string_view name) {
  const int32_t index = recordset.GetFieldIndex(name);
  if (index < 0) RaiseFieldNotFound(name);
  return index;
}

// Bytes of count that lie inside [0, limit) from position; 0 outside.
int64_t Available(int64_t position, int64_t count, int64_t limit) {
  // Position 6, count 10 and limit 8 give 2. Subtracting from limit avoids the overflow that
  // position + count could have.
  if (position < 0 || position >= limit || count <= 0) return 0;
  return std::min(count, limit - position);
}

}  // namespace

// field_or_position is a field index for writers and for readers of the row's buffer, but for
// readers of the data stream it is the offset of the first blob byte. A null field read from the
// buffer counts as zero bytes long.
TqelBlobStream::TqelBlobStream(TqelRecordset& recordset, bool from_buffer, int32_t mode,
                               int64_t field_or_position, int32_t size)
    : mode_(mode), field_or_position_(field_or_position), from_buffer_(from_buffer) {
  if (mode != kReadMode && mode != kWriteMode) {
    throw EqelBlobStreamError("Can not create a read/write stream!");
  }
  if (mode == kWriteMode) {
    field_name_ = recordset.GetFieldInfo(FieldIndex()).name;
    memory_stream_ = std::make_unique<TMemoryStream>();
  } else if (from_buffer) {
    const int32_t index = FieldIndex();
    size_ = recordset.IsFieldNull(index)
                ? 0
                : static_cast<int64_t>(recordset.GetFieldData(index).size());
  } else {
    size_ = size;
  }
  recordset_ = &recordset;
  // Registering comes last: if an earlier step throws, the destructor does not run and could not
  // take the entry out again.
  Registry().Add(recordset_, this);
}

// The memory is borrowed, not copied, so it must outlive the stream.
TqelBlobStream::TqelBlobStream(const char* memory, int32_t size)
    : memory_(memory), size_(size) {}

std::unique_ptr<TqelBlobStream> TqelBlobStream::CreateOnString(const char* memory,
                                                               int32_t size) {
  return std::unique_ptr<TqelBlobStream>(new TqelBlobStream(memory, size));
}

// A writer that was never finished still stores its value here, but an error from on_write_ is
// lost. Call Finish first to see it.
TqelBlobStream::~TqelBlobStream() {
  try {
    Finish();
  } catch (const std::exception&) {
    // Destructors do not raise; Finish() reports to callers that ask.
  }
  Leave();
}

// memory_ is tested before recordset_ because a detached reader has no recordset any more and
// reads from its own copy.
int64_t TqelBlobStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  if (mode_ == kWriteMode) {
    memory_stream_->SetPosition(position_);
    done = position_ < 0 ? 0 : memory_stream_->Read(buffer, count);
  } else if (memory_) {
    done = Available(position_, count, size_);
    std::copy_n(memory_ + position_, done, static_cast<char*>(buffer));
  } else if (!recordset_) {
    done = 0;
  } else if (from_buffer_) {
    done = ReadFromBuffer(buffer, count);
  } else {
    done = ReadFromData(buffer, count);
  }
  position_ += done;
  return done;
}

int64_t TqelBlobStream::ReadFromBuffer(void* buffer, int64_t count) {
  const std::string& data = recordset_->GetFieldData(FieldIndex());
  // The field's data may be shorter now than when the stream was opened, so the smaller length
  // counts.
  const int64_t limit = std::min<int64_t>(size_, static_cast<int64_t>(data.size()));
  const int64_t done = Available(position_, count, limit);
  std::copy_n(data.data() + position_, done, static_cast<char*>(buffer));
  return done;
}

int64_t TqelBlobStream::ReadFromData(void* buffer, int64_t count) {
  const int64_t wanted = Available(position_, count, size_);
  if (wanted == 0) return 0;
  TStream& data = recordset_->DataStream();
  // The data stream belongs to the recordset, whose own reading must find the position unchanged.
  // With the blob at offset 104 and position_ 10, the read starts at 114.
  TPositionKeeper keeper(data);
  data.SetPosition(field_or_position_ + position_);
  return data.Read(buffer, wanted);
}

int64_t TqelBlobStream::Write(const void* buffer, int64_t count) {
  // Finish and Detach both clear recordset_, so a write after either of them raises.
  if (mode_ != kWriteMode || !recordset_ || position_ < 0) {
    throw EqelBlobStreamError("Can not write to stream!");
  }
  memory_stream_->SetPosition(position_);
  const int64_t done = memory_stream_->Write(buffer, count);
  position_ += done;
  modified_ = true;
  return done;
}

// The new position is not checked here; Write refuses a negative one, and readers get no bytes
// outside the value. With a size of 10, an offset of -4 from the end gives 6.
int64_t TqelBlobStream::Seek(int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kBeginning:
      position_ = offset;
      break;
    case SeekOrigin::kCurrent:
      position_ += offset;
      break;
    case SeekOrigin::kEnd:
      position_ = Size() + offset;
      break;
  }
  return position_;
}

int64_t TqelBlobStream::Size() {
  return mode_ == kWriteMode ? memory_stream_->Size() : size_;
}

void TqelBlobStream::SetSize(int64_t size) {
  if (mode_ != kWriteMode) throw EqelBlobStreamError("Can not set size of a read only stream!");
  memory_stream_->SetSize(size);
}

const char* TqelBlobStream::GetMemory() {
  if (mode_ == kWriteMode) return memory_stream_->Memory();
  // A reader has memory only when it was made on a string or has been detached.
  if (!memory_) throw Exception("Can not access memory under read mode");
  return memory_;
}

// Has to run while the recordset can still be read, since a reader fetches its whole value through
// it before leaving. A writer already holds its bytes and only drops the link.
void TqelBlobStream::Detach() {
  if (!recordset_) return;
  if (mode_ == kReadMode && !memory_) {
    auto copy = std::make_unique<TMemoryStream>();
    copy->SetSize(size_);
    const int64_t position = position_;
    // Read starts at position_, so the copy begins at 0 and the caller's position is put back
    // afterwards.
    position_ = 0;
    int64_t copied = 0;
    while (copied < size_) {
      const int64_t got = Read(copy->Memory() + copied, size_ - copied);
      // The source ended early; the copy and size_ shrink to what arrived.
      if (got <= 0) break;
      copied += got;
    }
    copy->SetSize(copied);
    size_ = copied;
    position_ = position;
    memory_stream_ = std::move(copy);
    // Set only after the copying, because Read would otherwise take the bytes from memory_ and not
    // from the recordset.
    memory_ = memory_stream_->Memory();
  }
  Leave();
}

void TqelBlobStream::Finish() {
  if (finished_) return;
  // Set before the callback, so that the destructor does not call on_write_ again after it has
  // thrown.
  finished_ = true;
  // A writer that was opened but never written to stores an empty value.
  const bool store = mode_ == kWriteMode && (modified_ || memory_stream_->Size() == 0);
  try {
    if (store && on_write_) on_write_(*this);
  } catch (...) {
    Leave();
    throw;
  }
  Leave();
}

// A second call finds recordset_ empty and does nothing, so Detach, Finish and the destructor can
// each call it.
void TqelBlobStream::Leave() {
  if (!recordset_) return;
  Registry().Remove(recordset_, this);
  recordset_ = nullptr;
}

// Returns nullptr when a field to be read is null and has no position in the data stream, so
// callers must test the result. Modes other than read go straight to the constructor, which
// rejects all but write.
std::unique_ptr<TqelBlobStream> CreateBlobStream(TqelRecordset& recordset,
                                                 std::string_view field_name, int32_t mode) {
  const int32_t index = FieldIndexOf(recordset, field_name);
  if (mode != TqelBlobStream::kReadMode) {
    return std::make_unique<TqelBlobStream>(recordset, false, mode, index);
  }
  const int64_t position = recordset.GetBlobPosition(index);
  if (position >= 0) {
    TqelStream& data = recordset.DataStream();
    int32_t length = 0;
    {
      TPositionKeeper keeper(data);
      data.SetPosition(position);
      length = data.ReadInteger();
    }
    // A blob is a 4-byte length followed by its bytes. At position 100 with length 20 the data
    // must hold at least 124 bytes; checking now keeps a damaged length from reaching the stream
    // as its size.
    if (length < 0 || position + 4 + length > data.Size()) {
      throw EqelRecordsetError("EOF error trying to read a " + recordset.GetStructureName() +
                               " recordset");
    }
    return std::make_unique<TqelBlobStream>(recordset, false, mode, position + 4, length);
  }
  if (recordset.IsFieldNull(index)) return nullptr;
  return std::make_unique<TqelBlobStream>(recordset, true, mode, index);
}

std::unique_ptr<TqelRecordset> GetNestedRecordset(TqelRecordset& recordset,
                                                  std::string_view field_name) {
  const int32_t index = FieldIndexOf(recordset, field_name);
  TQELSymbolDef& field = recordset.GetFieldDef(index);
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->Assign(field.GetRecordDefs());
  const bool from_repository = !field.RecordTypeName().empty();
  auto nested = std::make_unique<TqelRecordset>();
  nested->SetDefsWriteMode(recordset.GetDefsWriteMode());
  nested->SetLoadBlobs(true);
  nested->SetFieldDefs(std::move(defs));
  // This stream ends with the method, so nested must not go on reading from it after the load.
  const std::unique_ptr<TqelBlobStream> value =
      CreateBlobStream(recordset, field_name, TqelBlobStream::kReadMode);
  // A null or empty value gives a recordset that has its field definitions but loaded nothing.
  if (value && value->Size() > 0) nested->LoadFromStream(*value, from_repository);
  return nested;
}

// Call this before the recordset's row or data stream changes or goes away, because readers copy
// their bytes from there.
void DetachBlobStreams(TqelRecordset& recordset) {
  for (TqelBlobStream* stream : Registry().StreamsOf(&recordset)) stream->Detach();
}

int32_t OpenBlobStreamCount(TqelRecordset& recordset) {
  return static_cast<int32_t>(Registry().StreamsOf(&recordset).size());
}

}  // namespace qel
