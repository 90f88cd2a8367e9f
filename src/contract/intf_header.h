// The header of one interface in a library file: names, counts, contract type, version,
// options and the server-side command text. Which items are stored depends on the
// library's format version F:
//   F <= 2        one byte (skipped), then the full name "object.method" (short)
//   always        object (short), method (short), command text (long),
//                 description (short), field, parameter and group counts (2 bytes each;
//                 before F = 9 the group count is ignored)
//   F > 2         contract type (1)            F > 5         version (2)
//   F >= 7        first option byte (1)        F > 9         second option byte (1)
//   11..16        deletion mark (1)            F >= 20       header text (medium)
//   F > 20        runs-locally byte (1)        F >= 30       result structure name (medium)
#pragma once

#include <cstdint>
#include <string>

#include "contract/library_stream.h"

namespace qel {

struct TQELIntfHeader {
  std::string object_name;
  std::string method_name;
  std::string command_text;
  std::string description;
  uint16_t field_count = 0;
  uint16_t param_count = 0;
  uint16_t group_count = 0;
  uint8_t contract_type = 0;
  uint16_t version = 0;
  uint8_t option1 = 1;
  uint8_t option2 = 0;
  bool deleted = false;
  std::string header_text;
  uint8_t runs_locally = 0;
  std::string result_structure_name;

  std::string FullName() const { return object_name + "." + method_name; }

  // Reads a header in the stream's format version. Without command texts the text is
  // skipped and stays empty. A stored full name that is not object + "." + method
  // (compared without case) raises the library assertion.
  static TQELIntfHeader Read(TQELLibraryStream& in, bool with_command_text);
  // Writes the items the stream's format version stores.
  void Write(TQELLibraryStream& out) const;
};

}  // namespace qel
