// The root of the multidimensional model: one universe per loaded universe file. It owns
// the objects (dimensions and facts), the relations registered between them, the
// expression functions, transforms and perspectives, and lists the table schemas of all
// its objects. Objects load their files on first use through the universe's loader.
// Paths ("alias.attribute", "alias$name.attribute") resolve to objects and attributes.
// A universe is used by one thread at a time and takes no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/function_list.h"
#include "multidim/model/measures.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_loader.h"
#include "multidim/model/perspective.h"
#include "multidim/model/relation.h"
#include "multidim/model/small_lists.h"

namespace qel {

class TMDSession;

// What the target SQL accepts, as the processor reads it.
struct TSqlCapabilities {
  // Grouping: 2 by SQL name, 1 by item position, other values by expression; with 0 a
  // member that is no plain column cannot be grouped.
  uint8_t Mode = 1;
  uint8_t Join = 0;
  uint8_t QuoteIdentifiers = 0;
  // Bit 0: the data source rejects a scalar sub-query inside an aggregate.
  uint8_t Restrictions = 0;
};

class TMDUniverse {
 public:
  using ChangeEvent = std::function<void(TMDUniverse& sender, int32_t code)>;

  TMDUniverse();
  virtual ~TMDUniverse();
  TMDUniverse(const TMDUniverse&) = delete;
  TMDUniverse& operator=(const TMDUniverse&) = delete;

  // ---- what a bound universe answers from its data source ----
  virtual void GetTableNames(std::vector<std::string>& names);
  virtual void GetTableFields(const std::string& table_name, TFieldsList& fields);
  virtual void DoChange(int32_t code);

  // ---- loading ----
  TMDModelLoader* Loader() const { return loader_.get(); }
  void SetLoader(std::shared_ptr<TMDModelLoader> loader) { loader_ = std::move(loader); }
  // Reads the universe file (or a namespace file, ".mdn") once per file name.
  virtual void LoadFromFile(const std::string& file_name);
  // Reads an extension document on top of what is there.
  void LoadExtension(const std::string& file_name);
  // A new object of this universe, added to the objects.
  TMDO& AddObject(const std::string& file_name, const std::string& name, const std::string& alias);
  const std::string& FileName() const { return file_name_; }
  // Whether a load of the universe file or of one of its objects failed: what it holds
  // then is not the documents' model, so its owner does not keep it for a later request.
  bool LoadFailed() const { return load_failed_; }
  void NoteLoadFailed() { load_failed_ = true; }
  // The generation of the documents it was read from (meta_generation.h), set by the
  // owner that keeps universes between requests, before it loads one.
  int64_t DocumentsGeneration = 0;

  // ---- owned lists ----
  TMDOList& GetObjects() { return *objects_; }
  TMDFunctionList& GetFunctions() { return *functions_; }
  TMDTransformList& GetTransforms() { return *transforms_; }
  TMDPerspectives& GetPerspectives() { return *perspectives_; }
  TSqlCapabilities& GetCapabilities() { return capabilities_; }
  TMDORelationsList& Relations() { return *relations_; }
  TMDOMeasureList& GetMeasures() { return *measures_; }
  TMDKPIList& GetKpis() { return *kpis_; }
  TMDKPIGroupList& GetKpiGroups() { return *kpi_groups_; }
  // Drops the objects, the relations and the measures: a universe file read anew.
  void ClearModel();
  // Every table schema of every object.
  const std::vector<TTablesSchema*>& GetTables() const { return tables_; }
  void RegisterTable(TTablesSchema* table) { tables_.push_back(table); }
  void UnregisterTable(TTablesSchema* table);
  // The aliases of all objects, sorted; rebuilt after the objects changed.
  const std::vector<std::string>& GetObjectNames();

