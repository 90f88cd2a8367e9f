// A read-only look at a TBTree file, for checks that must not change what they look at:
// the file and its write-ahead log are opened for reading only; a log written whole is laid
// over the tree in memory, as opening the tree would replay it. The walk checks what the
// tree itself cannot: that every page is reached once, every count matches the entries
// below it, the header's entry count matches the leaves, and the keys ascend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

struct TBTreeEntry {
  std::string key;  // without its value
  int32_t value = 0;
};

struct TBTreeReading {
  bool opened = false;               // false: the file is missing or not a tree
  std::vector<TBTreeEntry> entries;  // in key order, as far as the walk got
  std::vector<std::string> faults;
  std::vector<std::string> notes;  // what opening the tree would repair (a torn log)
};

// Reads the tree of a TBTree (4-byte values) without writing anything.
TBTreeReading ReadBTreeFile(const std::string& file_name);

}  // namespace qel
