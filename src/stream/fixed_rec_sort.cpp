/*
 * Sort reads the input one run at a time into a chunk, orders pointers to its records with
 * MergeSort3 and appends the records in that order to a run stream. Each run leaves a TMergePart
 * with its offset and record count, through which Refill later reads it back in pieces. The merge
 * then moves the smallest current record to the result until no part has any left. The parts share
 * one run stream, so a refill first seeks to its own offset. TRecordWriter buffers the output of
 * both stages and must be flushed by hand after its last record.
 */
#include "stream/fixed_rec_sort.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "stream/buffered_temp_stream.h"
#include "stream/temp_stream.h"

namespace qel {

namespace {

constexpr int32_t kWorkBuffer = 8192;

// Collects records and writes them to its stream in pieces of the output size.
class TRecordWriter {
 public:
  TRecordWriter(TStream& stream, int64_t size) : stream_(stream) {
    buffer_.reserve(static_cast<size_t>(std::max<int64_t>(size, 1)));
  }
  void Put(const char* record, int32_t length) {
    if (buffer_.size() + static_cast<size_t>(length) > buffer_.capacity()) Flush();
    buffer_.insert(buffer_.end(), record, record + length);
  }
  void Flush() {
    if (buffer_.empty()) return;
    stream_.WriteBuffer(buffer_.data(), static_cast<int64_t>(buffer_.size()));
    written_ += static_cast<int64_t>(buffer_.size());
    buffer_.clear();
  }
  // Counts the bytes still in the buffer too, so it is the offset the next record will get even
  // before a flush; Sort takes the run positions from it.
  int64_t Written() const { return written_ + static_cast<int64_t>(buffer_.size()); }

 private:
  TStream& stream_;
  std::vector<char> buffer_;
  int64_t written_ = 0;
};

// One sorted run inside the run stream, read back in pieces while merging.
struct TMergePart {
  int32_t number = 0;
  int64_t count = 0;      // records of the run not yet read into the buffer
  int64_t position = 0;   // run-stream offset of the next record not yet read
  std::vector<char> buffer;
  size_t at = 0;          // offset of the current record in the buffer
  size_t filled = 0;      // bytes of the buffer holding records
  bool used_up = false;

