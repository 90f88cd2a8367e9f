/*
 * Reads and writes an interface header as a plain sequence of values whose presence depends on the
 * stream's format version. No value carries a tag, so Read and Write must keep the same order and
 * the same version conditions; one mismatch shifts everything after it.
 */
#include "contract/intf_header.h"

#include "foundation/ansi_case.h"
#include "contract/library_errors.h"

namespace qel {

TQELIntfHeader TQELIntfHeader::Read(TQELLibraryStream& in, bool with_command_text) {
  const int f = in.FormatVersion();
  TQELIntfHeader h;
  std::string full_name;
  // The full name comes before the parts it is made of, so it is held until the end and compared
  // there without regard to case.
  if (f <= 2) {
    in.ReadByte();
    full_name = in.ReadShortString();
  }
  h.object_name = in.ReadShortString();
  h.method_name = in.ReadShortString();
  if (with_command_text) {
    h.command_text = in.ReadLongString();
  } else {
    // The text is in the stream either way and has to be passed over to reach the description.
    in.SkipLongString();
  }
  h.description = in.ReadShortString();
  h.field_count = in.ReadWord();
  h.param_count = in.ReadWord();
  // The word is present in every version, so it is always read, but below 9 its value is dropped.
  const uint16_t groups = in.ReadWord();
  h.group_count = f >= 9 ? groups : 0;
  if (f > 2) h.contract_type = in.ReadByte();
  if (f > 5) h.version = in.ReadWord();
  if (f >= 7) h.option1 = in.ReadByte();
  if (f > 9) h.option2 = in.ReadByte();
  if (f >= 11 && f <= 16) h.deleted = in.ReadByte() != 0;
  if (f >= 20) h.header_text = in.ReadMediumString();
  if (f > 20) h.runs_locally = in.ReadByte();
  if (f >= 30) h.result_structure_name = in.ReadMediumString();
  if (f <= 2 && !AnsiSameText(full_name, h.FullName())) RaiseLibraryAssertion();
  return h;
}

void TQELIntfHeader::Write(TQELLibraryStream& out) const {
  const int f = out.FormatVersion();
  if (f <= 2) {
    out.WriteByte(0);
    out.WriteShortString(FullName());
  }
  out.WriteShortString(object_name);
  out.WriteShortString(method_name);
  out.WriteLongString(command_text);
  out.WriteShortString(description);
  out.WriteWord(field_count);
  out.WriteWord(param_count);
  out.WriteWord(f >= 9 ? group_count : 0);
  if (f > 2) out.WriteByte(contract_type);
  if (f > 5) out.WriteWord(version);
  if (f >= 7) out.WriteByte(option1);
  if (f > 9) out.WriteByte(option2);
  if (f >= 11 && f <= 16) out.WriteByte(deleted ? 1 : 0);
  if (f >= 20) out.WriteMediumString(header_text);
  if (f > 20) out.WriteByte(runs_locally);
  if (f >= 30) out.WriteMediumString(result_structure_name);
}

}  // namespace qel
