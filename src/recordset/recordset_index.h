// A hash index over some fields of a recordset: each row's search key (recordset_sort.cpp)
// maps to the number of the first row that has it. Locate builds one on the fields it
// searches and keeps it as a temporary index until the rows change or move; indexes asked
// for as permanent stay and are rebuilt only on request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/hash_list.h"

namespace qel {

// Where one field's value sits in a search key: its data bytes, one terminator byte 0,
// one null byte (1 null, 0 not null).
struct TFieldIdxInfo {
  int32_t field = -1;
  int32_t offset = 0;  // of the data bytes in the key
  int32_t data_size = 0;
  bool text = false;
};
using TFieldIdxInfoArray = std::vector<TFieldIdxInfo>;

class TqelRecordsetIndex : public THashList {
 public:
  explicit TqelRecordsetIndex(int32_t size = 50);

  const std::vector<std::string>& FieldNames() const { return field_names_; }
  const TFieldIdxInfoArray& Layout() const { return layout_; }
  int32_t KeyLength() const { return key_length_; }
  bool HasText() const { return has_text_; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool temporary) { temporary_ = temporary; }
  // Same number of names, each one among this index's (without case).
  bool Covers(const std::vector<std::string>& names) const;

  void SetLayout(std::vector<std::string> names, TFieldIdxInfoArray layout, int32_t key_length);
  // The first row added with the key wins.
  void AddRow(std::string_view key, int32_t row);
  bool FindRow(std::string_view key, int32_t& row) const;

 private:
  std::vector<std::string> field_names_;
  TFieldIdxInfoArray layout_;
  int32_t key_length_ = 0;
  bool has_text_ = false;
  bool temporary_ = false;
};

}  // namespace qel