  const char* Current() const { return buffer.data() + at; }
};

void Refill(TStream& runs, TMergePart& part, int32_t record_size) {
  // Whole records only. With room for 769 records and 800 left in the run, the first call takes
  // 769, the second 31, and the third marks the part used up, after which Current must not be
  // called.
  const int64_t capacity = static_cast<int64_t>(part.buffer.size()) / record_size;
  const int64_t take = std::min(capacity, part.count);
  if (take <= 0) {
    part.used_up = true;
    return;
  }
  runs.Seek(part.position, SeekOrigin::kBeginning);
  runs.ReadBuffer(part.buffer.data(), take * record_size);
  part.position += take * record_size;
  part.count -= take;
  part.at = 0;
  part.filled = static_cast<size_t>(take * record_size);
}

void Advance(TStream& runs, TMergePart& part, int32_t record_size) {
  part.at += static_cast<size_t>(record_size);
  if (part.at >= part.filled) Refill(runs, part, record_size);
}

// Merges up to three adjacent sorted windows of src into dst; on equal heads the earlier
// window goes first.
void Merge3(const char** src, const char** dst, size_t s1, size_t e1, size_t s2, size_t e2,
            size_t s3, size_t e3, TFixRecSort::TCompare compare, void* context) {
  size_t out = s1;
  while (s1 < e1 && s2 < e2 && s3 < e3) {
    const char** best = &src[s1];
    size_t* from = &s1;
    // The strict comparison keeps the sort stable: a later window wins only with a smaller record,
    // so equal heads leave in window order.
    if (compare(context, src[s2], *best) < 0) {
      best = &src[s2];
      from = &s2;
    }
    if (compare(context, src[s3], *best) < 0) {
      best = &src[s3];
      from = &s3;
    }
    dst[out++] = *best;
    ++*from;
  }
  // Two windows left (in their original order), merged pairwise.
  size_t* a_start = &s1;
  size_t* a_end = &e1;
  size_t* b_start = &s2;
  size_t* b_end = &e2;
  if (s1 >= e1) {
    a_start = &s2;
    a_end = &e2;
    b_start = &s3;
    b_end = &e3;
  } else if (s2 >= e2) {
    b_start = &s3;
    b_end = &e3;
  }
  while (*a_start < *a_end && *b_start < *b_end) {
    if (compare(context, src[*b_start], src[*a_start]) < 0) {
      dst[out++] = src[(*b_start)++];
    } else {
      dst[out++] = src[(*a_start)++];
    }
  }
  // At most one window still holds records here, and they are already in order, so their pointers
  // are just copied.
  for (size_t* window : {&s1, &s2, &s3}) {
    const size_t end = window == &s1 ? e1 : window == &s2 ? e2 : e3;
    while (*window < end) dst[out++] = src[(*window)++];
  }
}

// A work stream takes the input's size at once, so that it does not grow write by write.
void PreSize(TStream& stream, int64_t size) {
  stream.SetSize(size);
  stream.Seek(0, SeekOrigin::kBeginning);
}

}  // namespace

void MergeSort3(const char** records, const char** scratch, size_t n, TFixRecSort::TCompare compare,
                void* context) {
  const char** src = records;
  const char** dst = scratch;
  // A pass triples the sorted width and then swaps the roles of the two arrays. For n = 10 the
  // widths are 1, 3 and 9, and three swaps leave the result in scratch, so it is copied back at
  // the end. For n = 5 two passes leave it in records. Zero or one record needs no pass.
  for (size_t width = 1; width < n; width *= 3) {
    for (size_t c = 0; c < n; c += 3 * width) {
      const size_t e1 = std::min(c + width, n);
      const size_t e2 = std::min(c + 2 * width, n);
      const size_t e3 = std::min(c + 3 * width, n);
      Merge3(src, dst, c, e1, e1, e2, e2, e3, compare, context);
    }
    std::swap(src, dst);
  }
  if (src != records) std::copy(src, src + n, records);
}

TFixRecSort::TFixRecSort(int32_t record_size) : record_size_(record_size) {
  if (record_size < 1) throw Exception("Record size must be at least 1 byte");
}

// Example: 12,000,000 bytes of 100-byte records give runs of 12,000,000 / 12 = 1,000,000 bytes and
// an output size of 200,000. The merge size is 1,000,000 / (12 + 1) = 76,923, cut to 76,900 for
// whole records.
TFixRecSort::TSizing TFixRecSort::SizingFor(int64_t input_size, int32_t record_size) {
  TSizing sizing;
  if (input_size <= 40000000) {
    sizing.run_size = std::max<int64_t>(input_size / 12, 325000);
  } else if (input_size <= 100000000) {
    sizing.run_size = std::max<int64_t>(input_size / 17, 4000000);
  } else if (input_size <= 600000000) {
    sizing.run_size = std::max<int64_t>(input_size / 25, 10000000);
  } else {
    sizing.run_size = 20000000;
  }
  sizing.output_size = input_size > 600000000 ? 4000000 : sizing.run_size / 5;
  // Rounded down to whole records but never below one, so a record larger than the planned run
  // makes a run by itself.
  sizing.run_size = std::max<int64_t>(sizing.run_size / record_size, 1) * record_size;
  sizing.output_size = std::max<int64_t>(sizing.output_size, record_size);
  // The divisor is at least the number of runs, so the merge buffers together take no more than
  // one run's size, unless they have to be raised to hold one record.
  const int64_t merge = sizing.run_size / (input_size / sizing.run_size + 1);
  sizing.merge_size = std::max<int64_t>(merge / record_size, 1) * record_size;
  return sizing;
}

std::unique_ptr<TStream> TFixRecSort::NewWorkStream(bool in_memory) const {
  if (named_temp_files_) return std::make_unique<TTempStream>(fmOpenReadWrite | fmShareDenyNone);
  if (in_memory) return std::make_unique<TMemoryStream>();
  return std::make_unique<TqelBufferedTempStream>(kWorkBuffer);
}

std::unique_ptr<TStream> TFixRecSort::Sort(TStream& input, TCompare compare, void* context) {
  run_count_ = 0;
  spill_bytes_ = 0;
  const int64_t size = input.Size();
  if (size % record_size_ != 0) {
    throw Exception("File can`t be divided through " + std::to_string(record_size_));
  }
  const TSizing sizing = SizingFor(size, record_size_);
  const bool in_memory = !named_temp_files_ && dynamic_cast<TMemoryStream*>(&input) != nullptr;

  // Runs: each buffer-full of input sorted as pointers and written in that order.
  std::unique_ptr<TStream> runs = NewWorkStream(in_memory);
  PreSize(*runs, size);
  std::vector<TMergePart> parts;
  {
    // The enclosing block frees the chunk and the pointer arrays before the merge buffers are
    // allocated.
    std::vector<char> chunk(static_cast<size_t>(std::min(sizing.run_size, std::max<int64_t>(size, 1))));
    std::vector<const char*> pointers;
    std::vector<const char*> scratch;
    TRecordWriter writer(*runs, sizing.output_size);
    input.Seek(0, SeekOrigin::kBeginning);
    for (int64_t done = 0; done < size;) {
      const int64_t take = std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - done);
      input.ReadBuffer(chunk.data(), take);
      const auto n = static_cast<size_t>(take / record_size_);
      pointers.resize(n);
      scratch.resize(n);
      for (size_t i = 0; i < n; ++i) pointers[i] = chunk.data() + i * static_cast<size_t>(record_size_);
      MergeSort3(pointers.data(), scratch.data(), n, compare, context);
      TMergePart part;
      part.number = static_cast<int32_t>(parts.size()) + 1;
      part.count = static_cast<int64_t>(n);
      part.position = writer.Written();
      // The pointers refer to chunk, which the next read overwrites, so Put has to copy the
      // records now.
      for (const char* record : pointers) writer.Put(record, record_size_);
      parts.push_back(std::move(part));
      done += take;
    }
    writer.Flush();
  }
  run_count_ = static_cast<int32_t>(parts.size());
  if (!in_memory) spill_bytes_ += runs->Size();
  // A single run is already the sorted result, and an empty input gives an empty stream.
  if (parts.size() < 2) {
    runs->Seek(0, SeekOrigin::kBeginning);
    return runs;
  }

