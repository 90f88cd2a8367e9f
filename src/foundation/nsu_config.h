// The counter service's settings: the folder of its counter file and the slice of the
// number space this broker may hand out, so that brokers sharing one database draw from
// disjoint ranges. Read once at start from section NSULIB of "qelserver.ini" in the
// program's folder or, without that file, from the registry key
// SOFTWARE\TARVELL\VOXT\NSULIB; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

class NsuConfig {
 public:
  NsuConfig() = delete;

  // Loads from the program's folder; the first getter does it when nobody did.
  static void Load();
  // Loads with another folder (ending in '/') in place of the program's folder.
  static void Load(const std::string& folder);

  // The counter file's folder (the program's folder when the setting is empty).
  static std::string CounterPath();
  // The settings as read: -1 when absent or not a number.
  static int32_t RangeStart();
  static int32_t RangeIndex();
  static int32_t RangeMax();
  // The numbers this instance hands out: RangeStart to RangeEnd when both are set,
  // otherwise slice RangeIndex of RangeMax equal slices of 2147000000.
  static int32_t RangeLow();
  static int32_t RangeHigh();
};

}  // namespace qel
