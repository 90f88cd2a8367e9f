// The names and small file forms of the module update store: how a module name becomes
// the name of its cached descriptor, of its named mutex and of its file on the server;
// which name an update descriptor asks to fetch on this system; and the headers of a
// resumable download and of a diff file. Names come from descriptors that a broker
// publishes, so every local name goes through ConfinedModulePath before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EModuleUpdateError, Exception);

// The operating-system name under which a descriptor's [source] is looked up. This
// platform has none of the Windows names, so the ELSE entry applies.
inline constexpr char kUpdateOsName[] = "UNKNOWN";

// Every "_" doubled and every "*", ":" and "\" turned into one "_" ("C:\x_y" gives
// "C__x__y"); "/" counts as "\".
std::string MangledUpdateName(std::string_view name);

// The name of a module on the server: "apps\" + name, or "\apps\" + the rest for a name
// that begins with two backslashes.
std::string RemoteModuleName(std::string_view name);

// The named mutex that serialises the updates of one local file: "DMUPD_" and the local
// name in capitals with ".", ":", "\" and "/" as "_" and "_" doubled. Names too long for
// the runtime folder keep their beginning and end the CRC-32 of the whole name.
std::string UpdateMutexName(std::string_view local_name);

// base_folder + name when the name is a plain relative name that stays inside the base
// folder (see foundation/confined_path.h); raises EModuleUpdateError otherwise.
std::string ConfinedModulePath(const std::string& base_folder, std::string_view name);

// Whether the name ends in ".upd", without regard to case.
bool IsDescriptorName(std::string_view name);

// A resumable download (".~tmp") of a file whose CRC-32 is known begins with this header:
// "TMPD", two zero bytes, two filler bytes, the CRC (little-endian int32).
inline constexpr int kDownloadHeaderSize = 12;
std::string DownloadHeader(uint32_t crc);
// The CRC of a download header; none when the bytes are not one.
std::optional<uint32_t> ParseDownloadHeader(std::string_view bytes);

// A diff file begins with 16 bytes: "UPDF", a zero byte, filler up to offset 12, then the
// CRC-32 of the rebuilt file (little-endian int32); the diff stream follows.
inline constexpr int kDiffHeaderSize = 16;
std::string DiffHeader(uint32_t crc);
std::optional<uint32_t> ParseDiffHeader(std::string_view bytes);

// A CRC written as decimal text in a descriptor (as an unsigned or a signed 32-bit
// number); none when the text is not one.
std::optional<uint32_t> ParseDescriptorCrc(std::string_view text);
std::string DescriptorCrcText(uint32_t crc);

// File ages are packed local DOS dates and times (date in the high 16 bits).
int32_t DosFileAgeOf(int64_t unix_seconds);
// Seconds since 1970 of a DOS age; none when the age is not a valid date and time.
std::optional<int64_t> UnixSecondsOfDosAge(int32_t age);

}  // namespace qel
