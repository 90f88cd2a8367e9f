// A disk B-tree of byte-string keys in a file of 4096-byte pages, with an optional
// write-ahead log (the tree's name with ".wal") that makes each update atomic: the changed
// pages and the header go to the log, which is synced, then to the tree, which is synced
// before the log is emptied; a log found whole on opening is replayed, a torn one dropped.
// TBTree stores a 32-bit integer after each key. Neither class locks: one thread at a time.
//
// Tree file (little-endian): header block at 0 ("BTWoozle", flags, page count, root page,
// entry count, free-page head -1, zeros), page n at 4096 + 4096 * n. Page block: flags,
// item count, leftmost child (-1 in a leaf), entries below it, own number, then items
// (child, entries below it, 16-bit key length, key bytes) in at most 4076 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"
#include "foundation/object_cache.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EBTree, Exception);

class TRawBTree;

struct TNode {
  std::string key;
  int32_t child = -1;
  int32_t count = 0;  // entries below child
};

// The tree file's first bytes, and the last bytes of a write-ahead log written whole.
inline constexpr char kBTreeMagic[] = "BTWoozle";
inline constexpr char kBTreeLogEnd[] = "WALSAVED";

// One page block's fields as stored.
struct TPageBlock {
  int32_t flags = 0;
  int32_t left_child = -1;
  int32_t left_count = 0;
  int32_t number = 0;
  std::vector<TNode> items;
};

// Reads a page block of a tree of page_count pages: nullptr when whole, else what does not
// fit (its counts, lengths or child pages).
const char* DecodePageBlock(std::string_view block, int32_t page_count, TPageBlock& page);

class TPage : public TCachedObject {
 public:
  static constexpr int32_t kItemSpace = 4076;

  TPage(TRawBTree& tree, int32_t number) : tree_(tree), number_(number) {}

  TRawBTree& Tree() const { return tree_; }
  int32_t Number() const { return number_; }
  bool Dirty() const { return (flags_ & 1) != 0; }
  void SetDirty(bool dirty) { flags_ = dirty ? (flags_ | 1) : (flags_ & ~1); }
  bool IsLeaf() const { return left_child_ == -1; }
  // Items plus the entries below every child.
  int32_t TotalCount() const;
  int32_t UsedBytes() const;

  std::string Encode() const;
  // Raises EBTree for a block whose counts or lengths do not fit the page.
  void Decode(std::string_view block);

  int32_t flags_ = 0;
  int32_t left_child_ = -1;
  int32_t left_count_ = 0;
  std::vector<TNode> items_;

 private:
  TRawBTree& tree_;
  int32_t number_;
};

class TPageCache : public TObjectCache {
 public:
  explicit TPageCache(TRawBTree& tree) : TObjectCache(64, true), tree_(tree) {}
  bool CanRemove(TCachedObject* object) override;

 private:
  TRawBTree& tree_;
};

class TRawBTree {
 public:
  static constexpr int32_t kPageSize = 4096;
  static constexpr int32_t kMaxKey = 2028;

  // Opens or creates the tree file and its log, replaying a whole log.
  explicit TRawBTree(const std::string& file_name);
  // Commits, writes every cached page, closes and deletes the log file.
  virtual ~TRawBTree();
  TRawBTree(const TRawBTree&) = delete;
  TRawBTree& operator=(const TRawBTree&) = delete;

  // Negative, zero, positive.
  virtual int32_t Compare(std::string_view a, std::string_view b) const;

  // Modes 0 and 3 keep one entry per key (3 replaces the stored bytes), 1 allows
  // duplicates, 2 refuses them. Raises EBTree when the tree is not empty.
  void SetDuplicates(int32_t mode);
  int32_t Duplicates() const;
  void SetUseWAL(bool use) { use_wal_ = use; }
  bool UseWAL() const { return use_wal_; }

  // True when a new entry was added. Raises EBTree "Key Too Long" above kMaxKey bytes.
  bool Add(std::string_view entry);
  bool Find(std::string_view key, std::string& entry);

  void BeginUpdate() { ++update_count_; }
  void EndUpdate();

  int32_t EntryCount() const { return entries_; }
  int32_t PageCount() const { return page_count_; }
  const std::string& FileName() const { return file_name_; }
  const std::string& LogFileName() const { return log_name_; }
  int64_t PageWrites() const { return page_writes_; }

 private:
  friend class TPageCache;

  struct Split {
    bool split = false;
    TNode up;
  };

  void Open();
  void ReplayLog();
  void ReadHeader();
  std::string EncodeHeader() const;
  void WriteHeader();
  TPage& GetPage(int32_t number);
  TPage& NewPage();
  void WritePage(TPage& page);
  void Commit(bool everything);
  // Binary search: the position of the first item not below key, and whether it equals.
  int32_t Search(const TPage& page, std::string_view key, bool& found) const;
  Split Insert(int32_t page_number, std::string_view entry);
  Split InsertNode(TPage& page, int32_t position, TNode node);

  std::string file_name_;
  std::string log_name_;
  int fd_ = -1;
  int log_fd_ = -1;
  int32_t flags_ = 1;
  int32_t page_count_ = 1;
  int32_t root_ = 0;
  int32_t entries_ = 0;
  int32_t free_head_ = -1;
  bool header_dirty_ = false;
  std::unique_ptr<TPageCache> cache_;
  int32_t update_count_ = 0;
  int64_t page_writes_ = 0;
  bool use_wal_ = false;
  bool added_ = false;
};

// Entries are the key and its 4-byte value; the value never takes part in comparisons.
class TBTree : public TRawBTree {
 public:
  // Keys are at most this long, so that key and value fit one entry.
  static constexpr int32_t kMaxKeyWithValue = kMaxKey - 4;

  explicit TBTree(const std::string& file_name) : TRawBTree(file_name) {}
  int32_t Compare(std::string_view a, std::string_view b) const override;
  bool Add(std::string_view key, int32_t value);
  bool Find(std::string_view key, int32_t& value);
};

}  // namespace qel
