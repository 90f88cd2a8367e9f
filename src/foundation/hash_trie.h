// An associative container that grows without rehashing: a 256-way trie indexed by
// successive bytes of a 32-bit key hash, with short collision chains at its leaves.
// A node of level L picks its slot with bits 8L..8L+7 of the hash; a slot holds nothing,
// a child node, or a chain of at most 8 items (newest first). The ninth key of a chain
// turns that slot into a child node one level down. At level 3 every hash bit is used,
// so chains there are never split and may grow past 8 (keys with equal 32-bit hashes).
//
// Derived classes supply the hash and the key comparison. Values are held by value:
// a trie of raw pointers does not own them, a trie of std::unique_ptr does. A value
// replaced by Add or Replace is destroyed with the old slot content.
// Not thread-safe: owners lock around a shared trie.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace qel {

template <typename Key, typename Value>
class THashTrie {
 public:
  // (key, value, done): set done to stop the walk.
  using TraverseProc = std::function<void(const Key&, Value&, bool&)>;

  THashTrie() = default;
  THashTrie(const THashTrie&) = delete;
  THashTrie& operator=(const THashTrie&) = delete;
  virtual ~THashTrie() = default;

  // Inserts the key, or gives an existing key the new value.
  void Add(const Key& key, Value value);
  // Copies the value out; false when the key is absent.
  bool Find(const Key& key, Value& value) const;
  // The stored value, or nullptr when the key is absent.
  Value* FindValue(const Key& key);
  const Value* FindValue(const Key& key) const;
  // Gives an existing key a new value; false (and nothing stored) when absent.
  bool Replace(const Key& key, Value value);
  // Removes the key; an absent key is ignored.
  void Delete(const Key& key);
  // Depth first, slots 0..255, a child node before the next slot, chains newest first.
  // The procedure must not add or delete keys.
  void Traverse(const TraverseProc& proc);
  void Clear();

  std::size_t Count() const { return count_; }
  // Nodes currently allocated, the root included (0 before the first insertion).
  std::size_t NodeCount() const;

 protected:
  virtual uint32_t HashOf(const Key& key) const = 0;
  virtual bool CompareKeys(const Key& a, const Key& b) const = 0;

 private:
  static constexpr int kMaxChain = 8;
  static constexpr int kLastLevel = 3;

  struct Item {
    Key key;
    Value value;
    std::unique_ptr<Item> next;
    Item(const Key& k, Value v) : key(k), value(std::move(v)) {}
    // Unlinks the rest of the chain one by one: chains of the last level are unbounded.
    ~Item() {
      auto rest = std::move(next);
      while (rest) rest = std::move(rest->next);
    }
  };

  struct Node;
  struct Slot {
    std::unique_ptr<Node> child;
    std::unique_ptr<Item> chain;
    bool Empty() const { return !child && !chain; }
  };

  struct Node {
    int level;
    int filled = 0;  // slots that are not empty
    std::array<Slot, 256> slots;
    explicit Node(int l) : level(l) {}
  };

  static Slot& SlotFor(Node& node, uint32_t hash) {
    return node.slots[(hash >> (8 * node.level)) & 0xFF];
  }
  static const Slot& SlotFor(const Node& node, uint32_t hash) {
    return node.slots[(hash >> (8 * node.level)) & 0xFF];
  }

  // True when a new item was made, false when an existing key took the value.
  bool Insert(Node& node, const Key& key, Value& value, uint32_t hash);
  void Split(Node& node, Slot& slot);
  Item* Locate(const Key& key) const;
  bool Remove(Node& node, const Key& key, uint32_t hash);
  bool Walk(Node& node, const TraverseProc& proc);
  static std::size_t CountNodes(const Node& node);

  std::unique_ptr<Node> root_;
  std::size_t count_ = 0;
};

template <typename Key, typename Value>
void THashTrie<Key, Value>::Add(const Key& key, Value value) {
  if (!root_) root_ = std::make_unique<Node>(0);
  if (Insert(*root_, key, value, HashOf(key))) ++count_;
}

