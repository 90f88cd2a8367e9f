// JSON documents as the system reads and writes them: a tree of elements whose texts are
// Windows-1252 bytes (UTF-8 is decoded before parsing and encoded after writing, at the
// HTTP boundary). Objects keep their members in order; a member is found by exact name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/exception.h"
#include "foundation/variant.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EJSONError, Exception);

enum class TJSONKind : uint8_t {
  kNull = 0,
  kBoolean = 1,
  kInteger = 2,
  kFloat = 3,
  kString = 4,
  kList = 5,
  kObject = 6,
};

// One element: a value, a list or an object.
class TJSONbase {
 public:
  explicit TJSONbase(TJSONKind kind = TJSONKind::kNull) : kind_(kind) {}
  virtual ~TJSONbase() = default;
  TJSONbase(const TJSONbase&) = delete;
  TJSONbase& operator=(const TJSONbase&) = delete;

  TJSONKind GetKind() const { return kind_; }
  // A value's Variant (null for null, Int64 for integers); lists and objects give null.
  Variant GetValue() const;
  // Makes the element the value's kind: null, Boolean, integer, float or string.
  void SetValue(const Variant& value);
  // The element as JSON text.
  std::string GetText() const;

  int32_t GetCount() const { return static_cast<int32_t>(items_.size()); }
  // Raises EJSONError outside 0 to GetCount() - 1.
  TJSONbase* GetItem(int32_t index) const;
  // An object's member name by position.
  const std::string& GetName(int32_t index) const;
  // An object's member by name; null when absent or not an object.
  TJSONbase* GetChild(std::string_view name) const;

 protected:
  void AddItem(std::string name, std::unique_ptr<TJSONbase> item) {
    names_.push_back(std::move(name));
    items_.push_back(std::move(item));
  }

 private:
  TJSONKind kind_;
  Variant value_;
  std::vector<std::string> names_;  // empty texts in a list
  std::vector<std::unique_ptr<TJSONbase>> items_;
};

class TJSONlist : public TJSONbase {
 public:
  TJSONlist() : TJSONbase(TJSONKind::kList) {}
  TJSONbase* Add(std::unique_ptr<TJSONbase> item) {
    TJSONbase* added = item.get();
    AddItem({}, std::move(item));
    return added;
  }
};

class TJSONobject : public TJSONbase {
 public:
  TJSONobject() : TJSONbase(TJSONKind::kObject) {}
  TJSONbase* Add(std::string name, std::unique_ptr<TJSONbase> item) {
    TJSONbase* added = item.get();
    AddItem(std::move(name), std::move(item));
    return added;
  }
};

// A value element.
std::unique_ptr<TJSONbase> MakeJSONValue(const Variant& value);

// Parses one JSON value. Raises EJSONError with the parser's message on malformed text,
// and "Unexpected character at position N - <next 20 characters>" when text follows it.
std::unique_ptr<TJSONbase> ParseJSON(std::string_view text);

// The member's value, or the default when the object lacks it (or is none).
Variant GetJSONValueDef(const TJSONbase* object, std::string_view name, const Variant& value);

// TAB "\t", LF "\n", CR "\r", '"' and '\' escaped with a backslash, "'" as "\u0027", "/"
// as "\/"; other control characters as "\u00XX"; every other byte unchanged.
std::string EscapeJSONString(std::string_view text);

}  // namespace qel
