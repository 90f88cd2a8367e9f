// One statement's SQL for callers that want the text rather than the rows: a statement
// expanded and translated, the body of a view, and a check rule.
#include "script/script_engine.h"

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "script/script_command.h"
#include "script/sql_translator.h"

namespace qel {

// Callers work on the object held by statements_[0], so the reference is good only while that
// entry lives. Both the empty and the multiple case raise before Prepare runs, so the one
// statement is prepared only once it is known to stand alone.
TqelCommand& TqelCustomScriptEngine::ParseSingleStatement(std::string_view script) {
  last_text_ = script;
  ParseScript(last_text_);
  parsed_ = true;
  if (statements_.empty()) {
    throw Exception(Ansi("Não é possível contruir View sem nenhum comando."));
  }
  if (statements_.size() > 1) {
    throw Exception(Ansi("Não é possível construir SQL para múltiplos comandos."));
  }
  statements_[0]->Prepare();
  return *statements_[0];
}

// Unlike the view and check builders, this does not clear the translation cache first. The
// caller's sql is assigned only when the translation has succeeded.
void TqelCustomScriptEngine::ExpandToSql(std::string_view script, std::string& sql) {
  last_text_ = script;
  ParseScript(last_text_);
  parsed_ = true;
  if (statements_.size() > 1) {
    throw Exception(Ansi("Não é possível construir SQL para múltiplos comandos"));
  }
  if (statements_.empty()) throw Exception(Ansi("Não é possível construir SQL sem nenhum comando"));
  statements_[0]->Prepare();
  // TranslateStatement fills two name lists that this caller has no parameter for, so they end
  // with the call.
  std::vector<std::string> created;
  std::vector<std::string> dropped;
  sql = statements_[0]->TranslateStatement(&created, &dropped);
}

void TqelCustomScriptEngine::BuildViewSql(const std::string& view_name, std::string_view script,
                                          std::string& sql, std::vector<std::string>& dropped,
                                          std::vector<std::string>& created,
                                          std::string_view declared_columns) {
  try {
    ClearSqlTranslationCache();
    TqelCommand& command = ParseSingleStatement(script);
    const std::string select = command.TranslateStatement(&created, &dropped);
    std::string names(declared_columns);
    // Declared columns win. Otherwise the names come from the translated select, so it has to be
    // translated first: outputs ID and NAME give "ID,NAME", and view V becomes "CREATE OR ALTER
    // VIEW V(ID,NAME) AS ...".
    if (names.empty()) {
      for (const std::string& name : OutputColumnNames(select)) {
        if (!names.empty()) names += ",";
        names += name;
      }
    }
    sql = "CREATE OR ALTER VIEW " + view_name + "(" + names + ") AS " + select;
  } catch (const Exception& e) {
    // The message gains the view's name, while the class name of the first error is passed on for
    // callers that tell errors apart by it.
    throw Exception("Erro montando view " + view_name + ":\r\n" + e.Message(), e.ClassName());
  }
}

void TqelCustomScriptEngine::BuildCheckSql(std::string& sql, std::string& rule,
                                           std::vector<std::string>& dropped,
                                           std::vector<std::string>& created,
                                           std::string_view script, std::string& message) {
  try {
    ClearSqlTranslationCache();
    TqelCommand& command = ParseSingleStatement(script);
    sql = command.TranslateStatement(&created, &dropped);
    // Reached only after a successful translation, so on an error sql, rule and message keep what
    // the caller had in them.
    rule = command.check_rule;
    message = command.check_message;
  } catch (const Exception& e) {
    throw Exception("Erro codificando #check :\r\n" + e.Message(), e.ClassName());
  }
}

}  // namespace qel