  // ---- look-ups ----
  // Raises "Objeto X não encontrado" when must_exist and nothing is found.
  TMDO* GetObject(const std::string& alias, bool must_exist);
  // The object (by alias, or by key when the path has "$") and attribute a path names:
  // the longest alias from the left whose object has the rest as attribute.
  void ResolveName(const std::string& path, std::string& object_name, TMDOAttribute*& attribute,
                   TMDO*& mdo, std::string& attribute_name);
  // Raises "O atributo X não foi encontrado" when must_exist and nothing is found.
  TMDOAttribute* FindAttribute(const std::string& path, bool must_exist);
  // Raises "Não foi possível decodificar expressão:X. O objeto ou atributo não existem."
  // when must_exist and the object or attribute is missing.
  void DecodeExpr(const std::string& path, std::string& object_name, bool must_exist,
                  std::string& attribute_name);
  // "cliente$cliente.codigo": key "cliente$cliente", attribute "codigo", and the object.
  void SplitKeyPath(const std::string& text, std::string& key, TMDO*& mdo,
                    std::string& attribute_name);
  // The first relation of the object that joins through that attribute: its side's
  // attribute text and the key across. Raises for an unknown alias or attribute.
  bool FindAttributeRelation(const std::string& alias, const std::string& attribute_name,
                             std::string& attribute_text, std::string& other_key);

  // ---- relations ----
  // Lists the relation with the objects on its sides and in the relation index; the
  // caller appends it to Relations(). A derived copy must not be registered.
  void RegisterRelation(TMDORelation& relation);
  void RemoveRelation(int32_t index);
  bool RelationExists(TMDORelation& relation) const;
  // Drops the objects and relations a query run made for itself.
  void RemoveQueryObjects();

  // The relations that join (alias_a, name_a) to (alias_b, name_b), appended to out: see
  // TMDRelationSearch (relation_search.h).
  void FindRelations(const std::string& name_a, const std::string& name_b,
                     const TMDMeasureLevelList* exclude, uint8_t options,
                     const std::vector<std::string>* aliases, TMDORelationsList& out,
                     const std::string& alias_b, const std::string& alias_a);
  // Whether the relation search joins a and b (directly, through outriggers, shared
  // dimensions or a chain of objects).
  virtual bool HasRelationBetween(TMDO& a, TMDO& b);
  // The full name of the measure text names ("measures.alias.attribute"), or "" when the
  // universe has none.
  virtual std::string FindMeasureName(const std::string& text);
  // The measure of that name (its expression in AggregateExpression), or null.
  virtual TMDOAttribute* FindMeasure(const std::string& name);

  // ---- query sessions ----
  // The universe's own session, made on first use: its names start afresh after every
  // outermost run.
  TMDSession& GetSession();
  // A further session for a query, which keeps its names across runs.
  std::unique_ptr<TMDSession> NewSession();

  // The names of the stored objects whose "implements" header holds interface_name.
  void FindImplementors(const std::string& interface_name, std::vector<std::string>& list);

  // The group number the next relation element read from a file gets (from 1).
  int32_t NextRelationGroup = 1;
  std::string CurrentDocument;
  ChangeEvent OnChange;

  // Makes the objects a dotted path reaches through outriggers (path_materialization.h).
  // Raises past 100 nested materializations.
  virtual void MaterializePath(const std::string& path, bool load);

 private:
  void Dispatch(const std::string& file_name, bool merge);

  std::vector<std::string> relation_index_;  // sorted, without case
  TSqlCapabilities capabilities_;
  std::unique_ptr<TMDOList> objects_;
  std::unique_ptr<TMDORelationsList> relations_;
  std::vector<std::string> object_names_;
  bool names_dirty_ = true;
  std::vector<TTablesSchema*> tables_;
  std::unique_ptr<TMDFunctionList> functions_;
  std::unique_ptr<TMDTransformList> transforms_;
  std::unique_ptr<TMDPerspectives> perspectives_;
  std::unique_ptr<TMDOMeasureList> measures_;
  std::unique_ptr<TMDKPIList> kpis_;
  std::unique_ptr<TMDKPIGroupList> kpi_groups_;
  std::shared_ptr<TMDModelLoader> loader_;
  bool load_failed_ = false;
  std::string file_name_;
  int32_t materialize_depth_ = 0;
  std::unique_ptr<TMDSession> session_;
};

}  // namespace qel
