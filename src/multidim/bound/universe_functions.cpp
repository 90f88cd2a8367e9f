/*
 * Holds a constant table of expression functions and copies it, row by row, into the function list
 * a universe passes in. The table is shared and never changes, while each list gets entries of its
 * own. A row carries either a "#" name, a whole script expression or an empty script name, and
 * that text reaches AddFunction as it stands. Adding a function means adding a row; the loop needs
 * no change.
 */
#include "multidim/bound/universe_functions.h"

#include <initializer_list>

#include "foundation/ansi.h"

namespace qel {

// Joins year and month as text and casts the result to an integer. The month is padded to two
// digits so that the values sort by date: March 2024 gives "2024" and "03", so 202403, where an
// unpadded month would give 20243.
const char kYearMonthScript[] =
    "cast(floattostr(#year(#date()),\"%.4d\")||floattostr(#month(#date()),\"%.2d\") as integer)";

namespace {

struct TCatalogueRow {
  const char* category;
  const char* name;
  const char* script_name;
  uint8_t kind;
  int32_t size;
  uint8_t type;
  const char* result_caption;
  // An initializer_list only points at its elements. They live as long as the table because the
  // rows are brace-initialized in place at namespace scope; a list assigned to a row later would
  // be left dangling.
  std::initializer_list<const char*> parameters;
  const char* description;
};

constexpr const char* kNumber = "número";
constexpr const char* kNumeric = "numero|variável numérica|expressão numérica";
// A macro rather than a constant, because only adjacent literals are joined at compile time:
// "valor" becomes "valor=numero|variável numérica|expressão numérica", the name before "=" and the
// accepted forms separated by "|".
#define QEL_NUMERIC_PARAM(name) name "=numero|variável numérica|expressão numérica"
#define QEL_V {QEL_NUMERIC_PARAM("valor")}
#define QEL_V12 {QEL_NUMERIC_PARAM("valor1"), QEL_NUMERIC_PARAM("valor2")}
#define QEL_ND {QEL_NUMERIC_PARAM("numerador"), QEL_NUMERIC_PARAM("denominador")}
#define QEL_S {"valor=string|variável string|expressão string"}

// The rows with an empty script name are also those with a nonzero size, such as codean with 13.
// Only yearmonth has kind 2, and its script is an expression instead of a single "#" name.
const TCatalogueRow kCatalogue[] = {
    {"Matemáticas", "abs", "#abs", 1, 0, 6, kNumber, QEL_V, "retorna o valor absoluto"},
    {"Matemáticas", "ceil", "#ceil", 1, 0, 3, kNumber, QEL_V,
     "retorna o arredondamento para cima (ex: 1.4=2)"},
    {"Matemáticas", "div", "#div", 1, 0, 3, kNumber, QEL_ND, "retorna a divisão inteira"},
    {"Matemáticas", "floor", "#floor", 1, 0, 3, kNumber, QEL_V,
     "retorna o arredontamento para baixo (ex: 1.4=1)"},
    {"Matemáticas", "max_num", "#max_num", 1, 0, 6, kNumber, QEL_V12,
     "retorna o máximo de dois valores"},
    {"Matemáticas", "min_num", "#min_num", 1, 0, 6, kNumber, QEL_V12,
     "retorna o mínimo de dois valores"},
    {"Matemáticas", "mod", "#mod", 1, 0, 3, kNumber, QEL_ND, "retorna o resto de uma divisão"},
    {"Matemáticas", "round", "#round", 1, 0, 3, kNumber, QEL_V,
     "retorna o arredondamento de um número decimal"},
    {"Matemáticas", "sign", "#sign", 1, 0, 3, kNumber, QEL_V,
     "retorna 0,1 ou -1 dependendo do sinal do valor de entrada"},
    {"Matemáticas", "sqrt", "#sqrt", 1, 0, 3, kNumber, QEL_V,
     "retorna a raiz quadrada de um número"},
    {"Matemáticas", "pow", "#pow", 1, 0, 6, kNumber, QEL_V12,
     "Faz a exponenciação de uma número base"},
    {"Desvio", "if", "#if", 1, 0, 6, kNumber,
     {"condição=expressão boleana", QEL_NUMERIC_PARAM("valor verdadeiro"),
      QEL_NUMERIC_PARAM("valor falso")},
     "retorna um valor dependendo de uma condição"},
    {"Texto", "extenso", "", 1, 250, 1, "string", {"valor=numero"},
     "retorna um valor por extenso de um número"},
    {"Texto", "codean", "", 1, 13, 1, "string", {"valor=numero"},
     "retorna um código EAN com dígito"},
    {"Texto", "calculadigitobarra", "", 1, 20, 1, "string", QEL_S,
     "retorna o código de barras com o dígito verificador"},
    {"Texto", "FormatCardNumber", "", 1, 20, 1, "string", QEL_S,
     "Retorna o número do cartão formatado(******9999)"},
    {"Acesso direto", "cbarrainterno", "", 1, 250, 1, "string",
     {"valor1=numero", "valor2=numero", "valor3=numero", "valor4=numero"},
     "retorna o código de barra montando por produto, cor, estampa, tamanho"},
    {"Conversão", "null_to_z", "#null_to_z", 1, 0, 6, kNumeric, {"valor=numero"},
     "retorna o valor ou zero, no caso de valor nulo"},
    {"Data", "year", "#year", 1, 0, 3, "integer", {"valor=data"}, "retorna o ano de uma data"},
    {"Data", "month", "#month", 1, 0, 3, "integer", {"valor=data"}, "retorna o mês de uma data"},
    {"Data", "day", "#day", 1, 0, 3, "integer", {"valor=data"}, "retorna o dia de uma data"},
    {"Data", "date", "#date", 1, 0, 9, "date", {""}, "retorna a data atual"},
    {"Data", "yearmonth", kYearMonthScript, 2, 0, 3, "integer", {""},
     "retorna o mês e ano correntes no formato yyyymm"},
};

#undef QEL_S
#undef QEL_ND
#undef QEL_V12
#undef QEL_V
#undef QEL_NUMERIC_PARAM

}  // namespace

void RegisterBoundUniverseFunctions(TMDFunctionList& functions) {
  for (const TCatalogueRow& row : kCatalogue) {
    TMDFunction& function = functions.AddFunction(row.name, row.script_name);
    function.Category = Ansi(row.category);
    function.Kind = row.kind;
    function.ResultSize = row.size;
    function.ResultType = row.type;
    function.ResultCaption = Ansi(row.result_caption);
    // A row written with {""} still adds one parameter, an empty text, so date and yearmonth end
    // up with a list of one entry, not an empty one.
    for (const char* parameter : row.parameters) function.Parameters.push_back(Ansi(parameter));
    function.Description = Ansi(row.description);
    function.CheckArity = 1;
  }
}

}  // namespace qel
