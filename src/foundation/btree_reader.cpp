/*
 * Reads a tree file into memory, lays its write-ahead log over those bytes, then walks the pages
 * from the root named in the header. The log goes first because it may replace the header as well
 * as pages, so the header is judged only afterwards. The walk goes in key order and appends to one
 * shared TBTreeReading: entries found, faults in the tree, and notes about the log. A fault in one
 * page ends the walk of that branch at most, so the remaining branches are still read.
 */
#include "foundation/btree_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>

#include "foundation/btree.h"
#include "foundation/little_endian.h"
#include "foundation/positioned_io.h"

namespace qel {
namespace {

constexpr int32_t kTreePage = TRawBTree::kPageSize;
constexpr size_t kTreeLogEndSize = 8;
// A tree of more levels than this would hold more entries than a 32-bit count.
constexpr int kMaxTreeDepth = 40;

// The whole file, or nothing when it cannot be opened for reading.
bool ReadTreeBytes(const std::string& name, std::string& bytes) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes = ReadFileAt(fd, 0, FileSizeOf(fd));
  ::close(fd);
  return true;
}

// The extension gives way to ".wal" only when the last dot belongs to the file's own name:
// "/data/a.tree" gives "/data/a.wal", but in "/data.d/a" the dot comes before the last slash, so
// the result is "/data.d/a.wal".
std::string TreeLogName(const std::string& file_name) {
  const size_t slash = file_name.find_last_of('/');
  const size_t dot = file_name.find_last_of('.');
  return (dot == std::string::npos || (slash != std::string::npos && dot < slash))
             ? file_name + ".wal"
             : file_name.substr(0, dot) + ".wal";
}

// Lays a whole log's pages and header over the tree's bytes; a log that is not whole is
// what opening would drop, and says so in the notes.
void LayLogOver(const std::string& log_name, std::string& tree, TBTreeReading& reading) {
  std::string log;
  // A missing, unreadable or empty log leaves the tree as it is, without a note.
  if (!ReadTreeBytes(log_name, log) || log.empty()) return;
  const auto dropped = [&](const char* why) {
    reading.notes.push_back(log_name + ": a write-ahead log " + why + ", which opening drops");
  };
  // The end mark is the log's last 8 bytes. The size test comes first, since the subtraction would
  // wrap on a shorter log.
  if (log.size() < kTreeLogEndSize || log.compare(log.size() - kTreeLogEndSize, kTreeLogEndSize, kBTreeLogEnd) != 0)
    return dropped("cut short");
  const size_t body = log.size() - kTreeLogEndSize;
  // Before the end mark stand one header page and then whole page images; a header page alone is
  // enough.
  if (body < static_cast<size_t>(kTreePage) || body % kTreePage != 0 || log.compare(0, 8, kBTreeMagic) != 0)
    return dropped("of the wrong form");
  const int32_t pages = LoadInt32(log.data() + 12);
  // All page numbers are checked before any page is copied, so a dropped log leaves the tree's
  // bytes untouched.
  for (size_t at = kTreePage; at < body; at += kTreePage) {
    const int32_t number = LoadInt32(log.data() + at + 16);
    if (number < 0 || number >= pages) return dropped("naming a page beyond the tree");
  }
  for (size_t at = kTreePage; at < body; at += kTreePage) {
    // The header fills the first page of the file, so page n starts at (n + 1) * kTreePage: page 0
    // at one page size, page 3 at four. Each image carries its own number at offset 16.
    const size_t offset = kTreePage + static_cast<size_t>(LoadInt32(log.data() + at + 16)) * kTreePage;
    // The log may hold pages that the file has not grown to yet; a gap before them reads as zeros.
    if (tree.size() < offset + kTreePage) tree.resize(offset + kTreePage, '\0');
    tree.replace(offset, kTreePage, log, at, kTreePage);
  }
  if (tree.size() < static_cast<size_t>(kTreePage)) tree.resize(kTreePage, '\0');
  tree.replace(0, kTreePage, log, 0, kTreePage);
  reading.notes.push_back(log_name + ": a whole write-ahead log, which opening replays; read with it");
}

// Keys compare as TBTree compares them: the bytes before the 4-byte value, then length.
bool KeyBefore(std::string_view a, std::string_view b) {
  // A key that is the beginning of another goes first: "AB" comes before "ABC". Equal keys give
  // false both ways round, which Entry uses to find duplicates.
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

// One walk over one tree. It keeps references to the name, the bytes and the reading, so these
// must outlive it, and its visited pages and leaf depth make it good for a single call from the
// root.
class TTreeWalk {
 public:
  TTreeWalk(const std::string& name, const std::string& bytes, int32_t pages, bool duplicates,
            TBTreeReading& reading)
      : name_(name), bytes_(bytes), pages_(pages), duplicates_(duplicates), reading_(reading) {}

  // The entries below the page, or -1 when the walk could not go through it.
  int64_t Walk(int32_t number, int depth) {
    if (depth > kMaxTreeDepth) return Fault(number, "the tree is deeper than any tree can be");
    // This also ends a walk whose child links form a loop.
    if (!visited_.insert(number).second) return Fault(number, "the page is reached twice");
    TPageBlock page;
    // DecodePageBlock answers with a text saying what is wrong, or null when the page was decoded.
    if (const char* what = DecodePageBlock(std::string_view(bytes_).substr(kTreePage + static_cast<size_t>(number) * kTreePage, kTreePage),
                                           pages_, page))
      return Fault(number, what);
    // A wrong page number is recorded, but the content is still walked; the -1 from Fault is
    // ignored here.
    if (page.number != number) Fault(number, "the page says it is page " + std::to_string(page.number));
    const bool leaf = page.left_child == -1;
    if (leaf) {
      // The first leaf reached sets the depth that later leaves are compared with.
      if (leaf_depth_ < 0) leaf_depth_ = depth;
      if (leaf_depth_ != depth) Fault(number, "leaves at different depths");
    }
    // A page counts its own items and everything below: 3 items over children holding 10, 12, 11
    // and 9 entries make 45.
    int64_t total = static_cast<int64_t>(page.items.size());
    // The left child holds the keys before the first item, and an item's child those after it.
    // Entry depends on this order, as it compares a key only with the one recorded last.
    if (!leaf) total += Below(page.left_child, page.left_count, number, depth);
    for (const TNode& node : page.items) {
      Entry(number, node.key);
      if (!leaf) total += Below(node.child, node.count, number, depth);
    }
    return total;
  }

 private:
  // Returns -1 so that Walk can record a fault and give up in one statement.
  int64_t Fault(int32_t number, const std::string& what) {
    reading_.faults.push_back(name_ + " page " + std::to_string(number) + ": " + what);
    return -1;
  }

  int64_t Below(int32_t child, int32_t stored, int32_t number, int depth) {
    const int64_t counted = Walk(child, depth + 1);
    // A branch that could not be walked adds 0, and its stored count is not compared. The totals
    // above it come out lower, so one bad page can bring count faults higher up as well.
    if (counted < 0) return 0;
    if (counted != stored)
      Fault(number, "counts " + std::to_string(stored) + " entries below page " + std::to_string(child) +
                        ", which holds " + std::to_string(counted));
    return counted;
  }

  void Entry(int32_t number, const std::string& entry) {
    if (entry.size() < 4) {
      Fault(number, "an entry without its value");
      return;
    }
    // The last 4 bytes are the value: a 10-byte entry has a 6-byte key and its value at offset 6.
    TBTreeEntry item{entry.substr(0, entry.size() - 4), LoadInt32(entry.data() + entry.size() - 4)};
    if (!reading_.entries.empty() && KeyBefore(item.key, reading_.entries.back().key))
      Fault(number, "the key " + item.key + " comes before " + reading_.entries.back().key);
    else if (!duplicates_ && !reading_.entries.empty() && !KeyBefore(reading_.entries.back().key, item.key))
      Fault(number, "the key " + item.key + " comes twice");
    // An entry out of order is kept too, and the next key is compared with it.
    reading_.entries.push_back(std::move(item));
  }

  const std::string& name_;
  const std::string& bytes_;
  const int32_t pages_;
  const bool duplicates_;
  TBTreeReading& reading_;
  std::set<int32_t> visited_;
  int leaf_depth_ = -1;
};

}  // namespace

TBTreeReading ReadBTreeFile(const std::string& file_name) {
  TBTreeReading reading;
  std::string tree;
  // A file that cannot be opened gives an empty reading with no fault, and its log is not looked
  // at.
  if (!ReadTreeBytes(file_name, tree)) return reading;
  LayLogOver(TreeLogName(file_name), tree, reading);
  if (tree.size() < static_cast<size_t>(kTreePage) || tree.compare(0, 8, kBTreeMagic) != 0) {
    reading.faults.push_back(file_name + ": not a tree file");
    return reading;
  }
  reading.opened = true;
  const int32_t flags = LoadInt32(tree.data() + 8);
  const int32_t pages = LoadInt32(tree.data() + 12);
  const int32_t root = LoadInt32(tree.data() + 16);
  const int32_t entries = LoadInt32(tree.data() + 20);
  // The header page is taken off and a partial page at the end is not counted: a file of 5 and a
  // half pages holds 4.
  const int64_t pages_in_file = static_cast<int64_t>(tree.size() - kTreePage) / kTreePage;
  // With the page count held to what the file contains, any page number below it lies wholly
  // within the bytes.
  if (pages < 1 || pages > pages_in_file || root < 0 || root >= pages || entries < 0) {
    reading.faults.push_back(file_name + ": the header names pages the file does not hold");
    return reading;
  }
  // Flag 2: a tree that keeps duplicate keys side by side.
  TTreeWalk walk(file_name, tree, pages, (flags & 2) != 0, reading);
  const int64_t counted = walk.Walk(root, 0);
  // A count of -1 means the root itself failed, and that fault is already recorded.
  if (counted >= 0 && counted != entries)
    reading.faults.push_back(file_name + ": the header counts " + std::to_string(entries) +
                             " entries, the pages hold " + std::to_string(counted));
  return reading;
}

}  // namespace qel
