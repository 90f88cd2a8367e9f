/*
 * Works out where the counters live and which part of the number space this instance may use. Load
 * reads the settings from qelserver.ini in the given folder, or from the registry when that file
 * is absent, and derives the low and high bounds from them. The result is kept in one process-wide
 * value that the getters read; the first getter fills it from the program's folder if no Load came
 * before, and a later Load replaces it.
 */
#include "server/nsu_config.h"

#include <sys/stat.h>

#include <optional>

#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "platform/registry_key.h"

namespace qel {
namespace {

constexpr char kSection[] = "NSULIB";
constexpr char kRegistryKey[] = "SOFTWARE\\TARVELL\\VOXT\\NSULIB";
// The size of the space that is sliced between instances (not the 32-bit maximum).
constexpr int32_t kSlicedSpace = 2147000000;

// The range_ fields report the settings as read, with -1 for one that is missing or not a number;
// low and high are the bounds derived from them.
struct Values {
  std::string counter_path;
  int32_t range_start = -1;
  int32_t range_end = -1;
  int32_t range_index = -1;
  int32_t range_max = -1;
  int32_t low = 0;
  int32_t high = kSlicedSpace;
};

// Kept as text because an empty setting must be told apart from one that is present but not a
// number.
struct RangeTexts {
  std::string start, end, index, max;
};

int32_t ToInt(const std::string& text, int32_t default_value) {
  return platform::IniFile::ParseInteger(text).value_or(default_value);
}

Values Load(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  Values values;
  RangeTexts texts;
  const auto file = platform::FindEntryNoCase(folder, "qelserver.ini");
  struct stat st {};
  // The file wins as a whole: once it exists, a setting it lacks is not looked up in the registry.
  if (file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const platform::IniFile ini(*file);
    values.counter_path = ini.ReadString(kSection, "CounterPath", "");
    texts = {ini.ReadString(kSection, "RangeStart", ""), ini.ReadString(kSection, "RangeEnd", ""),
             ini.ReadString(kSection, "RangeIndex", ""), ini.ReadString(kSection, "RangeMax", "")};
  } else if (const auto key = platform::RegistryKey::OpenReadOnly(kRegistryKey)) {
    values.counter_path = key->ReadString("CounterPath").value_or("");
    texts = {key->ReadString("RangeStart").value_or(""), key->ReadString("RangeEnd").value_or(""),
             key->ReadString("RangeIndex").value_or(""), key->ReadString("RangeMax").value_or("")};
  }
  values.range_start = ToInt(texts.start, -1);
  values.range_end = ToInt(texts.end, -1);
  values.range_index = ToInt(texts.index, -1);
  values.range_max = ToInt(texts.max, -1);
  // Explicit bounds count only when both are given; with one alone the slices below decide. A
  // bound that is no number falls back to 1 or 2147483647 here, though its range_ field says -1.
  if (!texts.start.empty() && !texts.end.empty()) {
    values.low = ToInt(texts.start, 1);
    values.high = ToInt(texts.end, 2147483647);
  } else {
    const int64_t index = ToInt(texts.index, 1);
    int64_t count = ToInt(texts.max, 1);
    if (count <= 0) count = 1;  // a slice count of 0 would stop the broker at start
    // Slices are numbered from 1: index 2 of 4 gives a slice of 536750000, so low is 536750000 and
    // high 1073500000. With neither setting the one slice is the whole space, 0 to 2147000000.
    const int64_t slice = kSlicedSpace / count;
    values.low = static_cast<int32_t>(slice * (index - 1));
    values.high = static_cast<int32_t>(slice * index);
  }
  if (values.counter_path.empty()) values.counter_path = folder;
  if (values.counter_path.back() != '/') values.counter_path += '/';
  return values;
}

std::optional<Values>& Loaded() {
  static std::optional<Values> values;
  return values;
}

const Values& Current() {
  if (!Loaded()) Loaded() = Load(platform::ProgramFolder());
  return *Loaded();
}

}  // namespace

void NsuConfig::Load() { Loaded() = qel::Load(platform::ProgramFolder()); }
void NsuConfig::Load(const std::string& folder) { Loaded() = qel::Load(folder); }

const std::string& NsuConfig::CounterPath() { return Current().counter_path; }
int32_t NsuConfig::RangeStart() { return Current().range_start; }
int32_t NsuConfig::RangeEnd() { return Current().range_end; }
int32_t NsuConfig::RangeIndex() { return Current().range_index; }
int32_t NsuConfig::RangeMax() { return Current().range_max; }
int32_t NsuConfig::RangeLow() { return Current().low; }
int32_t NsuConfig::RangeHigh() { return Current().high; }

}  // namespace qel
