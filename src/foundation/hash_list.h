// The string-keyed hash list that registries, scanners and indexes of every subsystem
// use: a prime number of chained buckets, a choice of case sensitivity, a policy for
// duplicate keys and optional ownership of the values. Items are visited bucket by
// bucket, buckets in the order in which they got their current first item, so with few
// collisions the visiting order is the order of addition. Not thread-safe: owners that
// share a list hold their own lock around every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// What happens to a value that leaves the list.
enum class THashOwnership : uint8_t {
  kNone = 0,
  kFreeMemory = 1,  // the value is a block from std::malloc and goes back with std::free
  kFreeObject = 2,  // the value is an object added by AddObject and is destroyed
};

// What Add does with a key that is already present.
enum class THashDuplicates : uint8_t {
  kRaise = 0,    // Exception "Duplicated item: " + key; the list is unchanged
  kKeep = 1,     // the old value stays
  kReplace = 2,  // the new value takes its place
};

class THashList {
 public:
  using DestroyProc = void (*)(void*);
  using DeleteEvent = std::function<void(THashList& sender, void* value)>;
  using ForEachProc =
      std::function<void(THashList& sender, const std::string& key, bool& continue_, void* value)>;
  using ForEachDataProc = std::function<void(THashList& sender, const std::string& key,
                                             bool& continue_, void* data, void* value)>;

  // Buckets for the larger of size and 50 keys; case-sensitive, duplicates raise,
  // values not owned.
  explicit THashList(int32_t size = 50);
  virtual ~THashList();
  THashList(const THashList&) = delete;
  THashList& operator=(const THashList&) = delete;

  void Add(std::string_view key, void* value);
  void AddKey(std::string_view key) { Add(key, nullptr); }
  // A list that owns objects (kFreeObject) destroys them as T when they leave it; in
  // other lists the caller keeps the object.
  template <typename T>
  void AddObject(std::string_view key, T* object) {
    AddItem(key, object, &DestroyAs<T>);
  }
  // Hands the object to a list that owns objects (any other list raises); it is
  // destroyed at once when the list keeps an old value in its place.
  template <typename T>
  void AddObject(std::string_view key, std::unique_ptr<T> object) {
    RequireObjectOwnership();
    if (AddItem(key, object.get(), &DestroyAs<T>)) object.release();
  }

  bool Find(std::string_view key, void*& value) const;
  template <typename T>
  bool FindObject(std::string_view key, T*& object) const {
    void* value = nullptr;
    const bool found = Find(key, value);
    object = found ? static_cast<T*>(value) : nullptr;
    return found;
  }
  bool Contains(std::string_view key) const;
  bool Remove(std::string_view key);
  void Clear();
  // Grows the bucket array for n keys; a list that grows is emptied first. Never shrinks.
  void SetCapacity(int32_t n);

  void ForEach(const ForEachProc& proc);
  void ForEachWithData(void* data, const ForEachDataProc& proc);

  // Comma text: every item becomes a key with no value.
  virtual void LoadFromText(std::string_view text);

  int32_t Count() const { return count_; }
  int32_t BucketCount() const { return bucket_count_; }
  bool CaseInsensitive() const { return case_insensitive_; }
  void SetCaseInsensitive(bool value) { case_insensitive_ = value; }
  THashOwnership Ownership() const { return ownership_; }
  void SetOwnership(THashOwnership value) { ownership_ = value; }
  THashDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(THashDuplicates value) { duplicates_ = value; }
  void SetOnDelete(DeleteEvent event) { on_delete_ = std::move(event); }

  // The bucket a key falls in; exposed so that callers can reason about collisions.
  int32_t BucketOf(std::string_view key) const;
  // Smallest prime not below round(n * 1.2).
  static int32_t BucketCountFor(int32_t n);

 protected:
  // Adds or applies the duplicate policy; true when the value was stored.
  bool AddItem(std::string_view key, void* value, DestroyProc destroy);
  void RequireObjectOwnership() const;

 private:
  struct Item {
    std::string key;
    void* value;
    DestroyProc destroy;
  };
  // items[0] is the bucket's root; a bucket is in use while it has items.
  struct Bucket {
    std::vector<Item> items;
    int32_t next = -1;
    int32_t prev = -1;
  };

  template <typename T>
  static void DestroyAs(void* p) {
    delete static_cast<T*>(p);
  }

  bool KeysEqual(std::string_view a, std::string_view b) const;
  const Item* FindItem(std::string_view key) const;
  void Release(const Item& item);
  void Link(int32_t bucket);
  void Unlink(int32_t bucket);
  void ResetBuckets(int32_t bucket_count);
  std::vector<Bucket> DetachBuckets();

  // Allocated by the first addition: lists made per request that stay empty, or hold a
  // few keys only after some requests, cost no bucket array until then.
  std::vector<Bucket> buckets_;
  int32_t bucket_count_ = 0;
  DeleteEvent on_delete_;
  bool case_insensitive_ = false;
  THashOwnership ownership_ = THashOwnership::kNone;
  THashDuplicates duplicates_ = THashDuplicates::kRaise;
  int32_t count_ = 0;
  int32_t first_ = -1;
  int32_t last_ = -1;
};

}  // namespace qel
