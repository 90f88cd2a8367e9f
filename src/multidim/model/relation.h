// Relations: how two tables of one object (TRelation) or two objects (TMDORelation) are
// joined. A relation has a left and a right side, an operator, a cardinality such as
// "1-N" (left character first), extra join conditions and how strongly the join is
// forced. The side queries tell what lies across a relation from a table or an object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/condition.h"

namespace qel {

class TMDORelation;
class TMDORelationsList;
class TMDUniverse;
class TMDO;

class TRelationField {
 public:
  virtual ~TRelationField() = default;
  virtual void Assign(const TRelationField& source);

  std::string FieldName;
  std::string TableName;
  uint8_t FieldKind = 0;
};

class TMDORelationField : public TRelationField {
 public:
  explicit TMDORelationField(TMDORelation* owner) : owner_(owner) {}
  void Assign(const TRelationField& source) override;
  TMDORelation* Owner() const { return owner_; }

  std::string MDOKey;
  std::string AttributeName;
  // The side as the file writes it, such as "cliente.OID".
  std::string SideText;

 private:
  TMDORelation* owner_;
};

class TCustomRelation {
 public:
  TCustomRelation();
  virtual ~TCustomRelation() = default;
  TCustomRelation(const TCustomRelation&) = delete;
  TCustomRelation& operator=(const TCustomRelation&) = delete;

  TRelationField& GetLeft() const { return *left_; }
  TRelationField& GetRight() const { return *right_; }
  void AssignLeft(const TRelationField& side) { left_->Assign(side); }
  void AssignRight(const TRelationField& side) { right_->Assign(side); }
  TMDConditionList& Conditions() const { return *conditions_; }

  virtual std::string GetCardinality();
  virtual std::unique_ptr<TRelationField> NewField();
  virtual std::string ToString();
  // Copies group, sides, connector, cardinality and the flags; not the operator, the
  // transform or the conditions.
  virtual void Assign(TCustomRelation& source);
  // Exchanges the sides; "1-N" becomes "N-1".
  virtual void Reverse();

  std::string Cardinality;
  int32_t CarriedValue = 0;
  int32_t GroupId = 0;
  int32_t GroupIndex = 0;
  std::string Connector;
  std::string Operator = "=";
  std::string Transform;
  // 0 not forced, 1 "always", 2 "connect".
  uint8_t Forced = 1;
  uint8_t CardinalityGiven = 0;
  uint8_t SideKind = 2;
  uint8_t ExtraFlag = 0;

 protected:
  // Makes both sides; called by the constructor of the most derived class.
  void MakeSides();

 private:
  std::unique_ptr<TRelationField> left_;
  std::unique_ptr<TRelationField> right_;
  std::unique_ptr<TMDConditionList> conditions_;
};

// A join between two tables of one object.
class TRelation : public TCustomRelation {
 public:
  TRelation() { MakeSides(); }

 protected:
  struct TNoSides {};
  explicit TRelation(TNoSides) {}
};

// A join between two objects, sides named by object key and attribute.
class TMDORelation : public TRelation {
 public:
  explicit TMDORelation(TMDORelationsList* owner);
  TMDORelation(TMDUniverse* universe, TMDORelationsList* owner);

  TMDORelationField& Left() const { return static_cast<TMDORelationField&>(GetLeft()); }
  TMDORelationField& Right() const { return static_cast<TMDORelationField&>(GetRight()); }
  TMDORelationsList* Owner() const { return owner_; }
  void SetOwner(TMDORelationsList* owner) { owner_ = owner; }
  TMDUniverse* Universe() const { return universe_; }

  // Worked out once from the two objects when none was given: for two facts "1" on a
  // side whose attribute is on the main level, else "N"; otherwise "N" for a fact and
  // "1" for a dimension.
  std::string GetCardinality() override;
  std::unique_ptr<TRelationField> NewField() override;
  std::string ToString() override;
  void Assign(TCustomRelation& source) override;

  std::string OwnerKey;
  uint8_t Derived = 0;
  uint8_t Temporary = 0;
  uint8_t NonKey = 0;
  uint8_t OwnerLink = 0;
  uint8_t ParentLink = 0;

 private:
  static std::string SideCardinality(const std::string& attribute, TMDO& mdo, bool both_facts);

  TMDUniverse* universe_;
  TMDORelationsList* owner_;
};

// Relations in order. A list frees the relations it made itself (AddRelation) or was
// given (AppendOwned); those it was only shown (Append) it lists without freeing. Whether
// the list was made as the owner of its relations is kept for those who ask.
class TMDORelationsList {
 public:
  TMDORelationsList(TMDUniverse* universe, bool owns_objects, TMDO* mdo);
  ~TMDORelationsList();
  TMDORelationsList(const TMDORelationsList&) = delete;
  TMDORelationsList& operator=(const TMDORelationsList&) = delete;

  TMDUniverse* Universe() const { return universe_; }
  TMDO* MDO() const { return mdo_; }
  bool OwnsObjects() const { return owns_objects_; }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TMDORelation& GetItem(int32_t index) const;

  TMDORelation& AddRelation();
  // Lists the relation without taking it.
  void Append(TMDORelation& relation);
  TMDORelation& AppendOwned(std::unique_ptr<TMDORelation> relation);
  // Puts the relation in the slot; the one that was there goes if this list held it.
  void Replace(int32_t index, TMDORelation& relation);
  // Hands the relation at index to the caller when this list holds it (else null); it
  // stays listed, no longer held.
  std::unique_ptr<TMDORelation> Release(int32_t index);
  void Delete(int32_t index);
  // Deletes the first entry of that relation; false when it is not listed.
  bool Remove(const TMDORelation* relation);
  void Clear();
  // Reorders the relations, keeping the order of those neither comes before.
  void Sort(const std::function<bool(TMDORelation& a, TMDORelation& b)>& before);
  int32_t IndexOf(const TMDORelation* relation) const;
  int32_t IndexOfMDOJoin(TMDORelation& relation) const;
  int32_t IndexOfJoin(TMDORelation& relation) const;

 private:
  struct TEntry {
    TMDORelation* relation;
    std::unique_ptr<TMDORelation> owned;
  };
  void CheckIndex(int32_t index) const;

  TMDUniverse* universe_;
  TMDO* mdo_;
  bool owns_objects_;
  std::vector<TEntry> items_;
};

// ---- equality (names without case) ----
bool SameRelationSide(const TRelationField& a, const TRelationField& b);
bool SameMDOSide(const TMDORelationField& a, const TMDORelationField& b);
bool SameJoin(TCustomRelation& a, TCustomRelation& b);
bool SameMDOJoin(TMDORelation& a, TMDORelation& b);

// ---- side queries over tables ----
std::string OtherField(const TCustomRelation& relation, std::string_view table, bool same_side);
std::string OtherTable(const TCustomRelation& relation, std::string_view table);
bool OtherTableOf(const TCustomRelation& relation, std::string_view table, std::string& other);
bool TouchesTable(const TCustomRelation& relation, std::string_view table);
std::string SideCardinality(TCustomRelation& relation, std::string_view table);

// ---- side queries over objects (a key without "$" stands for key "$" key) ----
std::string MDOAttribute(const TMDORelation& relation, std::string_view key, bool same_side);
std::string MDOKeyOf(const TMDORelation& relation, std::string_view key, bool same_side);
std::string MDOSideCardinality(TMDORelation& relation, std::string_view key, bool same_side);

}  // namespace qel
