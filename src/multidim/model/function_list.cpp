// Expression functions and the built-in catalogue; see function_list.h.
#include "multidim/model/function_list.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/small_lists.h"

namespace qel {

namespace {

// Both finders come through here, so the message shows the text searched for, even when that was a
// script name.
TMDFunction* Lookup(const THashList& hash, std::string_view name, bool raise_if_missing) {
  TMDFunction* found = nullptr;
  hash.FindObject(name, found);
  if (found == nullptr && raise_if_missing) {
    throw Exception(Ansi("Função ") + std::string(name) + Ansi(" não encontrada"));
  }
  return found;
}

// One row of the catalogue. The last three numbers go unchanged into ResultType, Kind and
// CheckArity.
struct TBuiltin {
  const char* name;
  const char* category;
  const char* description;
  std::vector<const char*> parameters;
  const char* result_caption;
  uint8_t type;
  uint8_t kind;
  uint8_t check_arity;
};

}  // namespace

// Both indexes ignore case, so "SUM" finds "sum" and adding both is a duplicate.
TMDFunctionList::TMDFunctionList() : names_(1000), script_names_(1000) {
  names_.SetCaseInsensitive(true);
  script_names_.SetCaseInsensitive(true);
}

// The reference stays good while the list grows, because the vector holds pointers and the
// functions themselves do not move.
TMDFunction& TMDFunctionList::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return *items_[static_cast<size_t>(index)];
}

// The function enters both indexes before the list takes ownership, so a duplicate name leaves
// items_ as it was and the new function is freed on the way out.
TMDFunction& TMDFunctionList::AddFunction(const std::string& name, const std::string& script_name) {
  auto function = std::make_unique<TMDFunction>();
  function->Name = name;
  function->ScriptName = script_name;
  names_.Add(name, function.get());
  // An empty script name is not indexed, so several functions may go without one; they are then
  // found by name only.
  if (!script_name.empty()) {
    try {
      script_names_.Add(script_name, function.get());
    } catch (...) {
      // The name was indexed a moment ago; left there, it would point to the function that is
      // freed when the exception leaves.
      names_.Remove(name);
      throw;
    }
  }
  // The indexes hold the raw pointer, which stays valid because only its owner moves.
  return *items_.emplace_back(std::move(function));
}

TMDFunction* TMDFunctionList::FindFunction(std::string_view name, bool raise_if_missing) const {
  return Lookup(names_, name, raise_if_missing);
}

TMDFunction* TMDFunctionList::FindByScriptName(std::string_view script_name,
                                               bool raise_if_missing) const {
  return Lookup(script_names_, script_name, raise_if_missing);
}

// Each name serves as script name too. A second call on the same list raises the duplicate error
// at the first row, "sum".
void RegisterBuiltinFunctions(TMDFunctionList& functions) {
  // The parameter lists p1 and p2 are shared by the aggregate rows: "union" takes two values, the
  // others one.
  const std::vector<const char*> p1 = {"valor=numero|variável numérica|expressão numérica"};
  const std::vector<const char*> p2 = {"valor1=numero|variável numérica|expressão numérica",
                                       "valor2=numero|variável numérica|expressão numérica"};
  const char* agg = "Agregadas";
  const char* num = "número";
  // The "sum" row ends in 6, 0, 1: ResultType 6, Kind 0 for an aggregate, CheckArity 1. The four
  // rows after "union" have Kind 1, and "list" and "prompt" are the ones with CheckArity 0.
  // "prompt" holds its three parts in a single parameter string, so its Parameters has one entry.
  const std::vector<TBuiltin> catalogue = {
      {"sum", agg, "retorna a soma em um grupo de registros", p1, num, 6, 0, 1},
      {"min", agg, "retorna o menor valor em um grupo de registros", p1, num, 6, 0, 1},
      {"max", agg, "retorna o maior valor em um grupo de registros", p1, num, 6, 0, 1},
      {"avg", agg, "retorna a média simples de um grupo de registros", p1, num, 6, 0, 1},
      {"count", agg, "retorna a contagem de um grupo de registros", p1, num, 3, 0, 1},
      {"countd", agg, "retorna a contagem distinta (sem duplicados) de um grupo de registros", p1,
       num, 3, 0, 1},
      {"rank", agg, "retorna o ranking do valor no grupo", p1, num, 3, 0, 1},
      {"drank", agg, "retorna o ranking decrescente do valor no grupo", p1, num, 3, 0, 1},
      {"rsum", agg, "retorna a soma acumulada do valor no grupo", p1, num, 6, 0, 1},
      {"drsum", agg, "Retorna a soma acumulada decrescente do valor no grupo", p1, num, 6, 0, 1},
      {"none", agg, "força o uso da medida sem agregação", p1, num, 6, 0, 1},
      {"union", agg, "retorna a uniao dos membros da medida", p2, num, 6, 0, 1},
      {"list", "Prompt", "retorna uma lista", {"nome=expressão"}, "valor", 0, 1, 0},
      {"literal", "Acesso direto", "passa a expressão diretamente para o interpretador de scripts",
       {"valor=texto"}, "valor", 0, 1, 1},
      {"relation", "Acesso direto", "busca o atributo de ligação entre uma dimensão e um fato",
       {"nome do fato=texto", "nome da dimensão=texto"}, "atributo", 0, 1, 1},
      {"prompt", "Prompt", "retorna um valor alimentado pelo usuário",
       {"nome=texto,tamanho=texto,tipo_dados=texto"}, "valor", 0, 1, 0},
  };
  for (const TBuiltin& row : catalogue) {
    TMDFunction& function = functions.AddFunction(row.name, row.name);
    function.Category = Ansi(row.category);
    function.Description = Ansi(row.description);
    // Parameters keep the order of the row, and ResultSize keeps its default of 0.
    for (const char* parameter : row.parameters) function.Parameters.push_back(Ansi(parameter));
    function.ResultCaption = Ansi(row.result_caption);
    function.ResultType = row.type;
    function.Kind = row.kind;
    function.CheckArity = row.check_arity;
  }
}

}  // namespace qel
