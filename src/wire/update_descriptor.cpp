/*
 * Loads a descriptor ini file into memory in one go; both lookups then search the loaded lists in
 * order and take the first match, without going back to the file.
 */
#include "wire/update_descriptor.h"

#include "platform/ascii_case.h"
#include "platform/ini_file.h"
#include "wire/module_update_names.h"

namespace qel {

TUpdateDescriptor TUpdateDescriptor::Read(const std::string& path) {
  const platform::IniFile ini(path);
  TUpdateDescriptor d;
  const char* a = kDescriptorAttributes;
  d.exists = ini.ReadBool(a, "Exists", true);
  d.global_version = ini.ReadString(a, "GlobalVersion", "");
  d.checksum = ParseDescriptorCrc(ini.ReadString(a, "CheckSum", ""));
  d.age = ini.ReadInteger(a, "Age", 0);
  d.unzip_pack_pending = ini.ReadBool(a, "UnzipPackPending", false);
  d.msg_unzip_pack = ini.ReadString(a, "MsgUnzipPack", "");
  d.is_pack = ini.ReadBool(a, "IsPack", false);
  d.is_font = ini.ReadBool(a, "IsFont", false);
  d.is_com_obj = ini.ReadBool(a, "IsCOMObj", false);
  d.exec_when_upd = ini.ReadBool(a, "ExecWhenUpd", false);
  for (const auto& [key, value] : ini.ReadSectionValues("Diff_Files")) {
    // An entry without a file name is dropped too, so DiffFileFor's empty result can only mean
    // that no diff is known.
    if (const auto crc = ParseDescriptorCrc(key); crc && !value.empty())
      d.diff_files.emplace_back(*crc, value);
  }
  d.sources = ini.ReadSectionValues("source");
  d.hard_dependencies = ini.ReadSection("hard_dependencies");
  d.files = ini.ReadSection("files");
  return d;
}

std::string TUpdateDescriptor::DiffFileFor(uint32_t old_crc) const {
  for (const auto& [crc, name] : diff_files)
    if (crc == old_crc) return name;
  return {};
}

std::string TUpdateDescriptor::SourceFor(const std::string& os_name,
                                         const std::string& module_name) const {
  // Two full passes, so the system's own entry wins even when ELSE stands before it. An empty
  // value counts as missing: a matching name with no value still falls through to ELSE.
  for (const char* key : {os_name.c_str(), "ELSE"}) {
    for (const auto& [name, value] : sources)
      if (platform::SameText(name, key) && !value.empty()) return value;
  }
  return module_name;
}

}  // namespace qel
