// JSON documents as the system reads and writes them: a tree of elements whose texts are
// Windows-1252 bytes (UTF-8 is decoded before parsing and encoded after writing, at the
// HTTP boundary). Objects keep their members in order, a repeated name included; a
// member is found by exact name, the last one of a repeated name. The parser either
// builds the tree or, given an event procedure, reports what it reads and builds nothing
// (the JavaScript bridge writes rows straight from the events).
//
// Written texts are plain ASCII: every character outside 32..126 is a \u escape of its
// code point, so a document survives any charset on its way. Numbers are written with
// "." and as many digits as round-trip the double, whatever the locale.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // The list or object that holds the element; null for a document's root.
  TJSONbase* GetParent() const { return parent_; }
  // A value's Variant (null for null; integers as Int64, also those beyond 32 bits,
  // which are of the float kind but keep their exact value); lists and objects give null.
  Variant GetValue() const;
  // Makes the element the value's kind: null, Boolean, integer (32 bits; wider integers
  // are of the float kind), float or string. Raises "Invalid data type assigned to
  // TJSONbase" for interfaces and arrays; a list or object cannot take a value
  // ("TJSONlist does not have a value by itself - it is an indexed array").
  void SetValue(const Variant& value);
  // The element as JSON text.
  std::string GetText() const;
  // A number read from a document with a fraction, as it was written ("0.07"): a decimal
  // field takes it exactly from here. Empty for other elements and once a value is set.
  const std::string& GetNumberText() const { return number_text_; }
  void SetNumberText(std::string text) { number_text_ = std::move(text); }

  // Raises "TJSONbase is not an array and does not have Count property" for a value.
  int32_t GetCount() const;
  // The child at the index; null outside 0 to GetCount() - 1.
  TJSONbase* GetItem(int32_t index) const;
  // Frees the child at the index and puts the element there. SetItem, Extract and GetName
  // raise "Index (i) is outside the array (n)" outside 0 to GetCount() - 1.
  void SetItem(int32_t index, std::unique_ptr<TJSONbase> element);
  // Takes the child out, leaving a new null element in its place.
  std::unique_ptr<TJSONbase> Extract(int32_t index);
  // An object's member name by position (empty texts in a list).
  const std::string& GetName(int32_t index) const;
  // An object's member by name (the last of a repeated name); null when absent or when
  // the element is no object.
  TJSONbase* GetChild(std::string_view name) const;
  // Replaces the object's member of that name (the last of a repeated name) or appends
  // one; an empty name raises "Associative arrays do not support empty index".
  void SetChild(std::string_view name, std::unique_ptr<TJSONbase> element);
  // Frees every child (and member name).
  void Clear();
  // Each child in order with its name (a list's children with their index as text);
  // setting stop ends the walk.
  void ForEach(const std::function<void(const std::string& name, TJSONbase& child, bool& stop)>&
                   visit) const;

 protected:
  TJSONbase* AddItem(std::string name, std::unique_ptr<TJSONbase> item);
  void RequireArray(bool for_count = false) const;
  void RequireIndex(int32_t index) const;

 private:
  // An object of this many members finds them by a name index (name to the position of
  // its last member) instead of a scan; it is kept up to date as members are added, so
  // reading threads never build it.
  static constexpr std::size_t kIndexedMembers = 8;
  struct TNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const;
  };
  using TNameIndex = std::unordered_map<std::string, std::size_t, TNameHash, std::equal_to<>>;
  void IndexName(std::size_t position);

  TJSONKind kind_;
  TJSONbase* parent_ = nullptr;
  Variant value_;
  std::string number_text_;
  std::vector<std::string> names_;  // empty texts in a list
  std::vector<std::unique_ptr<TJSONbase>> items_;
  std::unique_ptr<TNameIndex> name_index_;
};

class TJSONlist : public TJSONbase {
 public:
  TJSONlist() : TJSONbase(TJSONKind::kList) {}
  // Appends the element; null appends a new null element.
  TJSONbase* Add(std::unique_ptr<TJSONbase> item);
};

class TJSONobject : public TJSONbase {
 public:
  TJSONobject() : TJSONbase(TJSONKind::kObject) {}
  // Appends a member, also under a name that is there already (then found by name);
  // null appends a new null element. An empty name raises.
  TJSONbase* AddMember(std::string name, std::unique_ptr<TJSONbase> item);
  TJSONbase* Add(std::string name, std::unique_ptr<TJSONbase> item) {
    return AddMember(std::move(name), std::move(item));
  }
};

// A value element.
std::unique_ptr<TJSONbase> MakeJSONValue(const Variant& value);

// What the parser reports in event mode, with the value it read.
enum class TJSONEvent : uint8_t {
  kListStart = 0,
  kListEnd = 1,
  kObjectStart = 2,
  kObjectEnd = 3,
  kName = 4,     // a member name
  kString = 5,   // a string, or null (a null value)
  kBoolean = 6,
  kNumber = 7,
};
using TJSONEventProc = std::function<void(TJSONEvent event, const Variant& value)>;

// Parses a document: one list or one object, with white space around it. An empty text
// gives null. Malformed text raises EJSONError with the parser's message, positions
// being offsets from the start of the text ("Unexpected character at position 8 - x",
// "Empty element at position 3", "Missing closing bracket for array" ...).
std::unique_ptr<TJSONbase> ParseJSON(std::string_view text);
// The same reading, reported to the procedure; no tree is built and the answer is null.
std::unique_ptr<TJSONbase> ParseJSON(std::string_view text, const TJSONEventProc& events);
// One value of any kind, a lone number or string too (for settings that hold either).
std::unique_ptr<TJSONbase> ParseJSONValue(std::string_view text);

// The member's value, or the default when the object lacks it (or is none).
Variant GetJSONValueDef(const TJSONbase* object, std::string_view name, const Variant& value);

// TAB "\t", LF "\n", CR "\r", '"' and '\' escaped with a backslash, "'" as "\u0027", "/"
// as "\/"; other control characters as "\u00XX"; every other byte unchanged.
std::string EscapeJSONString(std::string_view text);

// The hash that indexes names: 32-bit sums over little-endian 4-byte groups.
int32_t HashOfBytes(std::string_view text);

}  // namespace qel
