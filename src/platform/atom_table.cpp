/*
 * Gives names 16-bit atoms and turns atoms back into names, with one process-wide table behind the
 * free functions. A name of the form "#n" with n in range is answered by arithmetic alone, without
 * the lock. Other names live in entries_, where the slot position gives the atom, while index_
 * leads from the upper-cased name to the same atom; one mutex guards both and the list of free
 * slots. Calls to Add and Delete must balance, because a slot whose count reaches zero is reused
 * and its old number can then stand for another name.
 */
#include "platform/atom_table.h"

#include <charconv>

namespace qel::platform {

namespace {

constexpr ATOM kFirstStringAtom = 0xC000;
// 16384 slots: the last atom is 0xC000 + 16383 = 0xFFFF, so the sum in Add fits an ATOM.
constexpr std::size_t kMaxStringAtoms = 0x10000 - kFirstStringAtom;
constexpr std::size_t kMaxNameLength = 255;

std::string UpperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// "#123" -> 123; 0 when the name is no integer atom; -1 when it is one out of range.
int32_t IntegerAtom(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return 0;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), value);
  // Text after the digits makes it an ordinary name: "#12x" becomes a string atom.
  if (error != std::errc() || end != name.data() + name.size()) return 0;
  return value >= 1 && value < kFirstStringAtom ? static_cast<int32_t>(value) : -1;
}

TAtomTable& ProcessTable() {
  static TAtomTable table;
  return table;
}

}  // namespace

ATOM TAtomTable::Add(std::string_view name) {
  if (const int32_t integer = IntegerAtom(name); integer != 0) {
    return integer > 0 ? static_cast<ATOM>(integer) : 0;
  }
  if (name.empty() || name.size() > kMaxNameLength) return 0;
  const std::string key = UpperAscii(name);
  std::lock_guard lock(mutex_);
  // A known name keeps its first spelling and only gains a reference.
  if (auto it = index_.find(key); it != index_.end()) {
    ++entries_[it->second - kFirstStringAtom].references;
    return it->second;
  }
  std::size_t slot = entries_.size();
  // Freed slots go first, so names still fit when the vector has reached its limit but holds free
  // slots.
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else if (slot == kMaxStringAtoms) {
    return 0;
  } else {
    entries_.emplace_back();
  }
  entries_[slot] = Entry{std::string(name), 1};
  const ATOM atom = static_cast<ATOM>(kFirstStringAtom + slot);
  index_.emplace(key, atom);
  return atom;
}

ATOM TAtomTable::Find(std::string_view name) const {
  if (const int32_t integer = IntegerAtom(name); integer != 0) {
    return integer > 0 ? static_cast<ATOM>(integer) : 0;
  }
  std::lock_guard lock(mutex_);
  const auto it = index_.find(UpperAscii(name));
  return it == index_.end() ? 0 : it->second;
}

ATOM TAtomTable::Delete(ATOM atom) {
  if (atom == 0) return atom;
  // Integer atoms have no entry and no count, so deleting one succeeds without effect.
  if (atom < kFirstStringAtom) return 0;
  std::lock_guard lock(mutex_);
  const std::size_t slot = atom - kFirstStringAtom;
  if (slot >= entries_.size() || entries_[slot].references == 0) return atom;
  Entry& entry = entries_[slot];
  if (--entry.references == 0) {
    // The index key is rebuilt from the name, so this must come before the name is cleared.
    index_.erase(UpperAscii(entry.name));
    entry.name.clear();
    free_slots_.push_back(slot);
  }
  return 0;
}

std::string TAtomTable::Name(ATOM atom) const {
  if (atom == 0) return {};
  if (atom < kFirstStringAtom) return std::string("#").append(std::to_string(atom));
  std::lock_guard lock(mutex_);
  const std::size_t slot = atom - kFirstStringAtom;
  return slot < entries_.size() ? entries_[slot].name : std::string();
}

ATOM AddAtom(std::string_view name) {
  return ProcessTable().Add(name);
}
ATOM FindAtom(std::string_view name) {
  return ProcessTable().Find(name);
}
ATOM DeleteAtom(ATOM atom) {
  return ProcessTable().Delete(atom);
}
std::string GetAtomName(ATOM atom) {
  return ProcessTable().Name(atom);
}
ATOM GlobalAddAtom(std::string_view name) {
  return AddAtom(name);
}
ATOM GlobalFindAtom(std::string_view name) {
  return FindAtom(name);
}
ATOM GlobalDeleteAtom(ATOM atom) {
  return DeleteAtom(atom);
}
std::string GlobalGetAtomName(ATOM atom) {
  return GetAtomName(atom);
}

}  // namespace qel::platform
