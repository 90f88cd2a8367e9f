/*
 * Reads a body in one forward pass: groups first, then all fields, then all parameters, each added
 * to the set it belongs to. Stream errors and known damage texts are turned into the
 * corrupt-library error on the way out. Entries added before a failure stay in the two sets.
 */
#include "contract/intf_body.h"

#include <vector>

#include "platform/debug_output.h"
#include "recordset/group_def.h"
#include "contract/library_errors.h"
#include "recordset/symbol_def_reader.h"
#include "recordset/symbol_defs.h"

namespace qel {

namespace {

constexpr int kFirstGroupedVersion = 9;

// The reader of definitions reports damage with its own texts; in a library file they
// all mean a corrupt file.
bool IsDefinitionDamage(const Exception& error) {
  // The class name must match exactly, so a derived exception with the same text is not taken for
  // damage.
  return error.ClassName() == "Exception" &&
         (error.Message() == "Invalid symboldef stream" ||
          error.Message() == "Bad string size.The qel file can be corrupt");
}

void ReadEntries(TSymbolDefReader& reader, int format_version, const TQELIntfBodyCounts& counts,
                 const std::string& library_name, TQELCustomSymbolDefs& fields,
                 TQELCustomSymbolDefs& params) {
  // Grown one read at a time: a damaged count fails at the end of the data instead of
  // asking for room first.
  std::vector<TQELGroupDef> groups;
  const int32_t group_count = format_version >= kFirstGroupedVersion ? counts.groups : 0;
  for (int32_t g = 0; g < group_count; ++g) {
    TQELGroupDef& group = groups.emplace_back();
    reader.ReadGroup(group);
    // Each group is kept twice: in its set, marked as owned, and in the local list, because
    // indexes count groups of both kinds together. With kinds 0, 1, 0, index 2 means the second
    // group of the fields.
    TQELGroupDef& own = (group.Kind() == 0 ? fields : params).NewGroup(group.Kind());
    own = group;
    own.SetOwned(true);
  }
  const int32_t total = counts.fields + counts.params;
  for (int32_t i = 0; i < total; ++i) {
    // With 3 fields and 2 parameters, entries 0 to 2 are fields and 3 to 4 are parameters.
    const bool field = i < counts.fields;
    TQELCustomSymbolDefs& set = field ? fields : params;
    TQELSymbolDef def(nullptr, set.GetKind());
    const int32_t group = reader.ReadDefinition(def, library_name);
    // A negative index means no group and passes silently.
    if (group >= 0 && static_cast<std::size_t>(group) < groups.size()) {
      def.SetGroupName(groups[static_cast<std::size_t>(group)].Name());
    } else if (group >= 0) {
      platform::OutputDebugText("IIIGGGGGG!!!");
    }
    set.AddSymbol(def.Name()).AssignAndReindex(def, false);
  }
}

}  // namespace

void ReadIntfBody(TStream& body, int format_version, const TQELIntfBodyCounts& counts,
                  const std::string& library_name, TQELCustomSymbolDefs& fields,
                  TQELCustomSymbolDefs& params) {
  TSymbolDefLayout layout;
  layout.format_version = static_cast<uint16_t>(format_version);
  layout.mode = 0;
  layout.level = 2;
  layout.library_file = true;
  try {
    TSymbolDefReader reader(body, layout);
    ReadEntries(reader, format_version, counts, library_name, fields, params);
  } catch (const EStreamError&) {
    RaiseCorruptLibrary();
  } catch (const Exception& error) {
    if (IsDefinitionDamage(error)) RaiseCorruptLibrary();
    // Other exceptions keep their own type and text.
    throw;
  }
}

}  // namespace qel
