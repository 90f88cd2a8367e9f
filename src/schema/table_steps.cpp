// One table's evolution, step by step, with its progress messages.
#include "schema/table_steps.h"

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "schema/column_types.h"
#include "schema/database_patcher.h"
#include "schema/index_steps.h"
#include "schema/restructure.h"
#include "schema/sequences.h"
#include "schema/table_compare.h"
#include "schema/table_defaults.h"

namespace qel {
namespace {

// Column changes by SQL; false when the table asks for a rebuild ("Force Restructure").
void AlterColumns(TTableEvolution& t, std::vector<std::string>& defaults,
                  std::string& result, bool& marked) {
  std::vector<std::string> changed;
  TCompareRequest request;
  request.changed = &changed;
  request.defaults = &defaults;
  for (;;) {
    if (CompareTable(t, *t.wanted, request)) return;
    t.Notify("Re-estruturando por SQL");
    if (request.script.empty()) throw Exception("Force Restructure");
    // The existing rows get the new defaults after the columns change: the record goes
    // first, so that a run cut between the two fills them on the next run.
    if (!defaults.empty() && !marked) {
      t.patcher.SetActivity(t.live_name, kActivityDefaults, false, "aplicando defaults");
      marked = true;
    }
    t.patcher.Console(request.script);
    // With the restructure option a change ALTER cannot make is made by a rebuild.
    struct TExpected {
      TDatabasePatcher& patcher;
      ~TExpected() { patcher.SetFailureExpected(false); }
    } expected{t.patcher};
    t.patcher.SetFailureExpected(t.patcher.Restructure());
    t.patcher.ExecScript(request.script, "TABELA " + t.table);
    if (result.find("recriada por SQL") == std::string::npos) result += "recriada por SQL";
    t.altered = true;
    t.ReloadLive();
    if (!request.repeat) return;
  }
}

void Rebuild(TTableEvolution& t, std::vector<std::string>& defaults, std::string& result,
             const std::string& first_message) {
  defaults.clear();
  try {
    t.Notify("Salvando dados");
    SaveTableData(t);
    t.Notify("Re-estruturando");
    RecreateTable(t);
    t.Notify("Restaurando dados");
    RestoreTableData(t);
  } catch (const std::exception& e) {
    throw Exception(first_message + "->" + e.what());
  }
  if (!result.empty()) result += " ";
  result += Ansi("recriada por cópia");
}

void RunTableSteps(TTableEvolution& t, std::string& result) {
  if (ResumeRebuild(t)) result = Ansi("recriada por cópia");
  RefuseUncarriedComputedColumns(t, *t.wanted);
  // A record an earlier run left: its defaults were not all written. The record this run
  // sets before its own ALTER covers only the columns it adds.
  std::string data;
  const bool recovering = t.patcher.GetActivity(t.live_name, kActivityDefaults, data);
  std::vector<std::string> defaults;
  bool marked = recovering;
  try {
    AlterColumns(t, defaults, result, marked);
  } catch (const std::exception& e) {
    if (!t.patcher.Restructure()) throw;
    Rebuild(t, defaults, result, e.what());
    // The rebuilt table's rows came back with their defaults.
    if (marked && !recovering) t.patcher.SetActivity(t.live_name, kActivityDefaults, true, "");
  }
  // A copy left without a rebuild in progress holds nothing the table lacks.
  if (t.patcher.TableExists(t.CopyTableName()) && !RestructurePending(t)) {
    try {
      t.patcher.ExecScript("DROP TABLE " + t.CopyTableName(), t.CopyTableName());
      t.patcher.RemoveExistingTable(t.CopyTableName());
    } catch (const std::exception&) {
    }
  }
  t.Notify(Ansi("Analisando índices"));
  EvolveIndexes(t);
  if (t.altered || recovering) {
    if (recovering) t.Notify("Aplicando Defaults (recuperando)");
    else if (!defaults.empty()) t.Notify("Aplicando Defaults");
    ApplyDefaults(t, defaults, recovering);
  }
  CreateBlankRow(t);
  CreateSequenceTriggers(t);
}

}  // namespace

ComPtr<TqelTableMetadata> BuildDictionaryTable(TdicTablesDef& tables, const std::string& name) {
  ComPtr<TqelTableMetadata> wanted = TqelTableMetadata::Create(name);
  wanted->SetLockEscalation(tables.GetLockEscalation().c_str());
  for (int32_t i = 0; i < tables.FieldCount(); ++i) {
    const TdicFieldDef f = tables.GetField(i);
    wanted->AddField(f.Name, FieldTypeOfCode(f.Datatype), f.Size, f.Precision,
                     HasFlag(f.Flags, kFieldRequired), HasFlag(f.Flags, kFieldComputed),
                     f.Default);
  }
  for (int32_t i = 0; i < tables.IndexCount(); ++i) {
    const TdicIndexDef x = tables.GetIndex(i);
    if (x.Name.empty() && x.Fields.empty()) continue;
    wanted->AddIndex(x.Name, x.Fields, x.Filter, HasFlag(x.Flags, kIndexClustered),
                     HasFlag(x.Flags, kIndexDescending),
                     HasFlag(x.Flags, kIndexPrimary) || HasFlag(x.Flags, kIndexUnique));
  }
  return wanted;
}

void TPatcherTableSteps::EvolveTable(TDatabasePatcher& patcher, const std::string& name) {
  TdicTablesDef& tables = patcher.Dictionary().Tables;
  tables.SetTableName(name);
  const bool postgres = patcher.Dialect() == "POSTGRES";
  if (postgres) tables.SetTableName(LowerText(name));
  if (patcher.Dialect() == "ORACLE" && AnsiSameText(name, "DUAL")) return;
  TTableEvolution t(patcher, tables.TableName());
  t.live_name = postgres ? LowerText(t.table) : t.table;
  std::string result;
  try {
    FinishInterruptedDrops(t);
    t.live = ReadLiveTable(patcher, t.live_name);
    t.Notify("Analisando");
    t.wanted = BuildDictionaryTable(tables, t.table);
    t.existed = patcher.TableExists(t.table);
    RunTableSteps(t, result);
  } catch (const std::exception& e) {
    t.Notify("Erro");
    patcher.ReportError(t.live_name,
                        "Houve um erro atualizando tabela " + t.table + ":\r\n" + e.what(), false);
    try {
      IqelConnection* connection = patcher.Connection();
      if (connection->InTransaction()) connection->Commit();
    } catch (const std::exception&) {
    }
    throw Exception(e.what());
  }
  if (t.altered || t.rebuilt) ClearCachedTableMetadata(patcher.Connection());
  IqelConnection* connection = patcher.Connection();
  if (connection->InTransaction()) connection->Commit();
  t.Notify("OK " + result);
}

std::string TPatcherTableSteps::FieldTypeText(TDatabasePatcher& patcher, int32_t data_type,
                                              int32_t size, bool flag, int32_t) {
  return ColumnTypeText(patcher.Dialect(), data_type, size, flag);
}

}  // namespace qel
