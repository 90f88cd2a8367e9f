// "Any value" as it crosses a library boundary: the operations of the server-object
// interfaces that take or give a Variant use this 16-byte plain struct instead.
//
// Layout (little-endian, 16 bytes):
//   offset 0  uint16  type code, the Variant type codes (0 empty, 1 null, 2 smallint,
//                     3 integer, 4 single, 5 double, 6 currency, 7 date, 8 and 256 text,
//                     11 boolean, 17 byte, 20 int64, 0x200C array of values)
//   offset 2  3 x uint16, zero
//   offset 8  the value: int64 for the integer codes and for boolean (0 false, -1 true);
//             double for single, double, currency (not scaled) and date (days since
//             1899-12-30); for text an IqelString* holding one counted reference, null
//             for an empty text; for an interface (code 13) an IUnknown* holding one
//             counted reference (a stream, or a data cursor of a nested recordset);
//             for an array an IqelVarArray* holding one counted reference.
//
// Ownership: a TqelVarData owns its text or interface reference. Arguments are passed as
// const TqelVarData* and stay the caller's (a callee that keeps the value copies it).
// Results are written into a TqelVarData* that the caller passes empty; the callee
// stores without looking at the old content and the caller owns and clears the result.
// VarData is the RAII holder for both sides; like IqelString it is header-only so that
// extension libraries need no part of the system's own libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "recordset/boundary_string.h"

namespace qel {

class Variant;

// Type codes of TqelVarData (the same numbers as VarType).
namespace var_code {
inline constexpr uint16_t kEmpty = 0;
inline constexpr uint16_t kNull = 1;
inline constexpr uint16_t kSmallint = 2;
inline constexpr uint16_t kInteger = 3;
inline constexpr uint16_t kSingle = 4;
inline constexpr uint16_t kDouble = 5;
inline constexpr uint16_t kCurrency = 6;
inline constexpr uint16_t kDate = 7;
inline constexpr uint16_t kOleStr = 8;
inline constexpr uint16_t kBoolean = 11;
inline constexpr uint16_t kUnknown = 13;
inline constexpr uint16_t kByte = 17;
inline constexpr uint16_t kInt64 = 20;
inline constexpr uint16_t kString = 256;
inline constexpr uint16_t kArray = 0x200C;
}  // namespace var_code

struct TqelVarData;

inline constexpr TGUID IID_IqelVarArray{
    0x6E0B7C52, 0x3A1D, 0x4F85, {0x9B, 0x2E, 0x51, 0xC4, 0x07, 0xA8, 0x3D, 0x96}};

// The items of an array value, read-only.
class IqelVarArray : public IUnknown {
 public:
  // Slot 3.
  virtual int32_t GetCount() = 0;
  // Slot 4: the item at a position from 0, written into a result the caller passes empty.
  virtual void GetItem(int32_t index, TqelVarData* result) = 0;

 protected:
  ~IqelVarArray() = default;
};

struct TqelVarData {
  uint16_t type;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    int64_t integer;
    double real;
    IqelString* text;
    IUnknown* unknown;
    IqelVarArray* array;
  };
};
static_assert(sizeof(TqelVarData) == 16);
static_assert(offsetof(TqelVarData, integer) == 8);

inline bool VarDataIsText(const TqelVarData& value) {
  return value.type == var_code::kString || value.type == var_code::kOleStr;
}
inline bool VarDataIsInterface(const TqelVarData& value) {
  return value.type == var_code::kUnknown;
}
// The reference a value owns, whichever kind it is; null for values without one.
inline IUnknown* VarDataReference(const TqelVarData& value) {
  if (VarDataIsText(value)) return value.text;
  if (VarDataIsInterface(value)) return value.unknown;
  if (value.type == var_code::kArray) return value.array;
  return nullptr;
}
inline bool VarDataIsInteger(const TqelVarData& value) {
  return value.type == var_code::kSmallint || value.type == var_code::kInteger ||
         value.type == var_code::kByte || value.type == var_code::kInt64 ||
         value.type == var_code::kBoolean;
}
inline bool VarDataIsReal(const TqelVarData& value) {
  return value.type == var_code::kSingle || value.type == var_code::kDouble ||
         value.type == var_code::kCurrency || value.type == var_code::kDate;
}

