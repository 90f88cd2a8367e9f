/*
 * Stores sorted byte-string entries in fixed-size pages that are changed in a cache and reach the
 * disk together. A lookup walks from the root through cached pages, reading a page block on a
 * miss. An addition recurses to a leaf, then splits full pages and refreshes the subtree counts on
 * the way back up, possibly ending in a new root. Changed pages stay marked dirty until the
 * outermost update ends and Commit writes them with the header, through the log or directly.
 * Opening replays the log before the header is read, because a replay may replace that header.
 */
#include "foundation/btree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/ansi_case.h"
#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "foundation/positioned_io.h"

namespace qel {
namespace {

constexpr const char* kMagic = kBTreeMagic;
constexpr const char* kLogEnd = kBTreeLogEnd;
constexpr int32_t kLogEndSize = 8;
// Five 32-bit fields precede the items, so 20 + 4076 bytes fill a page of 4096. An item header is
// two 32-bit fields and a 16-bit key length, 10 bytes.
constexpr int32_t kPageHeader = 20;
constexpr int32_t kItemHeader = 10;
// Where a split divides a full page: the items up to the one that passes half of it.
constexpr int32_t kHalfPage = 2038;

int OpenOrCreate(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw EBTree("Can not create file " + name);
  return fd;
}

}  // namespace

// --- TPage ---

int32_t TPage::TotalCount() const {
  // The stored counts are trusted for what lies below, so no child page is read. This holds only
  // while Insert refreshes the count of each child it went through, from the bottom up.
  int32_t total = static_cast<int32_t>(items_.size()) + left_count_;
  for (const TNode& node : items_) total += node.count;
  return total;
}

// Measures the items alone, without the 20-byte page header, which is why InsertNode compares the
// result with kItemSpace and not with the page size.
int32_t TPage::UsedBytes() const {
  int32_t used = 0;
  for (const TNode& node : items_) used += static_cast<int32_t>(node.key.size()) + kItemHeader;
  return used;
}

// Commit and WritePage encode a page before they clear its dirty bit, so the stored flags usually
// carry that bit.
std::string TPage::Encode() const {
  std::string block;
  block.reserve(TRawBTree::kPageSize);
  AppendInt32(block, flags_);
  AppendInt32(block, static_cast<int32_t>(items_.size()));
  AppendInt32(block, left_child_);
  AppendInt32(block, left_count_);
  AppendInt32(block, number_);
  for (const TNode& node : items_) {
    AppendInt32(block, node.child);
    AppendInt32(block, node.count);
    AppendUInt16(block, static_cast<uint16_t>(node.key.size()));
    block += node.key;
  }
  // Pads the block with zeros to a full page. A longer block would be cut here, so the items must
  // already fit kItemSpace, which InsertNode ensures.
  block.resize(TRawBTree::kPageSize, '\0');
  return block;
}

const char* DecodePageBlock(std::string_view block, int32_t page_count, TPageBlock& page) {
  if (block.size() != static_cast<size_t>(TRawBTree::kPageSize)) return "short block";
  const char* at = block.data();
  page.flags = LoadInt32(at);
  const int32_t count = LoadInt32(at + 4);
  page.left_child = LoadInt32(at + 8);
  page.left_count = LoadInt32(at + 12);
  page.number = LoadInt32(at + 16);
  // No page can hold more than 4076 / 10 = 407 items, even with empty keys. Checking this first
  // keeps a damaged count from driving the reserve below.
  if (count < 0 || count > TPage::kItemSpace / kItemHeader) return "item count";
  if (page.left_child < -1 || page.left_child >= page_count) return "child page";
  if (page.left_count < 0) return "entry count";
  page.items.clear();
  page.items.reserve(static_cast<size_t>(count));
  size_t offset = kPageHeader;
  for (int32_t i = 0; i < count; ++i) {
    if (offset + kItemHeader > block.size()) return "item beyond the page";
    TNode node;
    node.child = LoadInt32(at + offset);
    node.count = LoadInt32(at + offset + 4);
    const uint16_t length = LoadUInt16(at + offset + 8);
    offset += kItemHeader;
    if (offset + length > block.size()) return "key beyond the page";
    // A page is either a leaf, where the leftmost child and every item's child are -1, or an inner
    // page, where none is. IsLeaf looks at the leftmost child alone and relies on this.
    if ((node.child == -1) != (page.left_child == -1) || node.child >= page_count) return "child page";
    if (node.count < 0) return "entry count";
    node.key.assign(at + offset, length);
    offset += length;
    page.items.push_back(std::move(node));
  }
  return nullptr;
}

void TPage::Decode(std::string_view block) {
  TPageBlock decoded;
  // The block is decoded into a separate structure, so a corrupt one raises before any field of
  // this page has changed.
  if (const char* what = DecodePageBlock(block, tree_.PageCount(), decoded))
    throw EBTree("Corrupt page " + std::to_string(number_) + " in " + tree_.FileName() + ": " + what);
  flags_ = decoded.flags & ~1;  // the stored dirty bit says nothing about the cached copy
  left_child_ = decoded.left_child;
  left_count_ = decoded.left_count;
  items_ = std::move(decoded.items);
}

// --- TPageCache ---

bool TPageCache::CanRemove(TCachedObject* object) {
  auto* page = static_cast<TPage*>(object);
  // Without the log a dirty page may leave the cache in the middle of an update, provided it is
  // written to its place in the tree first.
  if (!tree_.UseWAL()) {
    if (page->Dirty()) tree_.WritePage(*page);
    return true;
  }
  // With the log, a page must stay while it is dirty or an update is open, since its changes may
  // reach the tree only through Commit. The cache is trimmed again there, once the pages are
  // clean.
  return !page->Dirty() && tree_.update_count_ == 0;
}

// --- TRawBTree ---

TRawBTree::TRawBTree(const std::string& file_name)
    : file_name_(file_name), cache_(std::make_unique<TPageCache>(*this)) {
  const size_t slash = file_name.find_last_of('/');
  const size_t dot = file_name.find_last_of('.');
  // The extension is replaced, and a dot counts only in the last path component: "/d/names.tree"
  // gives "/d/names.wal", while "/d.x/names" gives "/d.x/names.wal".
  log_name_ = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                  ? file_name + ".wal"
                  : file_name.substr(0, dot) + ".wal";
  try {
    Open();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptors
    // opened so far are closed here.
    if (fd_ >= 0) ::close(fd_);
    if (log_fd_ >= 0) ::close(log_fd_);
    throw;
  }
}

TRawBTree::~TRawBTree() {
  try {
    // An update still open at this point is committed, not dropped: with the count at zero,
    // WritePage and the cache accept the pages. An exception must not leave a destructor, so a
    // failure is only logged.
    update_count_ = 0;
    Commit(true);
  } catch (const std::exception& e) {
    WriteLog(0, std::string("BTREE_CLOSE_ERROR ") + file_name_ + " " + e.what(), "FAULTS");
  }
  cache_.reset();
  ::close(fd_);
  ::close(log_fd_);
  ::unlink(log_name_.c_str());
}

void TRawBTree::Open() {
  fd_ = OpenOrCreate(file_name_);
  // A new file gets its header and an empty leaf as page 0, 8192 bytes in all, and is synced
  // before the log is looked at. ReadHeader then finds the one page that it requires.
  if (FileSizeOf(fd_) == 0) {
    flags_ = 1;
    page_count_ = 1;
    root_ = 0;
    entries_ = 0;
    free_head_ = -1;
    TPage root(*this, 0);
    WriteFileAt(fd_, EncodeHeader() + root.Encode(), 0, file_name_);
    SyncFileData(fd_, file_name_);
  }
  log_fd_ = OpenOrCreate(log_name_);
  ReplayLog();
  ReadHeader();
}

std::string TRawBTree::EncodeHeader() const {
  std::string header(kMagic, 8);
  AppendInt32(header, flags_);
  AppendInt32(header, page_count_);
  AppendInt32(header, root_);
  AppendInt32(header, entries_);
  AppendInt32(header, free_head_);
  header.resize(kPageSize, '\0');
  return header;
}

void TRawBTree::ReadHeader() {
  const std::string header = ReadFileAt(fd_, 0, kPageSize);
  if (header.size() != static_cast<size_t>(kPageSize) || header.compare(0, 8, kMagic) != 0)
    throw EBTree("Not a BTree file: " + file_name_);
  const char* at = header.data();
  // The values are held in locals until they pass the checks, so a corrupt header leaves the
  // members as they were.
  const int32_t flags = LoadInt32(at + 8);
  const int32_t pages = LoadInt32(at + 12);
  const int32_t root = LoadInt32(at + 16);
  const int32_t entries = LoadInt32(at + 20);
  // Every page the header names must lie in the file.
  const int64_t pages_in_file = (FileSizeOf(fd_) - kPageSize) / kPageSize;
  // A file of 12288 bytes has room for two pages after its header, so it may claim one or two
  // pages, and the root must be below the claimed count.
  if (pages < 1 || pages > pages_in_file || root < 0 || root >= pages || entries < 0)
    throw EBTree("Corrupt BTree header: " + file_name_);
  flags_ = flags;
  page_count_ = pages;
  root_ = root;
  entries_ = entries;
  free_head_ = LoadInt32(at + 24);
}

void TRawBTree::WriteHeader() {
  WriteFileAt(fd_, EncodeHeader(), 0, file_name_);
  header_dirty_ = false;
}

// Serves both recovery on opening and the second half of a logged Commit. Applying the same log
// twice gives the same tree, so a replay cut short can simply be run again while the log is still
// there.
void TRawBTree::ReplayLog() {
  const int64_t size = FileSizeOf(log_fd_);
  if (size == 0) return;
  const std::string log = ReadFileAt(log_fd_, 0, size);
  const auto discard = [&](const char* why) {
    WriteLog(1, "BTREE_LOG_DISCARDED " + log_name_ + " " + why);
    if (::ftruncate(log_fd_, 0) != 0) RaiseLastOSError();
  };
  // The end mark is the last thing in the log, and Commit syncs the log before touching the tree.
  // A log without the mark therefore belongs to an update that never reached the tree, and
  // dropping it loses only that update.
  if (log.size() < static_cast<size_t>(kLogEndSize) ||
      log.compare(log.size() - kLogEndSize, kLogEndSize, kLogEnd) != 0) {
    discard("incomplete");
    return;
  }
  const size_t body = log.size() - kLogEndSize;
  // What precedes the end mark is the header block and then whole page blocks. A log with two
  // changed pages is 3 * 4096 + 8 = 12296 bytes.
  if (body < static_cast<size_t>(kPageSize) || body % kPageSize != 0 || log.compare(0, 8, kMagic) != 0) {
    discard("malformed");
    return;
  }
  // Every page number is checked before anything is written: a log either applies whole
  // or not at all.
  const int32_t logged_pages = LoadInt32(log.data() + 12);
  const int32_t logged_root = LoadInt32(log.data() + 16);
  if (logged_pages < 1 || logged_root < 0 || logged_root >= logged_pages) {
    discard("bad header");
    return;
  }
  for (size_t at = kPageSize; at < body; at += kPageSize) {
    const int32_t number = LoadInt32(log.data() + at + 16);
    if (number < 0 || number >= logged_pages) {
      discard("bad page number");
      return;
    }
  }
  for (size_t at = kPageSize; at < body; at += kPageSize) {
    const int32_t number = LoadInt32(log.data() + at + 16);
    // Each block goes where its own number field says, so the order of pages in the log does not
    // matter: page 2 lands at 4096 + 2 * 4096 = 12288.
    WriteFileAt(fd_, log.substr(at, kPageSize), kPageSize + static_cast<int64_t>(number) * kPageSize,
              file_name_);
  }
  WriteFileAt(fd_, log.substr(0, kPageSize), 0, file_name_);
  // The tree must be on disk before the log is emptied, or a crash in between could leave neither
  // a whole tree nor a log to repair it.
  SyncFileData(fd_, file_name_);
  if (::ftruncate(log_fd_, 0) != 0) RaiseLastOSError();
}

int32_t TRawBTree::Compare(std::string_view a, std::string_view b) const {
  // Bit 0 of the flags selects plain byte order, in which a prefix sorts before the longer key.
  // With the bit clear, AnsiCompareText decides.
  if ((flags_ & 1) == 0) return AnsiCompareText(a, b);
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

void TRawBTree::SetDuplicates(int32_t mode) {
  if (mode < 0 || mode > 3) throw EBTree("Invalid duplicate mode " + std::to_string(mode));
  // Entries stored under one mode might break the rules of another, so the mode is fixed before
  // the first entry. Looking at the root is enough, because a root made by a split starts with one
  // item.
  if (!GetPage(root_).items_.empty()) throw EBTree("The BTree must be empty to perform this operation");
  flags_ &= ~(2 | 4 | 8);
  // Modes 1, 2 and 3 are kept as flag bits 2, 4 and 8, and mode 0 is the absence of all three. The
  // header is written at once, without going through the log.
  if (mode > 0) flags_ |= 1 << mode;
  WriteHeader();
}

int32_t TRawBTree::Duplicates() const {
  for (int32_t mode = 1; mode <= 3; ++mode) {
    if ((flags_ & (1 << mode)) != 0) return mode;
  }
  return 0;
}

TPage& TRawBTree::GetPage(int32_t number) {
  const int32_t index = cache_->FindIndex(
      [number](TObjectCache&, TCachedObject* object, int32_t, const void*, bool& go_on) {
        // Clearing go_on stops the search at the matching page, and FindIndex then yields its
        // index.
        if (static_cast<TPage*>(object)->Number() == number) go_on = false;
      },
      nullptr);
  if (index >= 0) {
    cache_->MoveToFront(index);
    return *static_cast<TPage*>(cache_->Items(0));
  }
  if (number < 0 || number >= page_count_)
    throw EBTree("Page " + std::to_string(number) + " beyond the end of " + file_name_);
  // The page is handed to the cache only after it has decoded, so a corrupt block raises without
  // leaving a half-filled page behind.
  auto page = std::make_unique<TPage>(*this, number);
  page->Decode(ReadFileAt(fd_, kPageSize + static_cast<int64_t>(number) * kPageSize, kPageSize));
  TPage& result = *page;
  cache_->Add(page.release());
  return result;
}

// The page exists only in the cache until it is written. The header is marked dirty with it,
// because the stored page count must cover the new number or later reads would refuse it.
TPage& TRawBTree::NewPage() {
  auto page = std::make_unique<TPage>(*this, page_count_++);
  page->SetDirty(true);
  header_dirty_ = true;
  TPage& result = *page;
  cache_->Add(page.release());
  return result;
}

void TRawBTree::WritePage(TPage& page) {
  if (use_wal_ && update_count_ > 0) throw EBTree("Can not save pages in WAL mode");
  WriteFileAt(fd_, page.Encode(), kPageSize + static_cast<int64_t>(page.Number()) * kPageSize, file_name_);
  page.SetDirty(false);
  ++page_writes_;
}

void TRawBTree::EndUpdate() {
  // Updates nest, and only the call that brings the count to zero commits. A call with no update
  // open leaves the count at zero and still commits.
  if (update_count_ > 0) --update_count_;
  if (update_count_ == 0) Commit(false);
}

void TRawBTree::Commit(bool everything) {
  std::vector<TPage*> dirty;
  for (int32_t i = 0; i < cache_->Count(); ++i) {
    auto* page = static_cast<TPage*>(cache_->Items(i));
    if (page->Dirty()) dirty.push_back(page);
  }
  // With nothing to write, the cache is still trimmed, since pages that were only read during an
  // update could not leave it until now.
  if (dirty.empty() && !header_dirty_ && !everything) {
    cache_->Trim();
    return;
  }
  if (use_wal_ && (!dirty.empty() || header_dirty_)) {
    // The log is written from its start, so leftovers of an earlier commit could be mixed with the
    // new content. An earlier commit that finished has emptied it.
    if (FileSizeOf(log_fd_) != 0) throw EBTree("Write-ahead log not empty: " + log_name_);
    std::string log = EncodeHeader();
    for (TPage* page : dirty) log += page->Encode();
    log.append(kLogEnd, kLogEndSize);
    WriteFileAt(log_fd_, log, 0, log_name_);
    // The log is whole on disk before the tree is touched, and the tree before the log
    // goes: a crash at any point leaves either the old tree or a log that repairs it.
    SyncFileData(log_fd_, log_name_);
    for (TPage* page : dirty) page->SetDirty(false);
    page_writes_ += static_cast<int64_t>(dirty.size());
    // The pages reach the tree by reading the log back, the same path that recovery takes.
    ReplayLog();
    header_dirty_ = false;
  } else if (!dirty.empty() || header_dirty_) {
    // Without the log the pages are overwritten in place and synced once at the end, so a crash in
    // between can leave old and new pages mixed.
    for (TPage* page : dirty) WritePage(*page);
    WriteHeader();
    SyncFileData(fd_, file_name_);
  }
  cache_->Trim();
}

int32_t TRawBTree::Search(const TPage& page, std::string_view key, bool& found) const {
  int32_t low = 0;
  int32_t high = static_cast<int32_t>(page.items_.size());
  found = false;
  while (low < high) {
    const int32_t middle = (low + high) / 2;
    const int32_t order = Compare(page.items_[static_cast<size_t>(middle)].key, key);
    if (order < 0) {
      low = middle + 1;
    } else {
      // An equal item does not end the search; it goes on to the left for the first one. Among b,
      // d, d, f the key d is met at 2, then at 1, and the result is 1.
      if (order == 0) found = true;
      high = middle;
    }
  }
  if (found && (low >= static_cast<int32_t>(page.items_.size()) ||
                Compare(page.items_[static_cast<size_t>(low)].key, key) != 0)) {
    found = false;
  }
  return low;
}

bool TRawBTree::Find(std::string_view key, std::string& entry) {
  int32_t number = root_;
  for (int32_t depth = 0; number != -1; ++depth) {
    // Each level down adds one to the depth, so a damaged file whose child links form a loop ends
    // in an error instead of an endless walk.
    if (depth > 64) throw EBTree("Cycle in the pages of " + file_name_);
    const TPage& page = GetPage(number);
    bool found = false;
    const int32_t position = Search(page, key, found);
    if (found) {
      entry = page.items_[static_cast<size_t>(position)].key;
      return true;
    }
    // The key lies between item position - 1 and item position, and that range is the child of the
    // item before it, or the leftmost child when there is none. In a leaf this yields -1, which
    // ends the loop.
    number = position == 0 ? page.left_child_ : page.items_[static_cast<size_t>(position - 1)].child;
  }
  return false;
}

bool TRawBTree::Add(std::string_view entry) {
  if (entry.size() > static_cast<size_t>(kMaxKey)) throw EBTree("Key Too Long");
  BeginUpdate();
  try {
    // Insert clears this when the key is already stored and no duplicate is allowed, so that the
    // entry count stays put and the caller gets false.
    added_ = true;
    Split split = Insert(root_, entry);
    if (split.split) {
      const int32_t old_root = root_;
      // The old root keeps the lower half after its split, so its total is taken afresh. The new
      // root has that page as leftmost child and the item pushed up as its only item, and the tree
      // grows by one level.
      const int32_t old_count = GetPage(old_root).TotalCount();
      TPage& root = NewPage();
      root.left_child_ = old_root;
      root.left_count_ = old_count;
      root.items_.push_back(std::move(split.up));
      root_ = root.Number();
      header_dirty_ = true;
    }
    if (added_) {
      ++entries_;
      header_dirty_ = true;
    }
  } catch (...) {
    // A failed change leaves nothing behind: the cached pages are read again.
    for (int32_t i = 0; i < cache_->Count(); ++i) static_cast<TPage*>(cache_->Items(i))->SetDirty(false);
    // The count goes to zero whatever its depth, so a failure also ends an update the caller had
    // opened around several additions. A duplicate refused in mode 2 takes this path too.
    update_count_ = 0;
    cache_ = std::make_unique<TPageCache>(*this);
    ReadHeader();
    throw;
  }
  EndUpdate();
  return added_;
}

TRawBTree::Split TRawBTree::Insert(int32_t page_number, std::string_view entry) {
  TPage& page = GetPage(page_number);
  bool found = false;
  const int32_t position = Search(page, entry, found);
  const int32_t mode = Duplicates();
  // In mode 1 an equal key is no obstacle: the new entry goes in before the first equal item, or
  // into the child to the left of it.
  if (found && mode != 1) {
    if (mode == 2) throw EBTree("Duplicate key " + std::string(entry));
    added_ = false;
    std::string& stored = page.items_[static_cast<size_t>(position)].key;
    // The bytes can differ although the keys compare equal, as with TBTree, where the trailing
    // value is ignored. Mode 3 then stores the new value, while mode 0 keeps the old one.
    if (mode == 3 && stored != entry) {
      stored.assign(entry);
      page.SetDirty(true);
    }
    return {};
  }
  if (page.IsLeaf()) return InsertNode(page, position, TNode{std::string(entry), -1, 0});
  const int32_t child = position == 0 ? page.left_child_ : page.items_[static_cast<size_t>(position - 1)].child;
  Split below = Insert(child, entry);
  // The page may have left the cache's front meanwhile, never the cache: it is dirty or
  // an update is open.
  TPage& again = GetPage(page_number);
  // If the child was split, this counts only the half that kept its number. The other half is
  // counted in the item pushed up, which goes in right after the item that leads to this child.
  const int32_t child_count = GetPage(child).TotalCount();
  if (position == 0) {
    again.left_count_ = child_count;
  } else {
    again.items_[static_cast<size_t>(position - 1)].count = child_count;
  }
  again.SetDirty(true);
  if (!below.split) return {};
  return InsertNode(GetPage(page_number), position, std::move(below.up));
}

// Puts an item into a page, splitting the page when it is full. On a split the upper items move to
// a new page and one item goes up to the caller, which must insert it in the parent.
TRawBTree::Split TRawBTree::InsertNode(TPage& page, int32_t position, TNode node) {
  if (position < 0 || position > static_cast<int32_t>(page.items_.size()))
    throw EBTree("Error in Insert Node");
  const int32_t size = static_cast<int32_t>(node.key.size()) + kItemHeader;
  page.SetDirty(true);
  if (page.UsedBytes() + size <= TPage::kItemSpace) {
    page.items_.insert(page.items_.begin() + position, std::move(node));
    return {};
  }
  const int32_t page_number = page.Number();
  int32_t n = 0;
  int32_t sum = 0;
  const int32_t last = static_cast<int32_t>(page.items_.size()) - 1;
  for (n = 0; n <= last; ++n) {
    sum += static_cast<int32_t>(page.items_[static_cast<size_t>(n)].key.size()) + kItemHeader;
    // With ten items of 400 bytes each, the sum passes 2038 at the sixth, so n is 5. An item takes
    // at most 2028 + 10 = 2038 bytes, so the pending one fits whichever half it belongs to.
    if (sum > kHalfPage) break;
  }
  if (n > last) n = last;
  TPage& fresh = NewPage();
  TPage& old = GetPage(page_number);
  auto& items = old.items_;
  Split result;
  result.split = true;
  // With n at 5, a node for position 5 goes up itself. For position 8, item 5 goes up and the node
  // becomes item 8 - 5 - 1 = 2 of the new page. For position 2, item 4 goes up and the node stays
  // in the old page.
  if (n == position) {
    result.up = std::move(node);
    fresh.items_.assign(std::make_move_iterator(items.begin() + n), std::make_move_iterator(items.end()));
    items.resize(static_cast<size_t>(n));
  } else if (n < position) {
    result.up = std::move(items[static_cast<size_t>(n)]);
    fresh.items_.assign(std::make_move_iterator(items.begin() + n + 1), std::make_move_iterator(items.end()));
    items.resize(static_cast<size_t>(n));
  } else {
    result.up = std::move(items[static_cast<size_t>(n - 1)]);
    fresh.items_.assign(std::make_move_iterator(items.begin() + n), std::make_move_iterator(items.end()));
    items.resize(static_cast<size_t>(n - 1));
  }
  // The subtree to the right of the item going up holds keys below the new page's first item, so
  // it becomes that page's leftmost child. Only then may the item's child be redirected to the new
  // page; in a leaf, -1 is passed on and the new page is a leaf too.
  fresh.left_child_ = result.up.child;
  fresh.left_count_ = result.up.count;
  result.up.child = fresh.Number();
  if (n < position) {
    if (InsertNode(fresh, position - n - 1, std::move(node)).split) throw EBTree("Error in Insert Node");
  } else if (n > position) {
    if (InsertNode(old, position, std::move(node)).split) throw EBTree("Error in Insert Node");
  }
  // Counted only after the pending node is in place, as it may have gone into the new page.
  result.up.count = fresh.TotalCount();
  old.SetDirty(true);
  fresh.SetDirty(true);
  return result;
}

// --- TBTree ---

int32_t TBTree::Compare(std::string_view a, std::string_view b) const {
  const size_t shorter = std::min(a.size(), b.size());
  // The last four bytes of each entry are its value and are left out. If the shared part of the
  // keys is equal, the shorter one sorts first, and comparing whole entry lengths shows that
  // because both include the same four bytes.
  const size_t common = shorter >= 4 ? shorter - 4 : 0;
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool TBTree::Add(std::string_view key, int32_t value) {
  if (key.size() > static_cast<size_t>(kMaxKeyWithValue)) throw EBTree("Key Too Long");
  std::string entry(key);
  entry.resize(entry.size() + 4);
  // The value is part of the stored entry, so in mode 3 adding an existing key replaces its value
  // through the base class.
  StoreInt32(entry.data() + key.size(), value);
  return TRawBTree::Add(entry);
}

bool TBTree::Find(std::string_view key, int32_t& value) {
  std::string probe(key);
  // Compare expects four value bytes at the end of both sides, so the probe gets four as filler.
  // What they hold has no effect on the match.
  probe.resize(probe.size() + 4, '\0');
  std::string entry;
  if (!TRawBTree::Find(probe, entry) || entry.size() < 4) return false;
  value = LoadInt32(entry.data() + entry.size() - 4);
  return true;
}

}  // namespace qel
