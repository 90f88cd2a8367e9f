// The system's Variant: a tagged value with the type codes the stored forms carry
// (variant tag bags, event arguments, interface operations that take "any value").
// Dates are day counts from 1899-12-30 held as doubles; currency is held as a double
// here and scaled to four decimals where a form stores it as such. A value may also hold
// one counted reference to an interface (a stream or a data cursor handed to a recordset
// field), or an array of values (the answer to a look-up of several names at once), which
// is immutable and shared by its copies.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/com.h"

namespace qel {

enum class VarType : uint16_t {
  kEmpty = 0,
  kNull = 1,
  kSmallint = 2,
  kInteger = 3,
  kSingle = 4,
  kDouble = 5,
  kCurrency = 6,
  kDate = 7,
  kOleStr = 8,
  kBoolean = 11,
  kUnknown = 13,
  kByte = 17,
  kInt64 = 20,
  kString = 256,
  kArray = 0x200C,  // an array of values
};

class Variant {
 public:
  Variant() = default;  // empty (unassigned)
  Variant(int32_t value) : type_(VarType::kInteger), value_(int64_t{value}) {}
  Variant(int64_t value) : type_(VarType::kInt64), value_(value) {}
  Variant(double value) : type_(VarType::kDouble), value_(value) {}
  Variant(bool value) : type_(VarType::kBoolean), value_(value) {}
  Variant(std::string value) : type_(VarType::kString), value_(std::move(value)) {}
  Variant(const char* value) : Variant(std::string(value)) {}

  static Variant Null() { return Variant(VarType::kNull, int64_t{0}); }
  static Variant Date(double days) { return Variant(VarType::kDate, days); }
  static Variant Currency(double value) { return Variant(VarType::kCurrency, value); }
  static Variant Single(float value) { return Variant(VarType::kSingle, double{value}); }
  static Variant Smallint(int16_t value) { return Variant(VarType::kSmallint, int64_t{value}); }
  static Variant Byte(uint8_t value) { return Variant(VarType::kByte, int64_t{value}); }
  // Holds one reference to the interface.
  static Variant Interface(IUnknown* value) {
    return Variant(VarType::kUnknown, InterfaceRef{ComPtr<IUnknown>(value)});
  }
  static Variant Array(std::vector<Variant> items) {
    return Variant(VarType::kArray,
                   ArrayRef{std::make_shared<const std::vector<Variant>>(std::move(items))});
  }

  VarType Type() const { return type_; }
  bool IsEmpty() const { return type_ == VarType::kEmpty; }
  bool IsNull() const { return type_ == VarType::kNull; }
  bool IsString() const { return type_ == VarType::kString || type_ == VarType::kOleStr; }
  bool IsInteger() const {
    return type_ == VarType::kSmallint || type_ == VarType::kInteger || type_ == VarType::kByte ||
           type_ == VarType::kInt64;
  }
  bool IsInterface() const { return type_ == VarType::kUnknown; }
  bool IsArray() const { return type_ == VarType::kArray; }
  bool IsFloat() const {
    return type_ == VarType::kSingle || type_ == VarType::kDouble ||
           type_ == VarType::kCurrency || type_ == VarType::kDate;
  }

  // Raw accessors: the held alternative, or a neutral value when it holds another kind.
  int64_t AsInt64() const {
    if (auto p = std::get_if<int64_t>(&value_)) return *p;
    if (auto p = std::get_if<double>(&value_)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<bool>(&value_)) return *p ? -1 : 0;
    return 0;
  }
  double AsDouble() const {
    if (auto p = std::get_if<double>(&value_)) return *p;
    if (auto p = std::get_if<int64_t>(&value_)) return static_cast<double>(*p);
    if (auto p = std::get_if<bool>(&value_)) return *p ? -1.0 : 0.0;
    return 0.0;
  }
  bool AsBool() const {
    if (auto p = std::get_if<bool>(&value_)) return *p;
    return AsInt64() != 0 || AsDouble() != 0.0;
  }
  const std::string& AsString() const {
    static const std::string kEmptyText;
    if (auto p = std::get_if<std::string>(&value_)) return *p;
    return kEmptyText;
  }

  // The items of an array; none for any other kind.
  const std::vector<Variant>& AsArray() const {
    static const std::vector<Variant> kNoItems;
    if (auto p = std::get_if<ArrayRef>(&value_)) return *p->items;
    return kNoItems;
  }

  // The interface held, or none.
  IUnknown* AsInterface() const {
    if (auto p = std::get_if<InterfaceRef>(&value_)) return p->ref.Get();
    return nullptr;
  }

  friend bool operator==(const Variant& a, const Variant& b) {
    return a.type_ == b.type_ && a.value_ == b.value_;
  }

 private:
  struct InterfaceRef {
    ComPtr<IUnknown> ref;
    friend bool operator==(const InterfaceRef& a, const InterfaceRef& b) {
      return a.ref.Get() == b.ref.Get();
    }
  };
  struct ArrayRef {
    std::shared_ptr<const std::vector<Variant>> items;
    friend bool operator==(const ArrayRef& a, const ArrayRef& b) { return *a.items == *b.items; }
  };
  using Storage =
      std::variant<std::monostate, int64_t, double, bool, std::string, InterfaceRef, ArrayRef>;
  Variant(VarType type, Storage value) : type_(type), value_(std::move(value)) {}

  VarType type_ = VarType::kEmpty;
  Storage value_;
};

inline bool VarIsEmptyOrNull(const Variant& value) { return value.IsEmpty() || value.IsNull(); }
inline bool VarHasValue(const Variant& value) { return !VarIsEmptyOrNull(value); }

}  // namespace qel
