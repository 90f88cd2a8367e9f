/*
 * Works out, from settings text, where the counter file lies and which numbers this process may
 * hand out. Compute takes the text from the ini file or the registry, converts it and returns a
 * complete Values; the getters read the one shared copy behind Current. Load assigns over that
 * copy without a lock, so it must not run while another thread calls a getter.
 */
#include "foundation/nsu_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "platform/registry_key.h"

namespace qel {
namespace {

constexpr char kSection[] = "NSULIB";
constexpr char kRegistryKey[] = "SOFTWARE\\TARVELL\\VOXT";
constexpr int32_t kSlicedSpace = 2147000000;

struct Values {
  std::string counter_path;
  int32_t range_start = -1;
  int32_t range_end = -1;
  int32_t range_index = -1;
  int32_t range_max = -1;
  int32_t low = 0;
  int32_t high = kSlicedSpace;
};

// Kept as text so that Compute can tell an absent setting from one that is not a number.
struct Texts {
  std::string counter_path, start, end, index, max;
};

void ReadFromFile(const std::string& path, Texts& texts) {
  const platform::IniFile ini(path);
  texts.counter_path = ini.ReadString(kSection, "CounterPath", "");
  texts.start = ini.ReadString(kSection, "RangeStart", "");
  texts.end = ini.ReadString(kSection, "RangeEnd", "");
  texts.index = ini.ReadString(kSection, "RangeIndex", "");
  texts.max = ini.ReadString(kSection, "RangeMax", "");
}

void ReadFromRegistry(Texts& texts) {
  const auto key = platform::RegistryKey::OpenReadOnly(kRegistryKey);
  // A missing key leaves the texts empty, which Compute turns into its defaults.
  if (!key) return;
  const auto nsu = key->OpenSubKey(kSection);
  if (!nsu) return;
  texts.counter_path = nsu->ReadString("CounterPath").value_or("");
  texts.start = nsu->ReadString("RangeStart").value_or("");
  texts.end = nsu->ReadString("RangeEnd").value_or("");
  texts.index = nsu->ReadString("RangeIndex").value_or("");
  texts.max = nsu->ReadString("RangeMax").value_or("");
}

int32_t Convert(const std::string& text, int32_t default_value) {
  return platform::IniFile::ParseInteger(text).value_or(default_value);
}

// An index past the count would leave the 32-bit range; keep the ends inside it.
int32_t Clamp(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

Values Compute(std::string folder) {
  // An empty folder stays empty, since adding the slash would turn it into the root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  Texts texts;
  const auto file = platform::FindEntryNoCase(folder, "qelserver.ini");
  struct stat st {};
  // The sources are not mixed: once the file exists, a setting it lacks is not sought in the
  // registry.
  if (file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ReadFromFile(*file, texts);
  else
    ReadFromRegistry(texts);

  Values values;
  values.counter_path = texts.counter_path.empty() ? folder : texts.counter_path;
  values.range_start = Convert(texts.start, -1);
  values.range_end = Convert(texts.end, -1);
  values.range_index = Convert(texts.index, -1);
  values.range_max = Convert(texts.max, -1);
  // Both ends must be present to bypass the slices. Text that is no number then gives 1 or
  // 2147483647 here, while the fields above keep -1.
  if (!texts.start.empty() && !texts.end.empty()) {
    values.low = Convert(texts.start, 1);
    values.high = Convert(texts.end, 2147483647);
  } else {
    const int64_t index = Convert(texts.index, 1);
    int64_t count = Convert(texts.max, 1);
    if (count < 1) count = 1;  // no slices or a negative count: the whole space
    // Index 2 of 4 gives a slice of 536750000, so the range 536750000 to 1073500000; with neither
    // setting, 1 of 1 gives 0 to 2147000000.
    const int64_t slice = kSlicedSpace / count;
    values.low = Clamp(slice * (index - 1));
    values.high = Clamp(slice * index);
  }
  return values;
}

Values& Current() {
  static Values values = Compute(platform::ProgramFolder());
  return values;
}

}  // namespace

void NsuConfig::Load() { Current() = Compute(platform::ProgramFolder()); }
// When nothing was loaded before, Current first computes the program folder's values, which this
// assignment then replaces.
void NsuConfig::Load(const std::string& folder) { Current() = Compute(folder); }

std::string NsuConfig::CounterPath() { return Current().counter_path; }
int32_t NsuConfig::RangeStart() { return Current().range_start; }
int32_t NsuConfig::RangeIndex() { return Current().range_index; }
int32_t NsuConfig::RangeMax() { return Current().range_max; }
int32_t NsuConfig::RangeLow() { return Current().low; }
int32_t NsuConfig::RangeHigh() { return Current().high; }

}  // namespace qel
