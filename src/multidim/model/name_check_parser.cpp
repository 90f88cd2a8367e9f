/*
 * Checks the names in an expression as its tree is built, so that a bad one raises an exception
 * with a message for the user. Each node first goes through the base parser; then calls are looked
 * up among the universe's functions and variables among its measures and attributes. The option
 * text of both goes on to one routine, which reads levels, parameters and breaks from it and looks
 * up the objects they name. The first name that fails ends the parse. Lookups go to the universe
 * held by reference, which must outlive the parser.
 */
#include "multidim/model/name_check_parser.h"

#include <memory>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/expression_options.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

// These names stand for no object of the universe, so level and break options accept them without
// a lookup.
bool IsSpecialLevelName(const std::string& name) {
  for (const char* special : {"_report", "_top", "_line", "_break", "~"}) {
    if (SameName(name, special)) return true;
  }
  return false;
}

// Cuts each declared parameter at its "=", so "a=1" and "b" are listed as "a,b" in the arity
// message.
std::string ParameterList(const TMDFunction& function) {
  std::string text;
  for (const std::string& parameter : function.Parameters) {
    if (!text.empty()) text += ",";
    text += parameter.substr(0, parameter.find('='));
  }
  return text;
}

}  // namespace

TMDExprParser::TMDExprParser(TMDUniverse& universe, std::string default_object)
    : universe_(universe), default_object_(std::move(default_object)) {}

// The base class handles the node before any check reads it. Nodes that are neither calls nor
// variables pass unchecked.
void TMDExprParser::DoNode(md_expr::TExprNode& node) {
  md_expr::TExprParser::DoNode(node);
  if (!CheckNames) return;
  if (auto* call = dynamic_cast<md_expr::TExprFunc*>(&node)) {
    CheckCall(*call);
  } else if (auto* variable = dynamic_cast<md_expr::TExprVar*>(&node)) {
    CheckName(*variable);
  }
}

void TMDExprParser::CheckCall(const md_expr::TExprFunc& call) {
  const std::string name = call.GetName();
  const TMDFunction* function = universe_.GetFunctions().FindFunction(name, false);
  if (function == nullptr) throw Exception(Ansi("Função \"") + name + Ansi("\" não existe"));
  const auto count = static_cast<size_t>(call.GetCount());
  // A function with CheckArity 0 takes any number of arguments; otherwise the count must equal the
  // declared one, parameters written with "=" included.
  if (function->CheckArity != 0 && count != function->Parameters.size()) {
    throw Exception(Ansi("A função \"") + name + "\" deve possuir " + std::to_string(function->Parameters.size()) +
                    Ansi(" parâmetro(s): ") + ParameterList(*function));
  }
  // Options on a call without arguments are not checked.
  if (count > 0 && !call.GetOptions().empty()) {
    CheckOptions(call.GetOptionsText());
  }
}

bool TMDExprParser::IsAttribute(const std::string& path) {
  // A path that leads nowhere ("no relation between ...") is no attribute either.
  try {
    return universe_.FindAttribute(path, false) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// The lookups stop at the first hit: a measure, then the name as a full path, then the name under
// the default object. With "Sales" as default, "Qty" is tried last as "Sales.Qty".
void TMDExprParser::CheckName(const md_expr::TExprVar& variable) {
  const std::string name = variable.GetName();
  const bool known = !universe_.FindMeasureName(name).empty() || IsAttribute(name) ||
                     (!default_object_.empty() && IsAttribute(default_object_ + "." + name));
  if (!known) throw Exception("O attributo \"" + name + Ansi("\" não existe"));
  CheckOptions(variable.GetOptionsText());
}

// The errors of level and break names are caught and raised again with a prefix, so the user
// learns which option is meant. Parameter errors already say so and pass through as they are.
void TMDExprParser::CheckOptions(const std::string& options) {
  TMDMeasureLevelList levels;
  ReadLevelOption(options, levels);
  for (const auto& level : levels) {
    if (IsSpecialLevelName(level->LevelName)) continue;
    try {
      // A level may name an object alone; a break, further down, must name an attribute.
      CheckObjectName(level->LevelName, true);
    } catch (const Exception& error) {
      throw Exception(Ansi("Erro na expressão de nível: ") + error.what());
    }
  }
  // A filter ("f:") is checked when the member turns it into conditions: its names may
  // be sub-queries of the member, which do not exist yet.
  TMDMethodParamList params;
  ReadParamOption(options, params);
  for (const auto& param : params) CheckParameter(param->Name);
  std::vector<std::string> breaks;
  bool is_row_break = false;
  ReadBreakOption(options, breaks, is_row_break);
  for (const std::string& entry : breaks) {
    if (IsSpecialLevelName(entry)) continue;
    try {
      CheckObjectName(entry, false);
    } catch (const Exception& error) {
      throw Exception(Ansi("Erro na expressão de quebra: ") + error.what());
    }
  }
}

// The last dot separates object and parameter: "Sales.Region" asks for "Region" of "Sales". An
// object without tables is reported as missing, and that test must come before the first table is
// read below. Only that table's interface is searched.
void TMDExprParser::CheckParameter(const std::string& name) {
  std::string object;
  std::string parameter;
  SplitAtLastDot(name, object, parameter);
  TMDO& mdo = universe_.GetObjects().GetByAlias(object);
  TMDOTablesList& tables = mdo.GetTables();
  if (tables.Count() == 0) {
    throw Exception(Ansi("Erro nos parâmetros da medida: O objeto \"") + object +
                    Ansi("\" não existe"));
  }
  bool known = false;
  // A failure to build the definitions counts as an unknown parameter, so the user gets the
  // message below and not the inner error.
  try {
    const std::unique_ptr<TQELSymbolDefs> defs = TQELSymbolDefs::CreateForInterface(
        tables.GetItem(0).MethodName, true, TQELCustomSymbolDefs::kParamKind);
    known = defs->IndexOf(parameter) >= 0;
  } catch (const std::exception&) {
    known = false;
  }
  if (!known) {
    throw Exception(Ansi("Erro nos parâmetros da medida: O parâmetro ") + parameter +
                    " do objeto \"" + object + Ansi("\" não existe"));
  }
}

// For "Sales.Foo" with alias "Sales" and no decoded attribute, the text from position 6 on, "Foo",
// is taken, so the last message can name what is missing.
void TMDExprParser::CheckObjectName(const std::string& name, bool may_stand_alone) {
  std::string alias;
  std::string attribute;
  TMDO* mdo = nullptr;
  try {
    universe_.DecodeExpr(name, alias, false, attribute);
    mdo = &universe_.GetObjects().GetByAlias(alias);
  } catch (const std::exception&) {
    throw Exception("O objeto \"" + alias + Ansi("\" não existe"));
  }
  // The decoder leaves out an attribute the object lacks: take what follows the alias.
  if (attribute.empty() && name.size() > alias.size() + 1) attribute = name.substr(alias.size() + 1);
  // A bare object name ends here for levels. For breaks the empty attribute goes on to the lookup.
  if (may_stand_alone && attribute.empty()) return;
  if (mdo->GetAttributes().Find(attribute) == nullptr) {
    throw Exception("O atributo \"" + attribute + "\" do objeto " + alias + Ansi(" não existe"));
  }
}

}  // namespace qel
