// The form and the check of a requested result structure (requested_structure.h).
#include "recordset/requested_structure.h"

#include "foundation/byte_stream.h"
#include "foundation/field_type_map.h"

namespace qel {

namespace {

// The writer and the reader below must agree on the groups and level settings, so both take them
// from here.
constexpr uint8_t kFullEntries = 0;
constexpr bool kWithGroups = false;
constexpr int32_t kNestedLevel = 2;

// Comparing these types and not the letters lets two formats that map to one stored type count as
// equal.
TFieldType TypeOf(const TQELSymbolDef& field) {
  return FieldTypeOfLetter(field.Format(), field.Size(), field.Decimals());
}

}  // namespace

std::string RequestedStructureForm(const TQELCustomSymbolDefs& defs) {
  TMemoryStream stream;
  defs.SaveToStream(stream, kFullEntries, kWithGroups, kNestedLevel);
  return stream.ToString();
}

std::unique_ptr<TQELSymbolDefs> ReadRequestedStructure(std::string_view form) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  TMemoryStream stream;
  stream.WriteBuffer(form.data(), static_cast<int64_t>(form.size()));
  // Writing leaves the position at the end; without this the load would find nothing to read.
  stream.SetPosition(0);
  defs->LoadFromStream(stream, true, kWithGroups, kNestedLevel);
  return defs;
}

std::string RequestedStructureMisfit(const TQELCustomSymbolDefs& own,
                                     const TQELCustomSymbolDefs& requested, bool whole) {
  std::string lacked;
  for (int32_t i = 0; i < own.GetCount(); ++i) {
    const TQELSymbolDef& field = own.GetItem(i);
    const int32_t index = requested.IndexOf(field.Name());
    if (index < 0) {
      // Only the first missing field is remembered and the loop goes on, because a wrong type or
      // size further on is reported in preference, whatever `whole` says.
      if (lacked.empty()) lacked = "it has no field " + field.Name();
      continue;
    }
    const TQELSymbolDef& asked = requested.GetItem(index);
    // An autoincrement key is a whole number like any other: only the stored type counts.
    if (TypeOf(asked) != TypeOf(field))
      return "its field " + field.Name() + " is of type " + std::string(1, asked.Format()) +
             ", not " + std::string(1, field.Format());
    // Only strings are compared by size: a request for 30 fails a field of 40, while one for 50
    // fits.
    if (TypeOf(field) == TFieldType::kString && asked.Size() < field.Size())
      return "its field " + field.Name() + " holds " + std::to_string(asked.Size()) + ", not " +
             std::to_string(field.Size());
  }
  if (lacked.empty() || whole) return lacked;
  // Reached only for a script with some field missing: one shared name is enough to fit, and with
  // none the first missing field is reported.
  for (int32_t i = 0; i < own.GetCount(); ++i)
    if (requested.IndexOf(own.GetItem(i).Name()) >= 0) return {};
  return lacked;
}

}  // namespace qel
