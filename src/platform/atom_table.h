// Atoms: small numbers that stand for names. The system keeps every atom in a table of
// its own process, the "global" calls included, so a long-running server never fills a
// machine-wide table and other processes never see its names. Numbers follow the
// Windows rules: "#n" names integer atoms 1..0xBFFF, string atoms are 0xC000..0xFFFF,
// names compare without case and are reference-counted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::platform {

using ATOM = uint16_t;

class TAtomTable {
 public:
  // 0 when the name is empty, longer than 255 characters, or the table is full.
  ATOM Add(std::string_view name);
  // 0 when absent.
  ATOM Find(std::string_view name) const;
  // Drops one reference; answers 0 on success and the atom itself when it is unknown.
  ATOM Delete(ATOM atom);
  // Empty when unknown; integer atoms read back as "#n".
  std::string Name(ATOM atom) const;

 private:
  struct Entry {
    std::string name;  // as first added; empty for a free slot
    int32_t references = 0;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;                   // index = atom - 0xC000
  std::vector<std::size_t> free_slots_;          // freed entries, taken again first
  std::unordered_map<std::string, ATOM> index_;  // upper-cased name -> atom
};

// The process's table, behind the calls the rest of the system makes.
ATOM AddAtom(std::string_view name);
ATOM FindAtom(std::string_view name);
ATOM DeleteAtom(ATOM atom);
std::string GetAtomName(ATOM atom);
ATOM GlobalAddAtom(std::string_view name);
ATOM GlobalFindAtom(std::string_view name);
ATOM GlobalDeleteAtom(ATOM atom);
std::string GlobalGetAtomName(ATOM atom);

}  // namespace qel::platform
