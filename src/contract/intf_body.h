// Reads the body of one interface in a library file: from format version 9 the groups
// (as many as the header counts), then the field definitions and the parameter
// definitions, all in the entry layouts of symbol_def_reader.h read with the library's
// format version, mode 0 (full) and level 2. A definition's group index refers to the
// groups of the body in file order; groups of kind 0 go to the fields, the others to the
// parameters.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/byte_stream.h"

namespace qel {

class TQELCustomSymbolDefs;

struct TQELIntfBodyCounts {
  uint16_t groups = 0;
  uint16_t fields = 0;
  uint16_t params = 0;
};

// Appends what the body holds to the two sets. A group index beyond the groups leaves the
// definition without group and writes "IIIGGGGGG!!!" to the debugger output. Damage
// raises the corrupt-library error. Record type names with one dot get the library name.
void ReadIntfBody(TStream& body, int format_version, const TQELIntfBodyCounts& counts,
                  const std::string& library_name, TQELCustomSymbolDefs& fields,
                  TQELCustomSymbolDefs& params);

}  // namespace qel
