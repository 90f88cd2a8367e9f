// The attributes of an object: a column or SQL expression with its name, level, caption,
// type and flags, and the list that finds them by name. An attribute's data type is
// worked out on first read, from the column of its table or from the literal it is.
// Short names that two levels share are marked ambiguous; "OID" and "OWNER" name the
// object's key and owner attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/hash_list.h"
#include "multidim/model/destroy_notifier.h"

namespace qel {

class TMDO;
class TMDOAttributeList;
class TMDOLevel;

class TMDOAttribute : public TNotifyingObject {
 public:
  explicit TMDOAttribute(TMDOAttributeList* owner) : owner_(owner) {}
  ~TMDOAttribute() override;

  TMDOAttributeList* Owner() const { return owner_; }
  // Raises "No MDO associated with attribute <full name>" without one.
  TMDO& GetMDO() const;
  // The object's level named LevelName; raises "No level associated with attribute"
  // without an object, and the level list's error for an unknown level.
  TMDOLevel& GetLevel() const;
  bool IsLevelKey() const;
  bool HasLevelRole() const;
  bool IsDegenerate() const { return Degenerate != 0 && !IsLevelKey(); }

  // Work the type out first (see ResolveType).
  uint8_t GetDataType();
  int32_t GetDataSize();
  // While no type is known and the attribute has a table: from the table's column, or
  // from the number or string literal the field text is. A virtual attribute must have
  // a type of its own.
  void ResolveType();
  void SetDataType(uint8_t type) { DataType = type; }
  void SetDataSize(int32_t size) { DataSize = size; }

  // Reading the field text marks the attribute referenced.
  const std::string& GetFieldName();
  bool IsSubselect();
  // What the file says, without marking the attribute referenced.
  bool HasSubselect() const { return subselect_ != 0; }
  void SetSubselect(uint8_t flag) { subselect_ = flag; }
  // A text with a "select" word (outside quoted strings) is a sub-select.
  void SetFieldName(const std::string& text);
  const std::string& PeekFieldName() const { return field_name_; }
  bool Referenced() const { return referenced_; }
  void SetCaption(std::string text) { Caption = std::move(text); }

  // Copies what a transformed copy shares with its source; not the type, size or flags.
  void Assign(TMDOAttribute& source);

  uint8_t Ambiguous = 0;
  int32_t DataSize = 0;
  uint8_t Degenerate = 0;
  std::string Name;
  std::string LevelName;
  std::string FullName;
  std::string Caption;
  std::vector<std::string> Implements;  // sorted
  uint8_t DataType = 0;
  std::string AggregateExpression;
  std::string TableName;
  std::string SortText;
  std::string MappingName;
  std::string MappingField;
  std::string TypeName;
  std::string TableKey;
  std::string PivotKey;
  std::string Ordering;
  int32_t SortPosition = 0;
  uint8_t IsPivotOrder = 0;
  uint8_t CanGroup = 1;
  std::string DataHint;
  std::string DisplayFormat;
  std::string TransformName;
  std::string TransformSource;
  uint8_t Additive = 0;
  uint8_t Preaggregated = 0;
  uint8_t Virtual = 0;
  uint8_t Required = 0;
  std::string Mask;

 private:
  TMDOAttributeList* owner_;
  std::string field_name_;
  uint8_t subselect_ = 0;
  bool referenced_ = false;
};

class TMDOAttributeList {
 public:
  explicit TMDOAttributeList(TMDO* mdo);
  virtual ~TMDOAttributeList();
  TMDOAttributeList(const TMDOAttributeList&) = delete;
  TMDOAttributeList& operator=(const TMDOAttributeList&) = delete;

  TMDO* MDO() const { return mdo_; }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TMDOAttribute& GetItem(int32_t index) const;
  // Enters the full name of a level attribute; with mark_duplicates, also its short name
  // (a short name two attributes share marks both ambiguous and keeps the unqualified
  // one).
  TMDOAttribute& AddAttribute(const std::string& level_name, const std::string& name,
                              bool mark_duplicates);
  // Null when absent; an ambiguous short name of a level attribute finds nothing; the
  // exact names "OWNER" and "OID" give the object's owner and key attributes.
  virtual TMDOAttribute* Find(std::string_view name) const;
  // Raises "Attribute X not found in <alias>" (or "Attribute X not found").
  TMDOAttribute& GetByName(std::string_view name) const;
  // Removes the attribute a name leads to, with every name that leads to it.
  void Remove(std::string_view full_name);
  virtual void Clear();
  // By sort text (case ignored), then by sort position.
  void SortBySortText();

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 protected:
  virtual std::unique_ptr<TMDOAttribute> NewAttribute();

 private:
  TMDO* mdo_;
  std::vector<std::unique_ptr<TMDOAttribute>> items_;
  THashList hash_;
};

}  // namespace qel