template <typename Key, typename Value>
bool THashTrie<Key, Value>::Insert(Node& node, const Key& key, Value& value, uint32_t hash) {
  Slot& slot = SlotFor(node, hash);
  if (slot.Empty()) {
    slot.chain = std::make_unique<Item>(key, std::move(value));
    ++node.filled;
    return true;
  }
  if (slot.child) return Insert(*slot.child, key, value, hash);
  int length = 0;
  for (Item* item = slot.chain.get(); item; item = item->next.get(), ++length) {
    if (CompareKeys(item->key, key)) {
      item->value = std::move(value);
      return false;
    }
  }
  if (length >= kMaxChain && node.level < kLastLevel) {
    Split(node, slot);
    return Insert(*slot.child, key, value, hash);
  }
  auto item = std::make_unique<Item>(key, std::move(value));
  item->next = std::move(slot.chain);
  slot.chain = std::move(item);
  return true;
}

// Moves every item of a full chain, front first, into a new child node.
template <typename Key, typename Value>
void THashTrie<Key, Value>::Split(Node& node, Slot& slot) {
  auto child = std::make_unique<Node>(node.level + 1);
  for (Item* item = slot.chain.get(); item; item = item->next.get()) {
    Insert(*child, item->key, item->value, HashOf(item->key));
  }
  slot.chain.reset();
  slot.child = std::move(child);
}

template <typename Key, typename Value>
typename THashTrie<Key, Value>::Item* THashTrie<Key, Value>::Locate(const Key& key) const {
  if (!root_) return nullptr;
  const uint32_t hash = HashOf(key);
  const Node* node = root_.get();
  for (;;) {
    const Slot& slot = SlotFor(*node, hash);
    if (slot.child) {
      node = slot.child.get();
      continue;
    }
    for (Item* item = slot.chain.get(); item; item = item->next.get()) {
      if (CompareKeys(item->key, key)) return item;
    }
    return nullptr;
  }
}

template <typename Key, typename Value>
bool THashTrie<Key, Value>::Find(const Key& key, Value& value) const {
  const Item* item = Locate(key);
  if (!item) return false;
  value = item->value;
  return true;
}

template <typename Key, typename Value>
Value* THashTrie<Key, Value>::FindValue(const Key& key) {
  Item* item = Locate(key);
  return item ? &item->value : nullptr;
}

template <typename Key, typename Value>
const Value* THashTrie<Key, Value>::FindValue(const Key& key) const {
  const Item* item = Locate(key);
  return item ? &item->value : nullptr;
}

template <typename Key, typename Value>
bool THashTrie<Key, Value>::Replace(const Key& key, Value value) {
  Item* item = Locate(key);
  if (!item) return false;
  item->value = std::move(value);
  return true;
}

template <typename Key, typename Value>
void THashTrie<Key, Value>::Delete(const Key& key) {
  if (root_ && Remove(*root_, key, HashOf(key))) --count_;
}

// A child node left without items is freed and its slot counts as empty again.
template <typename Key, typename Value>
bool THashTrie<Key, Value>::Remove(Node& node, const Key& key, uint32_t hash) {
  Slot& slot = SlotFor(node, hash);
  if (slot.child) {
    const bool removed = Remove(*slot.child, key, hash);
    if (slot.child->filled == 0) {
      slot.child.reset();
      --node.filled;
    }
    return removed;
  }
  for (std::unique_ptr<Item>* link = &slot.chain; *link; link = &(*link)->next) {
    if (!CompareKeys((*link)->key, key)) continue;
    std::unique_ptr<Item> gone = std::move(*link);
    *link = std::move(gone->next);
    if (slot.Empty()) --node.filled;
    return true;
  }
  return false;
}

template <typename Key, typename Value>
void THashTrie<Key, Value>::Traverse(const TraverseProc& proc) {
  if (root_) Walk(*root_, proc);
}

// Answers true once the procedure has asked to stop.
template <typename Key, typename Value>
bool THashTrie<Key, Value>::Walk(Node& node, const TraverseProc& proc) {
  for (Slot& slot : node.slots) {
    if (slot.child && Walk(*slot.child, proc)) return true;
    for (Item* item = slot.chain.get(); item; item = item->next.get()) {
      bool done = false;
      proc(item->key, item->value, done);
      if (done) return true;
    }
  }
  return false;
}

template <typename Key, typename Value>
void THashTrie<Key, Value>::Clear() {
  root_.reset();
  count_ = 0;
}

template <typename Key, typename Value>
std::size_t THashTrie<Key, Value>::NodeCount() const {
  return root_ ? CountNodes(*root_) : 0;
}

template <typename Key, typename Value>
std::size_t THashTrie<Key, Value>::CountNodes(const Node& node) {
  std::size_t n = 1;
  for (const Slot& slot : node.slots) {
    if (slot.child) n += CountNodes(*slot.child);
  }
  return n;
}

}  // namespace qel
