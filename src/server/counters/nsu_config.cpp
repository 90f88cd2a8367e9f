/*
 * Loads the counter settings and works out the range of numbers they give this instance. Load
 * reads them from qelserver.ini in the folder or else from the registry, then takes either an
 * explicit start and end or one equal slice of the space. The result is kept for the whole
 * process, and the getters load it on first use. Refused settings are replaced by a usable range,
 * and only Check raises the reason.
 */
#include "server/counters/nsu_config.h"

#include <sys/stat.h>

#include <optional>

#include "foundation/exception.h"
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

struct Values {
  std::string counter_path;
  // These four keep the settings as read, -1 when absent or not a number; low and high are the
  // range worked out from them.
  int32_t range_start = -1;
  int32_t range_end = -1;
  int32_t range_index = -1;
  int32_t range_max = -1;
  int32_t low = 0;
  int32_t high = kSlicedSpace;
  std::string problem;  // why the range cannot be served; empty when it can
};

// The texts are kept because an empty one means not set, which a parsed -1 could not tell from a
// bad number.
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
  // A regular file wins as a whole: the registry is not asked for keys the file lacks.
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
  // Both ends must be set, or the slices below decide. A text that is not a number becomes 1 or
  // 2147483647 here, though range_start and range_end show -1.
  if (!texts.start.empty() && !texts.end.empty()) {
    values.low = ToInt(texts.start, 1);
    values.high = ToInt(texts.end, 2147483647);
    if (values.low < 0) {
      values.problem = "RangeStart must be 0 or more, not " + std::to_string(values.low);
    } else if (values.low > values.high) {
      values.problem = "RangeStart " + std::to_string(values.low) + " is above RangeEnd " +
                       std::to_string(values.high);
    }
    // Refused settings still give numbers within the 32-bit space.
    if (!values.problem.empty()) {
      values.low = 0;
      values.high = kSlicedSpace;
    }
  } else {
    int64_t index = ToInt(texts.index, 1);
    int64_t count = ToInt(texts.max, 1);
    if (count < 1) {
      values.problem = "RangeMax must be 1 or more, not " + std::to_string(count);
      count = 1;
    } else if (index < 1) {
      values.problem = "RangeIndex must be 1 or more, not " + std::to_string(index);
    } else if (index > count) {
      values.problem = "RangeIndex " + std::to_string(index) + " is above RangeMax " +
                       std::to_string(count);
    }
    // Index 5 of 4 falls back to slice 1 of 4, while a RangeMax of 0 gives the whole space.
    if (!values.problem.empty()) index = 1;  // the first slice
    // Index 2 of 4 gives a slice of 536750000 and the range 536750000 to 1073500000, so one
    // slice's high is the next one's low. With 3 slices the division rounds down and the last high
    // is 2146999998.
    const int64_t slice = kSlicedSpace / count;
    values.low = static_cast<int32_t>(slice * (index - 1));
    values.high = static_cast<int32_t>(slice * index);
  }
  if (!values.problem.empty()) {
    values.problem = "Counter settings (NSULIB): " + values.problem;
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

// The qualified name reaches the free function above; a plain Load would find this class's own
// overloads.
void NsuConfig::Load() { Loaded() = qel::Load(platform::ProgramFolder()); }
void NsuConfig::Load(const std::string& folder) { Loaded() = qel::Load(folder); }

const std::string& NsuConfig::CounterPath() { return Current().counter_path; }
int32_t NsuConfig::RangeStart() { return Current().range_start; }
int32_t NsuConfig::RangeEnd() { return Current().range_end; }
int32_t NsuConfig::RangeIndex() { return Current().range_index; }
int32_t NsuConfig::RangeMax() { return Current().range_max; }
int32_t NsuConfig::RangeLow() { return Current().low; }
int32_t NsuConfig::RangeHigh() { return Current().high; }

void NsuConfig::Check() {
  if (!Current().problem.empty()) throw Exception(Current().problem);
}

}  // namespace qel
