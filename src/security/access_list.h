// Access lists: named catalogues of what a security list can grant (menu entries,
// methods, forms), stored as the items "ACCESSLIST=" + name of the security storage and
// read into TAccessListCache objects. Code that shows or checks rights sees them through
// IAccessList / INamedAccessList and their entries through IAccessItem;
// TConstrainedAccessList is the part of a list a group may use, TSearchList a selection.
// Every GetItem / FindItem hands out an item of its own, so sessions sharing one cached
// list never see each other's entries. Lists are not changed after creation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/com.h"
#include "foundation/component_interfaces.h"

namespace qel {

inline constexpr TGUID IID_IAccessItem{
    0xC9492D46, 0xC877, 0x4B12, {0x91, 0xD5, 0xFB, 0xB4, 0x43, 0x7F, 0xFE, 0x98}};
inline constexpr TGUID IID_IAccessList{
    0x2A149DA2, 0xBFF5, 0x43A4, {0x97, 0x9F, 0x74, 0x7A, 0x8E, 0x38, 0xD2, 0x8B}};
inline constexpr TGUID IID_INamedAccessList{
    0x35B1DEF9, 0x8DD9, 0x4D50, {0x85, 0xE4, 0xC9, 0x6B, 0x5A, 0x75, 0xAB, 0x56}};

// One entry of an access list.
struct TAccessRec {
  std::string Caption;  // a menu path, parts separated by "\"; matched by delegation rules
  std::string Key;      // what rights are kept for
  std::string Text1;
  uint8_t Kind = 0;  // kind 1: not found by key, not in checksums
  uint8_t Marked = 0;
  uint16_t Value = 0;
  std::string Text2;
  uint8_t DefaultGrant = 0;  // 1: a new security-list item starts granted (never stored)
  std::string Text3, Text4, Text5, Text6, Text7, Text8, Text9, Text10;
  uint8_t Flag1 = 0, Flag2 = 0;
  std::string TargetKey;  // not empty: a redirection to the entry with that key
};

// Texts come back as new counted strings (null for an empty text).
class IAccessItem : public IUnknown {
 public:
  virtual void Caption(IString** result) = 0;
  virtual void Key(IString** result) = 0;
  virtual void Text1(IString** result) = 0;
  virtual uint8_t Kind() = 0;
  virtual uint8_t Marked() = 0;
  virtual uint16_t Value() = 0;
  virtual void Text2(IString** result) = 0;
  virtual uint8_t DefaultGrant() = 0;
  virtual void Text3(IString** result) = 0;
  virtual void Text4(IString** result) = 0;
  virtual void Text5(IString** result) = 0;
  virtual void Text6(IString** result) = 0;
  virtual void Text7(IString** result) = 0;
  virtual void Text8(IString** result) = 0;
  virtual void Text9(IString** result) = 0;
  virtual void Text10(IString** result) = 0;
  virtual uint8_t Flag1() = 0;
  virtual uint8_t Flag2() = 0;
  virtual void TargetKey(IString** result) = 0;

 protected:
  ~IAccessItem() = default;
};

// Results are counted references (null when there is none).
class IAccessList : public IUnknown {
 public:
  virtual int32_t GetCount() = 0;
  virtual void GetItem(int32_t index, IAccessItem** result) = 0;
  virtual void FindItem(const char* key, IAccessItem** result) = 0;
  virtual int32_t GetChecksum() = 0;
  virtual void SelectByLines(const char* text, IAccessList** result) = 0;
  virtual void SelectByKind(uint8_t kind, IAccessList** result) = 0;
  virtual void SelectByText4(const char* text, IAccessList** result) = 0;
  virtual void SelectByText6(const char* text, IAccessList** result) = 0;
  virtual void SelectByText7(const char* text, IAccessList** result) = 0;

 protected:
  ~IAccessList() = default;
};

class INamedAccessList : public IAccessList {
 public:
  virtual void GetName(IString** result) = 0;
  virtual int32_t GetSourceChecksum() = 0;

 protected:
  ~INamedAccessList() = default;
};

// C++ conveniences over the interfaces.
ComPtr<IAccessItem> GetAccessItem(IAccessList& list, int32_t index);
ComPtr<IAccessItem> FindAccessItem(IAccessList& list, std::string_view key);
// A copy of the entry an item shows, read through its getters.
TAccessRec AccessRecOf(IAccessItem& item);

// CRC-32 register (from 0xFFFFFFFF, not inverted) over one line per findable entry.
int32_t ListChecksum(IAccessList& list);

class TAccessListCache final : public RefCounted, public INamedAccessList {
 public:
  // Loads the stored form (empty bytes: an empty list), then takes the name and the
  // storage's checksum. Raises on a duplicated findable key or a damaged item.
  static ComPtr<TAccessListCache> Create(std::string_view stored, int32_t source_checksum,
                                         std::string name);

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetCount() override;
  void GetItem(int32_t index, IAccessItem** result) override;
  void FindItem(const char* key, IAccessItem** result) override;
  int32_t GetChecksum() override { return checksum_; }
  void SelectByLines(const char* text, IAccessList** result) override;
  void SelectByKind(uint8_t kind, IAccessList** result) override;
  void SelectByText4(const char* text, IAccessList** result) override;
  void SelectByText6(const char* text, IAccessList** result) override;
  void SelectByText7(const char* text, IAccessList** result) override;
  void GetName(IString** result) override;
  int32_t GetSourceChecksum() override { return source_checksum_; }

  const std::string& Name() const { return name_; }
  const std::vector<TAccessRec>& Entries() const { return entries_; }

 private:
  TAccessListCache() = default;

  std::vector<TAccessRec> entries_;
  int32_t checksum_ = 0;
  std::string name_;
  std::unordered_map<std::string, int32_t> key_index_;
  int32_t source_checksum_ = 0;
};

// What a constrained view takes: called with each candidate item; false leaves it out.
using TAccessFilter = std::function<bool(IAccessItem& item)>;

class TConstrainedAccessList final : public RefCounted, public INamedAccessList {
 public:
  static ComPtr<TConstrainedAccessList> Create(IAccessList& source, bool redirect,
                                               bool only_marked, const TAccessFilter& filter);

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetCount() override;
  void GetItem(int32_t index, IAccessItem** result) override;
  void FindItem(const char* key, IAccessItem** result) override;
  int32_t GetChecksum() override;
  void SelectByLines(const char* text, IAccessList** result) override;
  void SelectByKind(uint8_t kind, IAccessList** result) override;
  void SelectByText4(const char* text, IAccessList** result) override;
  void SelectByText6(const char* text, IAccessList** result) override;
  void SelectByText7(const char* text, IAccessList** result) override;
  void GetName(IString** result) override;
  int32_t GetSourceChecksum() override { return 0; }

 private:
  TConstrainedAccessList(IAccessList& source, bool redirect)
      : source_(&source), redirect_(redirect) {}

  ComPtr<IAccessList> source_;
  bool redirect_;
  std::vector<int32_t> positions_;
  int32_t checksum_ = 0;
};

// The stored form of an access list (version 1 to 9), for whoever keeps access lists.
void WriteAccessList(TStream& stream, uint8_t version, int32_t checksum, const std::string& name,
                     const std::vector<TAccessRec>& entries);

}  // namespace qel