  // Merge: the parts stay ordered by their current records, ties to the earlier part.
  for (TMergePart& part : parts) {
    part.buffer.resize(static_cast<size_t>(sizing.merge_size));
    Refill(*runs, part, record_size_);
  }
  auto before = [&](const TMergePart* a, const TMergePart* b) {
    const int order = compare(context, a->Current(), b->Current());
    return order < 0 || (order == 0 && a->number < b->number);
  };
  // Holds pointers into parts, so parts must not grow or be reordered from here on.
  std::vector<TMergePart*> order;
  for (TMergePart& part : parts) {
    if (!part.used_up) order.push_back(&part);
  }
  std::stable_sort(order.begin(), order.end(), before);

  std::unique_ptr<TStream> result = NewWorkStream(in_memory);
  PreSize(*result, size);
  TRecordWriter writer(*result, sizing.output_size);
  while (!order.empty()) {
    TMergePart* first = order.front();
    writer.Put(first->Current(), record_size_);
    // Put has to come first, because a refill overwrites the buffer that Current points into.
    Advance(*runs, *first, record_size_);
    // The part now stands at another record, so it is taken out before the search, which needs the
    // remaining parts in order.
    order.erase(order.begin());
    if (first->used_up) continue;
    // Example: run 2 advances to key 5 while runs 1 and 3 also stand at 5. The run number breaks
    // the tie, so run 2 goes between them.
    order.insert(std::upper_bound(order.begin(), order.end(), first,
                                  [&](const TMergePart* value, const TMergePart* item) {
                                    return before(value, item);
                                  }),
                 first);
  }
  writer.Flush();
  runs.reset();
  if (!in_memory) spill_bytes_ += result->Size();
  result->Seek(0, SeekOrigin::kBeginning);
  return result;
}

}  // namespace qel
