/*
 * Stores string keys with untyped values in an array of buckets, where the used buckets form a
 * doubly linked list by index from first_ to last_. AddItem picks the bucket through BucketOf,
 * applies the duplicate policy and links a bucket on its first item; Remove unlinks it with its
 * last. Clearing, growing and destruction follow these links instead of scanning the array. They
 * first bring the list to an empty state and then pass the old items to Release, so delete events
 * see a consistent list.
 */
#include "foundation/hash_list.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/delimited_text.h"
#include "foundation/exception.h"
#include "foundation/hash_of_string.h"

namespace qel {
namespace {

// Folds just a to z, so 'a' (97) becomes 65 while bytes above 127 stay as they are. The hash and
// KeysEqual both use it, which puts keys that compare equal in the same bucket.
unsigned char FoldAscii(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

// Shift-add-xor over the ASCII-folded bytes, with no final mixing.
uint32_t CaseInsensitiveHash(std::string_view key) {
  uint32_t h = 0;
  for (const char c : key) {
    h += FoldAscii(static_cast<unsigned char>(c));
    h += h << 10;
    h ^= h >> 6;
  }
  return h;
}

bool IsPrime(int64_t n) {
  if (n < 2) return false;
  if (n < 4) return true;
  if (n % 2 == 0 || n % 3 == 0) return false;
  // Primes above 3 lie next to a multiple of 6, so testing k and k + 2 for k = 5, 11, 17 and so on
  // is enough. The 64-bit type keeps k * k from overflowing near the int32 limit.
  for (int64_t k = 5; k * k <= n; k += 6) {
    if (n % k == 0 || n % (k + 2) == 0) return false;
  }
  return true;
}

}  // namespace

THashList::THashList(int32_t size) {
  // Sets the bucket count without allocating: the default 50 gives 60, raised to the prime 61.
  ResetBuckets(BucketCountFor(std::max(size, 50)));
}

THashList::~THashList() {
  // What Clear does, without the fresh bucket array Clear leaves behind for further use:
  // lists made and dropped at every request would allocate and zero it only to free it.
  const int32_t first = first_;
  // DetachBuckets resets first_, hence the copy taken before it.
  const std::vector<Bucket> old = DetachBuckets();
  for (int32_t b = first; b >= 0; b = old[b].next) {
    const std::vector<Item>& items = old[b].items;
    if (items.size() == 1 && items[0].value == nullptr) continue;
    for (const Item& item : items) Release(item);
  }
}

int32_t THashList::BucketCountFor(int32_t n) {
  constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();  // itself a prime
  // For n = 100 the search starts at 120 and stops at 127. The cap is itself prime, so the search
  // cannot run past the int32 range.
  int64_t candidate = std::min<int64_t>(std::llround(static_cast<double>(n) * 1.2), kLargest);
  while (!IsPrime(candidate)) ++candidate;
  return static_cast<int32_t>(candidate);
}

int32_t THashList::BucketOf(std::string_view key) const {
  if (bucket_count_ <= 0) return -1;
  // The case mode selects the hash, and stored items are not moved when it changes, so set it
  // while the list is empty.
  const uint32_t h = case_insensitive_ ? CaseInsensitiveHash(key) : HashOfString(key);
  const int32_t remainder = static_cast<int32_t>(h) % BucketCount();
  // The sign is dropped after the division, which keeps the result below the bucket count and
  // avoids negating the smallest int32. A hash of 0xFFFFFFFF is -1, and with 61 buckets it falls
  // in bucket 1.
  return remainder < 0 ? -remainder : remainder;
}

bool THashList::KeysEqual(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  if (!case_insensitive_) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(static_cast<unsigned char>(a[i])) !=
        FoldAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const THashList::Item* THashList::FindItem(std::string_view key) const {
  // Until the first addition there is a bucket count but no array to index.
  if (buckets_.empty()) return nullptr;
  const int32_t b = BucketOf(key);
  if (b < 0) return nullptr;
  for (const Item& item : buckets_[b].items) {
    if (KeysEqual(item.key, key)) return &item;
  }
  return nullptr;
}

void THashList::RequireObjectOwnership() const {
  if (ownership_ != THashOwnership::kFreeObject) {
    throw Exception("THashList.AddObject: an owned object needs a list that owns its objects");
  }
}

bool THashList::AddItem(std::string_view key, void* value, DestroyProc destroy) {
  if (buckets_.empty()) buckets_.resize(static_cast<std::size_t>(bucket_count_));
  const int32_t b = BucketOf(key);
  Bucket& bucket = buckets_[b];
  for (Item& item : bucket.items) {
    if (!KeysEqual(item.key, key)) continue;
    switch (duplicates_) {
      case THashDuplicates::kKeep:
        // False tells the owning AddObject that its pointer was not taken, so its unique_ptr
        // destroys the object.
        return false;
      case THashDuplicates::kReplace:
        item.value = value;
        item.destroy = destroy;
        return true;
      // Leaves just the switch and goes on to the throw below it.
      case THashDuplicates::kRaise:
        break;
    }
    throw Exception("Duplicated item: " + std::string(key));
  }
  bucket.items.push_back(Item{std::string(key), value, destroy});
  // Linked on the first item alone; later items join a bucket that already has its place in the
  // visiting order.
  if (bucket.items.size() == 1) Link(b);
  ++count_;
  return true;
}

void THashList::Add(std::string_view key, void* value) {
  AddItem(key, value, nullptr);
}

bool THashList::Find(std::string_view key, void*& value) const {
  const Item* item = FindItem(key);
  // A key stored without a value also yields nullptr, so the returned flag is what tells it from
  // an absent key.
  value = item ? item->value : nullptr;
  return item != nullptr;
}

bool THashList::Contains(std::string_view key) const {
  return FindItem(key) != nullptr;
}

bool THashList::Remove(std::string_view key) {
  if (buckets_.empty()) return false;
  const int32_t b = BucketOf(key);
  if (b < 0) return false;
  std::vector<Item>& items = buckets_[b].items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!KeysEqual(items[i].key, key)) continue;
    // Take the item out first: the event and the release may look at the list.
    const Item item = std::move(items[i]);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    if (items.empty()) Unlink(b);
    --count_;
    Release(item);
    return true;
  }
  return false;
}

void THashList::Release(const Item& item) {
  // Runs before the value is freed, so the handler can still read it, and also runs for a null
  // value.
  if (on_delete_) on_delete_(*this, item.value);
  if (item.value == nullptr) return;
  switch (ownership_) {
    case THashOwnership::kNone:
      break;
    case THashOwnership::kFreeMemory:
      std::free(item.value);
      break;
    case THashOwnership::kFreeObject:
      // Items stored through Add have no destroy function, so their values are left alone even in
      // a list that owns objects.
      if (item.destroy) item.destroy(item.value);
      break;
  }
}

// The bucket array stays for further use, emptied in place. Lists that are cleared at every
// request (a query's names) would otherwise allocate and zero a new array each time and
// give the old one back to the system. Only the buckets in use are visited: an unused
// bucket is empty and unlinked already.
void THashList::Clear() {
  if (count_ == 0 && first_ < 0) return;
  std::vector<Item> taken;
  for (int32_t b = first_; b >= 0;) {
    Bucket& bucket = buckets_[b];
    // Read before the links are reset below.
    const int32_t next = bucket.next;
    std::vector<Item>& items = bucket.items;
    if (items.size() != 1 || items[0].value != nullptr)
      for (Item& item : items) taken.push_back(std::move(item));
    items.clear();
    bucket.next = bucket.prev = -1;
    b = next;
  }
  count_ = 0;
  first_ = last_ = -1;
  // Released after the list is empty and its links are reset, so a handler may look at it or add
  // to it.
  for (const Item& item : taken) Release(item);
}

void THashList::SetCapacity(int32_t n) {
  // Compares buckets with n directly: with 61 buckets a request for 61 changes nothing, while 62
  // gives 74, raised to the prime 79.
  if (BucketCount() >= n) return;
  const int32_t first = first_;
  std::vector<Bucket> old = DetachBuckets();
  ResetBuckets(BucketCountFor(n));
  for (int32_t b = first; b >= 0; b = old[b].next) {
    for (const Item& item : old[b].items) Release(item);
  }
}

void THashList::ForEach(const ForEachProc& proc) {
  ForEachWithData(nullptr, [&proc](THashList& sender, const std::string& key, bool& continue_,
                                   void*, void* value) { proc(sender, key, continue_, value); });
}

void THashList::ForEachWithData(void* data, const ForEachDataProc& proc) {
  bool continue_ = true;
  for (int32_t b = first_; b >= 0 && b < BucketCount() && continue_;) {
    // Fetched before the callbacks, since removing the bucket's last item would unlink it and
    // reset its next to -1.
    const int32_t next = buckets_[b].next;
    for (std::size_t i = 0; i < buckets_[b].items.size() && continue_; ++i) {
      const Item& item = buckets_[b].items[i];
      proc(*this, item.key, continue_, data, item.value);
    }
    b = next;
  }
}

void THashList::LoadFromText(std::string_view text) {
  const std::vector<std::string> keys = SplitCommaText(text);
  // Keys already in the list survive the load unless this call has to grow the array, which drops
  // them.
  SetCapacity(static_cast<int32_t>(keys.size()));
  // Repeated keys follow the duplicate policy; when that raises, the keys added before the repeat
  // stay.
  for (const std::string& key : keys) AddKey(key);
}

// Appends at the tail. Using bucket 7 and then bucket 3 gives first_ = 7, last_ = 3, and 7 and 3
// pointing at each other.
void THashList::Link(int32_t bucket) {
  buckets_[bucket].prev = last_;
  buckets_[bucket].next = -1;
  if (last_ >= 0) {
    buckets_[last_].next = bucket;
  } else {
    first_ = bucket;
  }
  last_ = bucket;
}

// A missing neighbour means the bucket was an end of the list, so first_ or last_ moves instead.
void THashList::Unlink(int32_t bucket) {
  Bucket& self = buckets_[bucket];
  if (self.prev >= 0) {
    buckets_[self.prev].next = self.next;
  } else {
    first_ = self.next;
  }
  if (self.next >= 0) {
    buckets_[self.next].prev = self.prev;
  } else {
    last_ = self.prev;
  }
  self.prev = self.next = -1;
}

void THashList::ResetBuckets(int32_t bucket_count) {
  buckets_.clear();
  bucket_count_ = bucket_count;
  count_ = 0;
  first_ = last_ = -1;
}

// Keeps bucket_count_, so the next addition allocates an array of the same size. Callers save
// first_ beforehand to be able to walk the returned buckets.
std::vector<THashList::Bucket> THashList::DetachBuckets() {
  std::vector<Bucket> old;
  old.swap(buckets_);
  count_ = 0;
  first_ = last_ = -1;
  return old;
}

}  // namespace qel
