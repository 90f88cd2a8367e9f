/*
 * Checks how the OData filter and select parsers read a text into a tree, write that tree back, or
 * refuse the text. Most cases are table rows that become parameters of a test shared with the
 * other dialect; the kind in a row decides which parser class RunParser uses. The tests after the
 * tables cover what a row cannot express: reading select entries singly, changing a parsed tree
 * before it is written, and comparing node types. Each of them parses first and then walks the
 * tree of its own local parser, so they share no state and can run in any order.
 */
#include "multidim/expressions/odata_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "parse_run.h"

namespace qel::expr_test {
namespace {

// RunParser maps this kind to TODataFilterParser, which takes a bare condition, and the next one
// to TODataExprParser, which takes a whole select text.
constexpr TParserKind kFilter = TParserKind::kODataFilter;
constexpr TParserKind kSelect = TParserKind::kODataSelect;

// In a picture, an operator stands before the operand it introduces, and a chain stays flat in
// text order: "a add b sub c mul d" gives one list with no grouping by precedence. The written
// text need not equal the input. Call arguments lose the space after the comma, and an argument of
// several items gains brackets, so "mod(3 add id, 2)" comes back as "mod((3 add id),2)". Case
// matters for some words only: "EQ" and "AND" are accepted and written in lower case, while "ADD"
// is refused. Error messages are compared as UTF-8, so the accented literals must stay in that
// encoding.
const std::vector<TParseCase> kFilters = {
    {"WordOperators", kFilter, "Price gt 10 and Name eq 'x'", "G[Price, gt#4 i:10, and#15 Name, eq#2 s'x']",
     "Price gt 10 and Name eq 'x'"},
    {"AllComparisons", kFilter, "a eq 1 or b ne 2 or c lt 3 or d le 4 or e gt 5 or f ge 6",
     "G[a, eq#2 i:1, or#16 b, ne#7 i:2, or#16 c, lt#3 i:3, or#16 d, le#6 i:4, or#16 e, gt#4 i:5, or#16 f, ge#5 i:6]",
     "a eq 1 or b ne 2 or c lt 3 or d le 4 or e gt 5 or f ge 6"},
    {"Arithmetic", kFilter, "a add b sub c mul d div e mod f", "G[a, add#10 b, sub#11 c, mul#14 d, div#12 e, mod#13 f]",
     "a add b sub c mul d div e mod f"},
    {"ModuloCall", kFilter, "mod(id, 2) eq 1 and id mod 2 eq mod(3 add id, 2)",
     "G[mod(G[id]; G[i:2]), eq#2 i:1, and#15 id, mod#13 i:2, eq#2 mod(G[i:3, add#10 id]; G[i:2])]",
     "mod(id,2) eq 1 and id mod 2 eq mod((3 add id),2)"},
    {"ModuloCallInASelect", kSelect, "select mod(id, 2) as m, id mod 2 as n, id add mod(id, 3)",
     "Root[Sel[Mem[mod(G[id]; G[i:2])] as m, Mem[id, mod#13 i:2] as n, Mem[id, add#10 mod(G[id]; G[i:3])]], W[]]",
     "select mod(id,2) as m, (id mod 2) as n, (id add mod(id,3))"},
    {"BracketSet", kFilter, "Id in [1,2,3]", "G[Id, in#8 set:[1,2,3]]", "Id in [1,2,3]"},
    {"NotInBracketSet", kFilter, "Id not in [1,2] and a eq 1", "G[Id, not in#9 set:[1,2], and#15 a, eq#2 i:1]",
     "Id not in [1,2] and a eq 1"},
    // What follows ":" and its token is refused rather than dropped.
    {"ColonWithOptionsBeforeAComparison", kFilter, "a:b{o} eq 1", "", "Esperado Fim da Expressão mas encontrado \"eq\""},
    {"TextAfterTheFilter", kFilter, "a eq 1) or (1 eq 1", "", "Esperado Fim da Expressão mas encontrado \")\""},
    {"SignedNumberAfterAdd", kFilter, "a add -1", "G[a, add#10 i:-1]", "a add -1"},
    {"SignedNumberAfterComparison", kFilter, "Price gt -5", "G[Price, gt#4 i:-5]", "Price gt -5"},
    {"PropertyPath", kFilter, "Customer/Name eq 'a'", "G[Customer/Name, eq#2 s'a']", "Customer/Name eq 'a'"},
    {"BetweenIsFlat", kFilter, "x between 1 and 5", "G[x, between#21 i:1, and#15 i:5]", "x between 1 and 5"},
    {"UpperCaseWords", kFilter, "Price EQ 10 AND x Is Not null", "G[Price, eq#2 i:10, and#15 x, is not#20 null]",
     "Price eq 10 and x is not null"},
    {"Functions", kFilter, "startswith(Name, 'A') and f(a add b)", "G[startswith(G[Name]; G[s'A']), and#15 f(G[a, add#10 b])]",
     "startswith(Name,'A') and f((a add b))"},
    {"BlockOptionsOutsideParentheses", kFilter, "(a add b){o} mul c", "G[G[a, add#10 b]{o}, mul#14 c]",
     "(a add b){o} mul c"},
    {"ListArgumentsAreMembers", kFilter, "list(a as x, b)", "G[list(Mem[a] as x; Mem[b])]", "list(a as x,b)"},
    {"ParenthesisedListIsNoSet", kFilter, "Id in (1,2)", "",
     "Esperado Fim de Bloco de Expressão mas encontrado \",\""},
    {"UpperCaseAdd", kFilter, "a ADD b", "", "Operador de expressão inválido ADD"},
    {"SymbolComparison", kFilter, "a = 1", "", "Operador inválido:="},
    {"SymbolArithmetic", kFilter, "a + 1", "", "Operador inválido:+"},
    {"TextEndsInsideSet", kFilter, "Id in [1, 2", "", "Esperada \",\""},
    {"MemberNotFollowedByComma", kFilter, "Id in [1 2]", "", "Esperada \",\""},
    {"EmptySet", kFilter, "Id in []", "", "Operador inválido:]"},
    {"DanglingOperator", kFilter, "a eq", "", "Esperada expressão mas encontrado final de bloco"},
    {"ColonSkipsOneToken", kFilter, "a eq b: eq 'x'", "G[a, eq#2 b, eq#1 s'x']", "a eq b : : 'x'"},
    {"ColonWithoutOperand", kFilter, ": a eq 1", "", "Esperada expressão mas encontrado \":\""},
    // A "-" before the first operand negates it, as in MDQ; after an operator it signs only a
    // number, and anywhere else it is refused.
    {"LeadingMinusOfAName", kFilter, "-Price gt 1", "G[-#11 Price, gt#4 i:1]", " - Price gt 1"},
    {"LeadingMinusApartFromTheName", kFilter, "- Price gt 1", "G[-#11 Price, gt#4 i:1]", " - Price gt 1"},
    {"LeadingMinusInACall", kFilter, "abs(-Price) gt 1", "G[abs(G[-#11 Price]), gt#4 i:1]", "abs(( - Price)) gt 1"},
    {"MinusOfANameAfterAnOperator", kFilter, "a mul -b", "", "Operador inválido:-"},
    {"MinusBetweenOperands", kFilter, "a - b", "", "Operador inválido:-"},
    {"NegativeNumberAfterAConnector", kFilter, "a eq 1 and -2 lt b", "G[a, eq#2 i:1, and#15 i:-2, lt#3 b]",
     "a eq 1 and -2 lt b"},
};
// ParseCaseName takes the test name from the row, and GoogleTest requires those names to be unique
// within one instantiation, so a new row needs a name not yet used in its table.
INSTANTIATE_TEST_SUITE_P(Filters, ExprParse, testing::ValuesIn(kFilters), ParseCaseName);

// The picture has two parts, the select list and the condition, and the second stays as an empty
// "W[]" when the text has no "where". Unlike a filter, the condition is grouped by comparison: "x
// between 1 and 5 or y eq 2" becomes two groups, with the "and" kept inside the first, and is
// written with brackets around each. A leading minus on a name is written with a space on both
// sides, which explains the double space in "c,  - id".
const std::vector<TParseCase> kSelects = {
    {"MembersAndList", kSelect, "select a as x, list(b)", "Root[Sel[Mem[a] as x, Sub[Mem[b]]], W[]]",
     "select a as x, list(b)"},
    {"ListWithAliasKeepsItOutside", kSelect, "select list(b, c) as l", "Root[Sel[Sub[Mem[b], Mem[c]] as l], W[]]",
     "select list(b, c) as l"},
    {"PathMembers", kSelect, "select Customer/Name, Total mul 2 as t", "Root[Sel[Mem[Customer/Name], Mem[Total, mul#14 i:2] as t], W[]]",
     "select Customer/Name, (Total mul 2) as t"},
    {"WhereBetween", kSelect, "select a where x between 1 and 5 or y eq 2",
     "Root[Sel[Mem[a]], W[P[M[x], between#21 M[i:1], and#15 M[i:5]], or#16 P[M[y], eq#2 M[i:2]]]]",
     "select a where (x between 1 and 5) or (y eq 2)"},
    {"CollectionIsNoList", kSelect, "select collection(a)", "Root[Sel[Mem[collection(G[a])]], W[]]",
     "select collection(a)"},
    // A negative number written back after "select", where the scanner expects no operand,
    // reads again as the same number.
    {"NegativeNumberInParentheses", kSelect, "select (-3), a", "Root[Sel[Mem[Mem[i:-3]], Mem[a]], W[]]",
     "select -3, a"},
    {"NegativeNumberFirst", kSelect, "select -3 as c, - id as n", "Root[Sel[Mem[i:-3] as c, Mem[-#11 id] as n], W[]]",
     "select -3 as c,  - id as n"},
    {"BetweenPromptTakesThirdOperand", kSelect, "select a where x between prompt('p') and y eq 2", "",
     "Esperado operador boleano, final ou separador de parâmetros mas encontrado \"eq\""},
};
// The prefix keeps these tests apart from the filter ones, so a row name may appear in both
// tables.
INSTANTIATE_TEST_SUITE_P(Selects, ExprParse, testing::ValuesIn(kSelects), ParseCaseName);

// The select list's entries, written back one by one as the gateway splits them.
TEST(ODataSelect, EntriesWriteBackOneByOne) {
  odata_parser::TODataExprParser parser;
  parser.Parse("select a as x, list(b)");
  // The pointer leads into the tree obtained from the parser; the test does not free it and uses
  // it only while the parser is alive.
  odata_parser::TMDQSelectBlock* list = parser.GetRoot()->SelectBlock();
  // These two checks are ASSERTs because the lines below dereference the list and ask for its
  // second member; an EXPECT would carry on with a null pointer or a missing entry.
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetMember(0)->GetText(), "a as x");
  EXPECT_EQ(list->GetMember(1)->GetText(), "list(b)");
  // GetText includes the alias, whereas ExpressionText leaves it out: "a as x" splits into "a" and
  // "x".
  EXPECT_EQ(list->GetMember(0)->ExpressionText(), "a");
  EXPECT_EQ(list->GetMember(0)->Alias(), "x");
}

// The gateway renames variables and rewrites operator texts and "f:" options in place,
// then writes the tree back as an MDQ text.
TEST(ODataFilter, RewrittenInPlace) {
  odata_parser::TODataFilterParser parser;
  parser.Parse("Customer/Name eq 'a' and sum(Total){f:Total gt 1} gt 10");
  // A reference, not a copy, so that the edits below reach the tree that GetText writes at the
  // end.
  odata_parser::TExprBlock& root = *parser.Root();
  root.GetChild(0)->SetName("customer.name");
  // An item carries the operator in front of it, so item 1 is "eq 'a'", item 2 is "and sum(...)"
  // and item 3 is "gt 10". Item 0 has no operator, and item 2 keeps its "and".
  root.GetItem(1).operator_text = "=";
  root.GetItem(3).operator_text = ">";
  // The option is held as plain text without its braces, so the "gt" inside it is not an operator
  // item of the root and has to be replaced separately.
  root.GetChild(2)->GetOptions()[0] = "f:Total > 1";
  // The result is no longer a valid filter for this parser, which refuses "=" as an operator, so
  // it cannot be checked by parsing it again here.
  EXPECT_EQ(root.GetText(), "customer.name = 'a' and sum(Total){f:Total > 1} > 10");
}

// The two dialects keep node classes of their own.
TEST(ODataFilter, NodesAreOfTheirOwnDialect) {
  odata_parser::TODataFilterParser parser;
  parser.Parse("a eq 1");
  odata_parser::TExprNode* node = parser.Root()->GetChild(0);
  // The cast checks the type of the node at run time, while the next check compares the two
  // classes at compile time. The extra parentheses there keep the macro from splitting its
  // argument at the comma between the template arguments.
  EXPECT_NE(dynamic_cast<odata_parser::TExprVar*>(node), nullptr);
  EXPECT_FALSE((std::is_same_v<odata_parser::TExprVar, md_expr::TExprVar>));
}

}  // namespace
}  // namespace qel::expr_test
