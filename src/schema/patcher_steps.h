// The table steps of a patcher run: comparing and altering tables, restructuring them by
// copy, indexes, defaults and blank rows, triggers, dependencies, views, procedures and
// materialized views. The patcher calls them in its run order through this interface;
// the table evolution installs its implementation at start (SetPatcherTableSteps). Until
// one is installed, a run keeps its own bookkeeping, maintenance scripts, functions and
// report catalogue, and changes no table, view or procedure of the dictionary.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel {

class TDatabasePatcher;

class IPatcherTableSteps {
 public:
  virtual ~IPatcherTableSteps() = default;
  // Brings one dictionary table to its definition (creating it when missing).
  virtual void EvolveTable(TDatabasePatcher& patcher, const std::string& table) = 0;
  // The table's dependencies, checks and triggers.
  virtual void CreateTableDependencies(TDatabasePatcher& patcher, const std::string& table) = 0;
  // Clean-up before a restructure: true once the step has succeeded; on the last attempt a
  // failure is raised instead of answered.
  virtual bool DropStaleTriggers(TDatabasePatcher& patcher, bool last) = 0;
  virtual bool DropAllProcedures(TDatabasePatcher& patcher, bool last) = 0;
  virtual bool DropAllViews(TDatabasePatcher& patcher, bool last) = 0;
  virtual void CreateViews(TDatabasePatcher& patcher) = 0;
  virtual void CreateProcedures(TDatabasePatcher& patcher) = 0;
  virtual void CreateMaterializedViews(TDatabasePatcher& patcher, const std::string& filter) = 0;
  // The dialect's type declaration of a field type (field-type code, size, flag,
  // precision).
  virtual std::string FieldTypeText(TDatabasePatcher& patcher, int32_t data_type, int32_t size,
                                    bool flag, int32_t precision);
};

// Steps that change nothing (their type declarations are the common ones).
class TNoTableSteps : public IPatcherTableSteps {
 public:
  void EvolveTable(TDatabasePatcher&, const std::string&) override {}
  void CreateTableDependencies(TDatabasePatcher&, const std::string&) override {}
  bool DropStaleTriggers(TDatabasePatcher&, bool) override { return true; }
  bool DropAllProcedures(TDatabasePatcher&, bool) override { return true; }
  bool DropAllViews(TDatabasePatcher&, bool) override { return true; }
  void CreateViews(TDatabasePatcher&) override {}
  void CreateProcedures(TDatabasePatcher&) override {}
  void CreateMaterializedViews(TDatabasePatcher&, const std::string&) override {}
};

using TPatcherStepsMaker = std::function<std::unique_ptr<IPatcherTableSteps>()>;
// Installs the table steps of every later run; an empty function puts back TNoTableSteps.
void SetPatcherTableSteps(TPatcherStepsMaker maker);
// The installed steps, or TNoTableSteps (with installed false).
std::unique_ptr<IPatcherTableSteps> MakePatcherTableSteps(bool* installed = nullptr);

}  // namespace qel
