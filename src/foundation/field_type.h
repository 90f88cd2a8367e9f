// The field types of the dataset layer, numbered as the platform's database layer numbers
// them: these numbers cross the database interfaces, the back ends' parameter setters,
// the script engine's data cursors and the recordset's type codes, so each value keeps
// its place even where the system has no use for it.
#pragma once

#include <cstdint>

namespace qel {

enum class TFieldType : uint8_t {
  kUnknown = 0,
  kString = 1,
  kSmallint = 2,
  kInteger = 3,
  kWord = 4,
  kBoolean = 5,
  kFloat = 6,
  kCurrency = 7,
  kBCD = 8,
  kDate = 9,
  kTime = 10,
  kDateTime = 11,
  kBytes = 12,
  kVarBytes = 13,
  kAutoInc = 14,
  kBlob = 15,
  kMemo = 16,
  kGraphic = 17,
  kFmtMemo = 18,
  kParadoxOle = 19,
  kDBaseOle = 20,
  kTypedBinary = 21,
  kCursor = 22,
  kFixedChar = 23,
  kWideString = 24,
  kLargeint = 25,
  kADT = 26,
  kArray = 27,
  kReference = 28,
  kDataSet = 29,
  kOraBlob = 30,
  kOraClob = 31,
  kVariant = 32,
  kInterface = 33,
  kIDispatch = 34,
  kGuid = 35,
  kTimeStamp = 36,
  kFMTBcd = 37,
  kFixedWideChar = 38,
  kWideMemo = 39,
  kOraTimeStamp = 40,
  kOraInterval = 41,
};

inline constexpr int32_t kFieldTypeCount = 42;

// The number a type code carries where an operation speaks of one.
constexpr int32_t FieldTypeCode(TFieldType type) { return static_cast<int32_t>(type); }
// A code read from outside as a field type: its top bit masked off; numbers past the last
// type are unknown.
constexpr TFieldType FieldTypeOfCode(int32_t code) {
  const int32_t masked = code & 0x7F;
  return masked < kFieldTypeCount ? static_cast<TFieldType>(masked) : TFieldType::kUnknown;
}

}  // namespace qel
