/*
 * Encodes a definition set into form_ in the current format version, as the counterpart of
 * TSymbolDefReader. WriteSet puts out the header, the groups if asked for, and then the
 * definitions, and calls itself for nested sets. Field order and widths must match the reader's
 * step for step, since nothing in the form marks where a field begins.
 */
#include "recordset/symbol_def_writer.h"

#include <algorithm>

#include "recordset/group_def.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {

namespace {

// Compares addresses, not names; the result is the position at which WriteSet writes that group.
int32_t GroupIndex(const TQELCustomSymbolDefs& defs, const TQELGroupDef* group) {
  if (!group) return -1;
  for (int32_t i = 0; i < defs.GetGroupCount(); ++i) {
    if (&defs.GetGroup(i) == group) return i;
  }
  return -1;
}

}  // namespace

// Lowest byte first, as the reader expects: 37 in two bytes is 25 00 in hex.
void TSymbolDefWriter::Unsigned(uint32_t value, int width) {
  for (int i = 0; i < width; ++i) form_.push_back(static_cast<char>(value >> (8 * i)));
}

void TSymbolDefWriter::Text(std::string_view text, int width) {
  // A text too long for its prefix is cut, so that length and content agree: a short text of 300
  // bytes keeps its first 255.
  const std::size_t limit = width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0x7FFFFFFF;
  const std::string_view kept = text.substr(0, std::min(text.size(), limit));
  Unsigned(static_cast<uint32_t>(kept.size()), width);
  form_.append(kept);
}

void TSymbolDefWriter::WriteSet(const TQELCustomSymbolDefs& defs, bool with_groups) {
  Unsigned(mode_, 1);
  Text(defs.GetLibraryName(), 4);
  Text(defs.GetFullName(), 4);
  Unsigned(defs.GetVersion(), 2);
  Unsigned(TQELCustomSymbolDefs::kFormatVersion, 2);
  Unsigned(defs.GetKind(), 1);
  if (with_groups) {
    Unsigned(static_cast<uint32_t>(defs.GetGroupCount()), 4);
    for (int32_t i = 0; i < defs.GetGroupCount(); ++i) WriteGroup(defs.GetGroup(i));
  }
  Unsigned(static_cast<uint32_t>(defs.GetCount()), 4);
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TQELSymbolDef& def = defs.GetItem(i);
    // Without a group list in the form an index would point at nothing, so -1 is written.
    WriteDefinition(def, with_groups ? GroupIndex(defs, def.Group()) : -1);
  }
}

void TSymbolDefWriter::WriteGroup(const TQELGroupDef& group) {
  Short(group.Name());
  Unsigned(group.Order(), 2);
  Unsigned(group.Style(), 1);
  Unsigned(group.Kind(), 1);
  Unsigned(group.Option(), 1);
  Short(group.ShortText());
  Long(group.LongText());
}

void TSymbolDefWriter::WriteDefinition(const TQELSymbolDef& def, int32_t group_index) {
  const bool full = mode_ == 0;
  Short(def.Name());
  Unsigned(static_cast<unsigned char>(def.Format()), 1);
  Unsigned(def.Size(), 2);
  Unsigned(def.Flags(), 2);
  Unsigned(def.Decimals(), 1);
  if (full) {
    Short(def.Mask());
    // -1 is stored as FFFF, which the reader turns back into -1.
    Unsigned(static_cast<uint16_t>(group_index), 2);
    Long(def.LookupStruct());
    Short(def.LookupKey());
    Short(def.LookupDisplay());
    Short(def.LookupDisplay2());
    Short(def.GetStoredCaption());
  }
  Short(def.RecordTypeName());
  if (full) WritePresentation(def);
  Long(def.CalcExpression());
  Unsigned(def.ProjectionType(), 1);
  if (level_ > 1) {
    // Definitions that belong to a named record type are left out, since GetRecordDefs can take
    // them again by that name.
    const bool nested = def.RecordDefs() && def.RecordTypeName().empty();
    Unsigned(nested ? 1 : 0, 1);
    // Nested sets are written at level 2, which writes them as any level above 1 does.
    if (nested) WriteSet(*def.RecordDefs(), false);
  }
  // The same flags were written above, so the reader decides alike whether this text follows.
  if (def.Flags() & kSymbolHasExtensionOrigin) Long(def.ExtensionOrigin());
  Long(def.SourceExpression());
}

// Called for mode 0 only; a field added or moved here needs the same step in ReadPresentation.
void TSymbolDefWriter::WritePresentation(const TQELSymbolDef& def) {
  Unsigned(def.Order(), 2);
  Short(def.Default());
  Long(def.Constraint());
  Unsigned(def.Style(), 1);
  Long(def.VisibilityRule());
  Long(def.EnablingRule());
  Long(def.ExtraText());
  Long(def.Hint());
  Unsigned(def.CrossTab(), 1);
}

}  // namespace qel
