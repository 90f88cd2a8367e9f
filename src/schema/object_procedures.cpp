// Stored procedures: the dictionary's texts through the dialect directives, run whole;
// the clean-up before a restructure drops the patcher's own on Firebird.
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/database_patcher.h"
#include "schema/dialect_preprocessor.h"
#include "schema/object_steps.h"
#include "schema/patcher_helpers.h"

namespace qel {

// Creates the dictionary's stored procedures and describes which ones a clean-up may drop.
// CreateProcedure does the work for both creating loops: it applies the dialect directives, skips
// a script already made as it stands, and otherwise runs it. CreateProceduresNamed makes those a
// table depends on and CreateProcedures the rest; both use the same done mark, so a procedure made
// by one is passed over by the other. DropAllProcedures only fills in a description, and
// CleanObjects does the dropping.
void TPatcherObjectSteps::CreateProcedure(TDatabasePatcher& patcher,
                                          const TdicSimpleDef& procedure) {
  if (procedure.Body.empty()) {
    throw Exception(Ansi("Não é possível criar Procedure sem nenhum comando"));
  }
  const std::string script =
      TrimText(PreprocessDialect(patcher.Dialect(), procedure.Name, procedure.Body));
  // A body may be meant for other dialects only; when the directives leave nothing for this one,
  // that is no error, unlike an empty body in the dictionary.
  if (script.empty()) return;
  if (MadeAsBefore(patcher, TOwnedKind::kProcedure, procedure.Name, script)) return;
  try {
    // Ownership is recorded before the script runs, so a created procedure is not left without its
    // record. The text is recorded only after success, so a failed script does not count as made.
    RecordOwned(patcher, TOwnedKind::kProcedure, procedure.Name);
    patcher.ExecStatement(script);
    RecordMadeText(patcher, TOwnedKind::kProcedure, procedure.Name, script);
  } catch (const std::exception& e) {
    const std::string message = *e.what() ? std::string(e.what()) : script;
    throw Exception("ERRO CRIANDO PROCEDURE " + procedure.Name + ":" + message + "\r\n" + script);
  }
}

void TPatcherObjectSteps::CreateProceduresNamed(TDatabasePatcher& patcher,
                                                const std::string& name) {
  patcher.Notify("", "Criando " + name);
  TdicSpDef& procedures = patcher.Dictionary().Procedures;
  for (int32_t i = 0; i < procedures.Count(); ++i) {
    const TdicSimpleDef procedure = procedures.GetProc(i);
    // The loop goes on after a match, so every pending entry with this name is made.
    if (procedure.Done || !AnsiSameText(procedure.Name, name)) continue;
    CreateProcedure(patcher, procedure);
    procedures.MarkDone(i);
  }
}

void TPatcherObjectSteps::CreateProcedures(TDatabasePatcher& patcher) {
  patcher.Notify("", "Criando Stored Procedures");
  TdicSpDef& procedures = patcher.Dictionary().Procedures;
  for (int32_t i = 0; i < procedures.Count(); ++i) {
    const TdicSimpleDef procedure = procedures.GetProc(i);
    if (procedure.Done) continue;
    patcher.Notify(procedure.Name, "Criando procedure");
    try {
      CreateProcedure(patcher, procedure);
    } catch (const std::exception& e) {
      // On SQL Server a failure is only notified, and the procedure is still marked done, so the
      // remaining ones get their turn. Other dialects stop at the first failure.
      if (patcher.Dialect() != "MSSQL") throw;
      patcher.Notify("", "Erro criando SP " + procedure.Name + ":" + e.what());
    }
    procedures.MarkDone(i);
  }
}

bool TPatcherObjectSteps::DropAllProcedures(TDatabasePatcher& patcher, bool last) {
  return CleanObjects(patcher, last, "Apagando todas as stored procedures...", [&](TObjectClean& clean) {
    // On other dialects the catalog query stays empty, and CleanObjects then reports success
    // without dropping anything.
    if (CurrentDialect(patcher) == "FIREBIRD") {
      clean.catalog = "SELECT DISTINCT RDB$PROCEDURE_NAME FROM RDB$PROCEDURES WHERE "
                      "RDB$SYSTEM_FLAG IS NULL or RDB$SYSTEM_FLAG = 0";
    }
    clean.what = "PROCEDURE";
    clean.kind = TOwnedKind::kProcedure;
    TdicSpDef& procedures = patcher.Dictionary().Procedures;
    for (int32_t i = 0; i < procedures.Count(); ++i) clean.named.push_back(procedures.GetProc(i).Name);
    // The procedures the generated scripts make (compact_all calls the compactions of the
    // materialized views): they hold the others and are made again by their scripts.
    for (const std::string& name : OwnedNames(patcher, TOwnedKind::kScriptProcedure)) {
      clean.named.push_back(name);
    }
    clean.failure = Ansi("Não é possível limpar stored procedures da base");
  });
}

}  // namespace qel
