// One multidimensional object (a dimension or a fact) of a universe: its identity (alias,
// name and the key "alias$name"), its tables, table relations, attributes, levels,
// outriggers and conditions, and the universe relations that touch it. The object reads
// its file on first use; inheritance of relations is applied on the first look at its
// relations; an outrigger's target is materialized as a derived object of the universe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/attribute.h"
#include "multidim/model/condition.h"
#include "multidim/model/destroy_notifier.h"
#include "multidim/model/level.h"
#include "multidim/model/outrigger.h"
#include "multidim/model/relation.h"
#include "multidim/model/small_lists.h"
#include "multidim/model/tables_schema.h"

namespace qel {

class TMDUniverse;

// The joins between the tables of one object.
class TTableRelationList : public TOwnedList<TRelation> {
 public:
  TRelation& AddTableRelation() { return Add(); }
};

inline constexpr uint8_t kMDODimension = 0;
inline constexpr uint8_t kMDOFact = 1;
inline constexpr uint8_t kMDOKindUnknown = 2;

class TMDO : public TNotifyingObject {
 public:
  // Nothing is read: an empty name is the file's base name, an empty alias the name.
  TMDO(TMDUniverse* universe, const std::string& alias, const std::string& name,
       const std::string& file_name);
  ~TMDO() override;

  // ---- identity ----
  TMDUniverse* Universe() const { return universe_; }
  const std::string& Name() const { return name_; }
  const std::string& Alias() const { return alias_; }
  const std::string& Key() const { return key_; }
  const std::string& BaseName() const { return base_name_; }
  const std::string& FileName() const { return file_name_; }
  const std::string& FileExt() const { return file_ext_; }

  // ---- loading ----
  // Once: marks the object loaded, reads its file (when it has one) and adds the default
  // level (empty name) when no level has an empty name. When reading fails, the failure is
  // kept and raised again by every later call, and the universe notes it.
  virtual void EnsureLoaded();
  // Loaded, and not failed: a failed load is raised again by every later EnsureLoaded.
  bool IsLoaded() const { return loaded_ && load_error_.empty(); }
  bool LoadFailed() const { return !load_error_.empty(); }
  // The file through the universe's loader: a class file (".mdc") or an object file.
  void LoadFromFile(const std::string& file_name);
  // The same, read on top of what is there.
  void Extend(const std::string& file_name);
  // A new, unloaded object of the same class, universe and file, not in the universe.
  virtual std::unique_ptr<TMDO> CloneAs(const std::string& name, const std::string& alias) const;

  // ---- contents (each loads the object first) ----
  TMDOTablesList& GetTables();
  TTableRelationList& GetTableRelations();
  TMDOAttributeList& GetAttributes();
  TMDOLevelList& GetLevels();
  TOutriggerList& GetOutriggers();
  uint8_t GetKind();
  int32_t GetSize();
  // Applies inheritance first.
  TMDORelationsList& GetRelations();
  // The universe relations listed for this object so far, without applying inheritance:
  // where the universe registers them.
  TMDORelationsList& ListedRelations() const { return *relations_; }
  TMDConditionList& Conditions() const { return *conditions_; }
  TMDConditionList& QualifiedConditions() const { return *qualified_conditions_; }
  void SetKind(uint8_t kind) { kind_ = kind; }
  void SetSize(int32_t size) { size_ = size; }

  // The caption given, else the alias after its first "." as a caption.
  std::string GetCaption();
  // A caption equal to the alias (case ignored) is no caption of its own.
  void SetCaption(const std::string& text);
  const std::string& StoredCaption() const { return caption_; }

  TMDOLevel* MainLevel() const { return main_level_; }
  void SetMainLevel(TMDOLevel* level) { main_level_ = level; }
  TMDOAttribute* GetKeyAttribute();
  TMDOAttribute* GetOwnerAttribute();
  TOutrigger* OwnerOutrigger() const { return owner_outrigger_; }
  void SetOwnerOutrigger(TOutrigger* outrigger) { owner_outrigger_ = outrigger; }
  bool IsToMany();
  // Every name is an attribute (a virtual one counts unless skip_virtual), or "*".
  bool HasAttributes(const std::vector<std::string>& names, bool skip_virtual);

  void BuildAttributesFromTables();
  void ApplyInheritance();
  void AddRelatedOutriggers();
  // Builds the target of an outrigger of this object as a derived object of the universe.
  TMDO& MaterializeOutrigger(TOutrigger& outrigger);

  // ---- what the loaders and the processor set ----
  uint8_t AutoAttributes = 0;
  std::string InheritedFrom;
  std::string CurrentDocument;
  std::string Transforms;
  uint8_t IsContract = 0;
  int32_t DesignLeft = 0;
  int32_t DesignTop = 0;
  int32_t DesignRight = 0;
  int32_t DesignBottom = 0;
  TqelMappingsList Mappings;
  uint8_t HasTransforms = 0;
  uint8_t IsQueryObject = 0;
  uint8_t QueryFlags[2] = {0, 0};
  TRecursion Recursions;
  uint8_t HasDegenerate = 0;
  uint8_t HasDegenerateCaption = 0;
  uint8_t InheritanceApplied = 0;
  std::vector<std::string> ExtraAliases;
  std::vector<std::string> Implements;  // sorted

 private:
  void InheritFrom(const std::string& parent, int32_t depth);
  void Dispatch(const std::string& file_name, bool merge);
  TMDO& BuildDerived(TOutrigger& outrigger, std::unique_ptr<TMDO>& made);
  void CopyOutriggerRelation(TOutrigger& outrigger, TMDORelation& source, TMDO& derived);

  TMDUniverse* universe_;
  std::string name_;
  std::string alias_;
  std::string base_name_;
  std::string key_;
  std::string caption_;
  std::string file_name_;
  std::string file_ext_;
  uint8_t kind_ = kMDOKindUnknown;
  int32_t size_ = 2147483647;
  bool loaded_ = false;
  std::string load_error_;  // the failure of the object's load, empty when none
  std::string load_error_class_;
  TMDOLevel* main_level_ = nullptr;
  TOutrigger* owner_outrigger_ = nullptr;
  std::unique_ptr<TMDOTablesList> tables_;
  std::unique_ptr<TTableRelationList> table_relations_;
  std::unique_ptr<TMDOAttributeList> attributes_;
  std::unique_ptr<TMDOLevelList> levels_;
  std::unique_ptr<TOutriggerList> outriggers_;
  std::unique_ptr<TMDConditionList> conditions_;
  std::unique_ptr<TMDConditionList> qualified_conditions_;
  std::unique_ptr<TMDORelationsList> relations_;
};

}  // namespace qel
