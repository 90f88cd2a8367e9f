// Writes a definition set's form (symbol_defs.h) with its group and definition entries
// (symbol_def_reader.h) in format version 37, building it in memory first. Short strings
// longer than 255 bytes and long strings longer than 65535 are cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

class TQELCustomSymbolDefs;
class TQELGroupDef;
class TQELSymbolDef;

class TSymbolDefWriter {
 public:
  TSymbolDefWriter(uint8_t mode, int32_t level) : mode_(mode), level_(level) {}

  void WriteSet(const TQELCustomSymbolDefs& defs, bool with_groups);
  // A group's option, short text and long text are written at every level: readers take
  // them from every set of format version 25 or more, whatever level it was written at.
  void WriteGroup(const TQELGroupDef& group);
  void WriteDefinition(const TQELSymbolDef& def, int32_t group_index);

  const std::string& Form() const { return form_; }

 private:
  void Unsigned(uint32_t value, int width);
  void Text(std::string_view text, int width);
  void Short(std::string_view text) { Text(text, 1); }
  void Long(std::string_view text) { Text(text, 2); }
  void WritePresentation(const TQELSymbolDef& def);

  uint8_t mode_;
  int32_t level_;
  std::string form_;
};

}  // namespace qel
