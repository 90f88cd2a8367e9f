// The row filters that keep a user to his rows: each names a column, a condition in which
// "#" stands for the table, and optionally the tables it is limited to. The script engine
// fills a list from the client's tags and the request's server filters; the SQL translator
// adds the conditions to the statements; the HTTP gateway keeps one per session in the
// binary form.
//
// Binary form, little-endian; a text is a 16-bit length and its bytes:
//   [version: 1 byte, 1..3]  count: uint16  then per item: name, value,
//   scope (version 2 and 3), server flag: 1 byte (version 3)
// The oldest streams have no version byte and begin with the count. The writer always
// writes version 3.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_stream.h"

namespace qel {

struct TFilterItem {
  std::string name;            // upper case; a server filter's stays empty until activated
  std::string alternate_name;  // upper case; the name a server filter was added with
  std::string value;  // condition ("#" = the table) or, for a server filter, operator and constant
  std::string scope;  // empty, or "{TABLE}" pieces
  uint8_t server = 0;
  uint8_t aggregate = 0;
};

class TFilters {
 public:
  TFilters();

  void Add(std::string_view name, std::string_view value, bool server, std::string_view scope);
  void Clear();
  int32_t Count() const { return count_; }
  TFilterItem GetItem(int32_t index) const;
  const TFilterItem& Item(int32_t index) const;

  std::string ConditionFor(int32_t index, std::string_view prefix) const;
  bool AppliesToTable(int32_t index, std::string_view table) const;

  void ClearActivations();
  // Activates the first server filter added under the expression (it keeps that name) or
  // under the alias (it takes the expression as its name). Without an alias, the part of
  // the expression after its first "." stands for it. False when none matched.
  bool ActivateServerFilter(std::string_view expression, std::string_view alias, bool aggregate);

  // Reads the text form ("FILTER:" lines) or the binary form from the stream's position to
  // its end, adding to the entries present.
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;

 private:
  void Grow();
  void LoadText(std::string_view text);
  void LoadBinary(std::string_view bytes);

  std::vector<TFilterItem> items_;  // size() is the room
  int32_t count_ = 0;
};

}  // namespace qel
