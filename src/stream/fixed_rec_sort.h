// The external sort of fixed-size records: the input is cut into runs that fit a buffer,
// each run is sorted in memory as an array of record pointers and written to a run stream,
// and the runs are merged into the result. Inputs far larger than memory sort through
// private temporary files. Recordsets sort their row directories with it, as key records
// that carry each row's directory entry in front of its sort keys.
//
// The sort is stable: records that compare equal leave in the order they came in, inside a
// run (the in-memory merge prefers the earlier window) and across runs (the merge prefers
// the earlier run).
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/byte_stream.h"

namespace qel {

class TFixRecSort {
 public:
  // Negative, zero or positive as record a sorts before, with or after record b.
  using TCompare = int (*)(void* context, const char* a, const char* b);

  // Buffer sizes of one sort, worked out from the input's size in bytes.
  struct TSizing {
    int64_t run_size = 0;     // bytes of one run, a whole number of records
    int64_t output_size = 0;  // bytes the writers collect before writing
    int64_t merge_size = 0;   // read buffer of each run while merging, whole records
  };

  // Raises Exception for a record size below 1.
  explicit TFixRecSort(int32_t record_size);

  int32_t RecordSize() const { return record_size_; }
  // Run and result streams as plain temporary files (TTempStream) instead of buffered
  // streams that stay in memory while small.
  bool NamedTempFiles() const { return named_temp_files_; }
  void SetNamedTempFiles(bool named) { named_temp_files_ = named; }

  // Sorts the whole input (read from its start) and answers the result, positioned at 0.
  // With one run or none the run stream is the result. The run and result streams are
  // in memory when the input is a TMemoryStream and named temporary files are off;
  // otherwise they spill to temporary files. Raises Exception "File can`t be divided
  // through <size>" when the input is not a whole number of records.
  std::unique_ptr<TStream> Sort(TStream& input, TCompare compare, void* context);

  // Figures of the last sort: runs made, and bytes written to streams backed by files.
  int32_t RunCount() const { return run_count_; }
  int64_t SpillBytes() const { return spill_bytes_; }

  static TSizing SizingFor(int64_t input_size, int32_t record_size);

 private:
  std::unique_ptr<TStream> NewWorkStream(bool in_memory) const;

  int32_t record_size_;
  bool named_temp_files_ = false;
  int32_t run_count_ = 0;
  int64_t spill_bytes_ = 0;
};

// Sorts n record pointers in place with the stable three-way merge sort of the runs;
// scratch holds at least n pointers.
void MergeSort3(const char** records, const char** scratch, size_t n, TFixRecSort::TCompare compare,
                void* context);

}  // namespace qel
