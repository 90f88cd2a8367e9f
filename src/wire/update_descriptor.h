// The update descriptor of a module file: an ini file that the broker publishes beside
// the file (name + ".upd") and that clients cache in "_updcache/". It says whether the
// file exists, its CRC-32 and age, how to install it, which diffs lead to it from older
// versions, which name to fetch on which system and which modules it needs first.
//
//   [Attributes]  Exists (default 1), GlobalVersion, CheckSum (decimal CRC-32), Age (DOS
//                 file age, "0" when unknown), UnzipPackPending, MsgUnzipPack, IsPack,
//                 IsFont, IsCOMObj, ExecWhenUpd
//   [Diff_Files]  old CRC-32 (decimal) = name of the diff file from that version
//   [source]      operating-system name or ELSE = name to fetch instead
//   [hard_dependencies]  each key: a module to bring up to date first
//   [files]       each key: a file of a remote folder (folder listing cache)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel {

inline constexpr char kDescriptorAttributes[] = "Attributes";

struct TUpdateDescriptor {
  bool exists = true;
  std::string global_version;
  std::optional<uint32_t> checksum;  // none when missing or not a number
  int32_t age = 0;
  bool unzip_pack_pending = false;
  std::string msg_unzip_pack;
  bool is_pack = false;
  bool is_font = false;
  bool is_com_obj = false;
  bool exec_when_upd = false;
  std::vector<std::pair<uint32_t, std::string>> diff_files;  // keys that are no CRC left out
  std::vector<std::pair<std::string, std::string>> sources;
  std::vector<std::string> hard_dependencies;
  std::vector<std::string> files;

  // A missing or unreadable file reads as the defaults.
  static TUpdateDescriptor Read(const std::string& path);

  // The diff file named for the old CRC; empty when none.
  std::string DiffFileFor(uint32_t old_crc) const;
  // The name to fetch on the operating system: its [source] entry, else ELSE, else the
  // module's own name.
  std::string SourceFor(const std::string& os_name, const std::string& module_name) const;
};

}  // namespace qel
