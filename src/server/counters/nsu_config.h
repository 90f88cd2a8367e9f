// Settings of the counter service: the folder of its counter file and the slice of the
// number space this broker instance hands out, so that brokers sharing one database draw
// from disjoint ranges. Read once at start from the section NSULIB of "qelserver.ini" in
// the program's folder or, without that file, from the registry key
// SOFTWARE\TARVELL\VOXT\NSULIB.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

class NsuConfig {
 public:
  NsuConfig() = delete;

  // Reads the settings from the program's folder (the first getter does it otherwise).
  static void Load();
  // Reads them with folder (ending in '/') in place of the program's folder.
  static void Load(const std::string& folder);

  // The counter file's folder, ending in '/': CounterPath, else the program's folder.
  static const std::string& CounterPath();
  // The values as read; -1 when absent or not a number.
  static int32_t RangeStart();
  static int32_t RangeEnd();
  static int32_t RangeIndex();
  static int32_t RangeMax();
  // The instance's numbers: RangeStart..RangeEnd when both are given, else slice
  // RangeIndex of RangeMax slices of 2147000000.
  static int32_t RangeLow();
  static int32_t RangeHigh();
  // Raises Exception with a message naming the setting when the range cannot be served:
  // RangeMax below 1, RangeIndex below 1 or above RangeMax (its numbers would be negative
  // or past the 32-bit space), RangeStart below 0 or above RangeEnd. The broker refuses to
  // start then.
  static void Check();
};

}  // namespace qel