class VarData {
 public:
  VarData() : raw_{} {}
  VarData(int32_t value) : VarData(var_code::kInteger, int64_t{value}) {}
  VarData(int64_t value) : VarData(var_code::kInt64, value) {}
  VarData(double value) : raw_{} {
    raw_.type = var_code::kDouble;
    raw_.real = value;
  }
  VarData(bool value) : VarData(var_code::kBoolean, value ? int64_t{-1} : int64_t{0}) {}
  VarData(std::string_view text) : raw_{} {
    raw_.type = var_code::kString;
    if (!text.empty()) raw_.text = MakeQelString(text).Detach();
  }
  VarData(const char* text) : VarData(TextArg(text)) {}
  VarData(const std::string& text) : VarData(std::string_view(text)) {}

  static VarData Null() { return VarData(var_code::kNull, 0); }
  static VarData Date(double days) { return Real(var_code::kDate, days); }
  static VarData Currency(double value) { return Real(var_code::kCurrency, value); }
  static VarData Real(uint16_t type, double value) {
    VarData result;
    result.raw_.type = type;
    result.raw_.real = value;
    return result;
  }
  static VarData Integer(uint16_t type, int64_t value) { return VarData(type, value); }
  // Holds one more reference to the interface (null stays a null interface value).
  static VarData Interface(IUnknown* value) {
    VarData result;
    result.raw_.type = var_code::kUnknown;
    result.raw_.unknown = value;
    if (value) value->AddRef();
    return result;
  }

  // Copies a value the caller keeps (an argument); the text reference is shared.
  explicit VarData(const TqelVarData& raw) : raw_(raw) {
    if (IUnknown* reference = VarDataReference(raw_)) reference->AddRef();
  }
  // Adopts a value whose text reference was handed over (a result).
  static VarData Adopt(const TqelVarData& raw) {
    VarData result;
    result.raw_ = raw;
    return result;
  }

  VarData(const VarData& other) : VarData(other.raw_) {}
  VarData(VarData&& other) noexcept : raw_(std::exchange(other.raw_, TqelVarData{})) {}
  VarData& operator=(VarData other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~VarData() { Clear(); }

  void Clear() {
    if (IUnknown* reference = VarDataReference(raw_)) reference->Release();
    raw_ = TqelVarData{};
  }

  uint16_t Type() const { return raw_.type; }
  bool IsEmpty() const { return raw_.type == var_code::kEmpty; }
  bool IsNull() const { return raw_.type == var_code::kNull; }
  bool IsText() const { return VarDataIsText(raw_); }
  bool IsInterface() const { return VarDataIsInterface(raw_); }
  // The interface held (no reference added), or null.
  IUnknown* AsInterface() const { return IsInterface() ? raw_.unknown : nullptr; }

  int64_t AsInt64() const {
    if (VarDataIsInteger(raw_)) return raw_.integer;
    if (VarDataIsReal(raw_)) return static_cast<int64_t>(raw_.real);
    return 0;
  }
  double AsDouble() const {
    if (VarDataIsReal(raw_)) return raw_.real;
    if (VarDataIsInteger(raw_)) return static_cast<double>(raw_.integer);
    return 0.0;
  }
  bool AsBool() const { return AsInt64() != 0 || AsDouble() != 0.0; }
  std::string AsString() const { return IsText() ? ToStdString(raw_.text) : std::string(); }

  // As an argument.
  const TqelVarData* In() const { return &raw_; }
  // As a result: emptied first, then filled by the callee.
  TqelVarData* Out() {
    Clear();
    return &raw_;
  }
  // Fills a result parameter with a copy of this value.
  void CopyTo(TqelVarData* result) const {
    *result = raw_;
    if (IUnknown* reference = VarDataReference(raw_)) reference->AddRef();
  }
  const TqelVarData& Raw() const { return raw_; }

 private:
  VarData(uint16_t type, int64_t value) : raw_{} {
    raw_.type = type;
    raw_.integer = value;
  }

  TqelVarData raw_;
};

// Conversions to and from the system's own Variant (inside the system only).
Variant ToVariant(const TqelVarData& value);
VarData FromVariant(const Variant& value);

}  // namespace qel
