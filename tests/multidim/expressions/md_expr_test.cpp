/*
 * Runs texts through the expression parser and compares the tree and the text written back from it
 * with what each table row expects. One parameterized test body serves three tables: free
 * expressions, conditions, and whole statements. A row either describes a tree, which must also
 * survive being written and parsed again, or names the exact error with which the text is refused.
 * The rows share no state, so each can be read and changed alone, but a change in the dump
 * notation, the writer's spacing or an error message touches many rows at once.
 */
#include "multidim/expressions/md_expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_run.h"

namespace qel::expr_test {
namespace {

using K = TParserKind;

// A text parses into the expected tree and writes back as expected; the written text
// parses into the same tree.
TEST_P(ExprParse, TreeAndWriteBack) {
  // A row's values stand in this order: its name, the parser kind to use, the source text, the
  // expected tree dump, and the expected written text or error message.
  const TParseCase& c = GetParam();
  // One call does all the work: it parses the text, writes the tree back, and parses and writes
  // the result once more. The checks below only compare what it collected, so they can come in any
  // order after the error check.
  const TParseOutcome outcome = RunParser(c.kind, c.text);
  // An empty dump marks a text that must be refused, and the written column then holds the
  // complete error message. For "mod" alone that is the message about a missing expression. A text
  // that is accepted but yields nothing still needs its dump: the empty expression expects "G[]"
  // and "update x" expects "Root[]", both with an empty written text. Leaving the dump out there
  // would turn the row into an error case.
  if (c.dump.empty()) {
    // When a text that should be refused parses after all, the error is empty and the comparison
    // fails. The tree is printed then, to show how the text was understood.
    EXPECT_EQ(outcome.error, c.written) << "tree: " << outcome.dump;
    // A refused text has no tree to write or read back, so the remaining checks do not apply.
    return;
  }
  // Stops at an unexpected error, so that the failure shows the parser's message and not a series
  // of mismatches against empty results.
  ASSERT_EQ(outcome.error, "");
  // In the dump an operator stands before its right operand with its code after "#", as in "+#10
  // b". Integers read "i:1", floats "f:2.5", booleans "b:true" and strings "s'a'". Sets read
  // "set:[1,2]", function arguments are parted by ";", and options follow in braces. The spelling
  // matters as well as the code, since "mod" and "\" share 13 while "+" and "||" share 10.
  EXPECT_EQ(outcome.dump, c.dump);
  // The written text is compared exactly, blanks included: "not a" is written with a blank before
  // it, and "f(a, b)" loses the one after its comma. Values are written in normal form, not as
  // typed. 0x1F becomes 31, keywords become lower case, and floats keep fifteen significant digits
  // without an exponent, so 0.12345678901234567 becomes 0.123456789012346. A string holding a
  // single quote is written in double quotes.
  EXPECT_EQ(outcome.written, c.written);
  // The second tree is compared with the normalized form and not with the dump, because writing
  // may add or drop brackets without changing the meaning. "(a) + b" parses to "G[G[a], +#10 b]"
  // but is written "a + b", which has no inner group. In a condition it goes the other way: "a =
  // 1" is written "(a = 1)", and those brackets read back as a nested condition. Comparing with
  // the dump would fail both.
  EXPECT_EQ(outcome.reparsed, outcome.normalized) << "written: " << outcome.written;
  // One write settles the text: written again it stays the same.
  EXPECT_EQ(outcome.rewritten, outcome.written);
}

// The tree keeps operands in source order and applies no precedence: "a + b * c" is three operands
// in one group, and only brackets in the source open an inner one. "between" is flat too, and its
// "and" carries the same code 15 as the boolean one. After "in", round brackets make a set, which
// is written back in square ones. A minus apart from an unsigned number becomes its sign, so "- 1"
// is the integer -1, while in "- -3" the number already has its sign and the first minus stays an
// operator.
const std::vector<TParseCase> kExpressions = {
    {"Empty", K::kExpr, "", "G[]", ""},
    {"Precedence", K::kExpr, "a + b * c", "G[a, +#10 b, *#14 c]", "a + b * c"},
    {"NotAndExists", K::kExpr, "not a and exists b", "G[not a, and#15 exists b]", " not a and exists b"},
    {"UpperCaseWords", K::kExpr, "a AND b OR c", "G[a, and#15 b, or#16 c]", "a and b or c"},
    {"Comparisons", K::kExpr, "a <> b = c >= d <= e < f > g",
     "G[a, <>#7 b, =#2 c, >=#5 d, <=#6 e, <#3 f, >#4 g]", "a <> b = c >= d <= e < f > g"},
    {"IsNot", K::kExpr, "a IS NOT null", "G[a, is not#20 null]", "a is not null"},
    {"BetweenIsFlat", K::kExpr, "x between 1 and 5", "G[x, between#21 i:1, and#15 i:5]", "x between 1 and 5"},
    {"ModuloWords", K::kExpr, "a mod b \\ c - d / e", "G[a, mod#13 b, \\#13 c, -#11 d, /#12 e]",
     "a mod b \\ c - d / e"},
    // "mod" where an operand stands, before "(", calls the function; after an operand it is
    // the operator, "(" or not.
    {"ModuloCall", K::kExpr, "mod(a, 2) + 1", "G[mod(G[a]; G[i:2]), +#10 i:1]", "mod(a,2) + 1"},
    {"ModuloCallAfterAnOperator", K::kExpr, "a * mod(b, c) mod mod(d, 2)",
     "G[a, *#14 mod(G[b]; G[c]), mod#13 mod(G[d]; G[i:2])]", "a * mod(b,c) mod mod(d,2)"},
    {"ModuloOperatorBeforeABracket", K::kExpr, "a mod (b)", "G[a, mod#13 G[b]]", "a mod b"},
    {"ModuloCallInAComparison", K::kCond, "mod(a, 2) = 1", "C[P[M[mod(C[P[M[a]]]; C[P[M[i:2]]])], =#2 M[i:1]]]",
     "(mod(a,2) = 1)"},
    {"ModuloCallInASelect", K::kStatement, "select mod(a, 2) as m, b mod 2",
     "Root[Sel[Mem[mod(G[a]; G[i:2])] as m, Mem[b, mod#13 i:2]], W[]]",
     "select mod(a,2) as m, (b mod 2)"},
    {"ModuloWordAlone", K::kExpr, "mod", "", "Esperada expressão mas encontrado \"mod\""},
    {"Concatenation", K::kExpr, "'a' || \"b\"", "G[s'a', ||#10 s'b']", "'a' || 'b'"},
    {"IdentifierCharacters", K::kExpr, "dim.attr + #1 + a:b + $x_1", "G[dim.attr, +#10 #1, +#10 a:b, +#10 $x_1]",
     "dim.attr + #1 + a:b + $x_1"},
    {"NoArguments", K::kExpr, "f()", "G[f()]", "f()"},
    {"ArgumentsAndOptions", K::kExpr, "f(a, b){o}", "G[f(G[a]; G[b]){o}]", "f(a,b){o}"},
    {"ArgumentBlockInParentheses", K::kExpr, "f(a+b)", "G[f(G[a, +#10 b])]", "f((a + b))"},
    {"FilterOption", K::kExpr, "sum(x){f:y > 1}{distinct}", "G[sum(G[x]){f:y > 1}{distinct}]",
     "sum(x){f:y > 1}{distinct}"},
    {"VariableOptions", K::kExpr, "a {o1} {o2} + 1", "G[a{o1}{o2}, +#10 i:1]", "a{o1}{o2} + 1"},
    {"BlockOptions", K::kExpr, "(a + b){o} * c", "G[G[a, +#10 b]{o}, *#14 c]", "((a + b){o}) * c"},
    {"SingleOperandBlockKeepsOptions", K::kExpr, "(a){o}", "G[G[a]{o}]", "((a){o})"},
    {"SubBlockOfOneOperand", K::kExpr, "(a) + b", "G[G[a], +#10 b]", "a + b"},
    {"SetAfterIn", K::kExpr, "x in (1, 2)", "G[x, in#8 G[set:[1,2]]]", "x in [1,2]"},
    {"QuotedSetAfterIn", K::kExpr, "x IN ('a', 'b')", "G[x, in#8 G[set:['a','b']]]", "x in ['a','b']"},
    {"OperatorInsideParentheses", K::kExpr, "x in (in 2)", "", "Esperada expressão mas encontrado \"in\""},
    // An operator before the first operand joins nothing (a sign is an operand's).
    {"LeadingMultiplication", K::kExpr, "* b", "", "Esperada expressão mas encontrado \"*\""},
    {"LeadingWordOperator", K::kODataFilter, "and b eq 1", "", "Esperada expressão mas encontrado \"and\""},
    // "()" holds no operand, alone or as an argument.
    {"EmptyParentheses", K::kExpr, "a + ()", "", "Esperada expressão mas encontrado \")\""},
    {"EmptyParenthesesAsArgument", K::kExpr, "f(())", "", "Esperada expressão mas encontrado \")\""},
    {"NotInIsAComparison", K::kExpr, "a not in (1, 2)", "G[a, not in#9 G[set:[1,2]]]", "a not in [1,2]"},
    {"NegatedOperandInParentheses", K::kExpr, "(not a) + b", "G[G[not a], +#10 b]", "( not a) + b"},
    {"BracketSetClosedByParenthesis", K::kExpr, "y in [1)", "", "Esperada \",\""},
    {"BracketSetOpenedAfterInParenthesis", K::kExpr, "y in ([1, 2])", "G[y, in#8 G[set:[1,2]]]", "y in [1,2]"},
    {"NegativeSetMember", K::kExpr, "x in (-2, 3)", "G[x, in#8 G[set:[-2,3]]]", "x in [-2,3]"},
    {"NegativeBracketSetMember", K::kExpr, "[-2, -3]", "G[set:[-2,-3]]", "[-2,-3]"},
    {"BracketSet", K::kExpr, "[1, 2, 3]", "G[set:[1,2,3]]", "[1,2,3]"},
    {"Integer", K::kExpr, "1", "G[i:1]", "1"},
    {"NegativeAfterOperator", K::kExpr, "a + -1", "G[a, +#10 i:-1]", "a + -1"},
    {"Hexadecimal", K::kExpr, "0x1F", "G[i:31]", "31"},
    {"BigInteger", K::kExpr, "9000000000", "G[i:9000000000]", "9000000000"},
    {"Float", K::kExpr, "2.5", "G[f:2.5]", "2.5"},
    {"FloatKeepsFraction", K::kExpr, "3.0", "G[f:3.0]", "3.0"},
    {"FloatOfFifteenDigits", K::kExpr, "0.12345678901234567", "G[f:0.123456789012346]", "0.123456789012346"},
    {"LargeFloatStaysPositional", K::kExpr, "12345678901234567890.5", "G[f:12345678901234600000.0]",
     "12345678901234600000.0"},
    {"SmallFloatStaysPositional", K::kExpr, "0.00000001", "G[f:0.00000001]", "0.00000001"},
    {"Booleans", K::kExpr, "TRUE or false", "G[b:true, or#16 b:false]", "true or false"},
    {"Null", K::kExpr, "NULL", "G[null]", "null"},
    {"StringWithQuoteWrittenInDoubleQuotes", K::kExpr, "\"it's\"", "G[s\"it's\"]", "\"it's\""},
    {"CollectionArgumentsAreMembers", K::kExpr, "collection(a as x, b + c)",
     "G[collection(Mem[a] as x; Mem[b, +#10 c])]", "collection(a as x,(b + c))"},
    {"TrailingTokensAreRefused", K::kExpr, "a)", "", "Esperado Fim da Expressão mas encontrado \")\""},
    {"LineCommentAtTheEnd", K::kExpr, "a // note", "", "Operador inválido:// note"},
    {"TwoStringTokens", K::kExpr, "'it''s'", "", "Operador inválido:s"},
    {"DanglingOperator", K::kExpr, "a +", "", "Esperada expressão mas encontrado final de bloco"},
    {"DanglingOperatorBeforeParenthesis", K::kExpr, "f(a +)", "", "Esperada expressão mas encontrado final de bloco"},
    {"DanglingNot", K::kExpr, "not", "", "Esperada expressão mas encontrado final de bloco"},
    // A minus apart from its number signs it; before anything else it is an operator.
    {"LeadingOperator", K::kExpr, "- 1", "G[i:-1]", "-1"},
    {"LeadingMinusOfAName", K::kExpr, "-a", "G[-#11 a]", " - a"},
    {"SignAfterAnOperatorWord", K::kExpr, "a mod - 3 * (-2.5)", "G[a, mod#13 i:-3, *#14 G[f:-2.5]]",
     "a mod -3 * -2.5"},
    {"SignedNumberTakesNoSecondSign", K::kExpr, "- -3", "G[-#11 i:-3]", " - -3"},
    // Signs in a row after a comparison and a sign apart from a float: one write settles them.
    {"SignsInARowAfterAComparison", K::kCond, "a= -+1 and b < - 2.5",
     "C[P[M[a], =#2 M[i:-1]], and#15 P[M[b], <#3 M[f:-2.5]]]", "(a = -1) and (b < -2.5)"},
    {"MinusBeforeAPlusSignedNumber", K::kExpr, "-+1", "G[i:-1]", "-1"},
    {"MinusBeforeAHexadecimal", K::kExpr, "- 0x1F", "G[i:-31]", "-31"},
    // A leading "+" would be written back as the operator "+" (also "||"): refused.
    {"LeadingPlus", K::kExpr, "+ a", "", "Esperada expressão mas encontrado \"+\""},
    {"OperatorAfterConnector", K::kExpr, "a and = b", "", "Esperada expressão mas encontrado \"=\""},
    {"NotBeforeOperator", K::kExpr, "not = 1", "", "Esperada expressão mas encontrado \"=\""},
    {"TwoOperands", K::kExpr, "a b", "", "Operador inválido:b"},
    {"EmptySet", K::kExpr, "[]", "", "Operador inválido:]"},
    {"SetEndingInComma", K::kExpr, "[1,]", "", "Operador inválido:]"},
    {"TextEndsInsideSet", K::kExpr, "x in [1, 2,", "", "Esperada \",\""},
    {"DuplicateSetMember", K::kExpr, "[1, 1]", "", "Duplicated item: 1"},
    {"UpperCaseMod", K::kExpr, "a MOD b", "", "Operador de expressão inválido MOD"},
    {"JoinedExpressionOperators", K::kExpr, "a +* b", "", "Operador de expressão inválido +*"},
    {"JoinedComparisons", K::kExpr, "a < < b", "", "Operador de comparação inválido <<"},
    {"NotAsOperator", K::kExpr, "a not b", "", "Operador boleano inválido not"},
    {"UnknownCharacter", K::kExpr, "a ! b", "", "Operador inválido:!"},
    {"UnclosedParenthesis", K::kExpr, "(a",
     "", "Esperado Fim de Bloco de Expressão mas encontrado \"(fim da expressão)\""},
    {"UnclosedCall", K::kExpr, "f(a", "",
     "Esperado separador de parâmetros ou fim da função, mas encontrado \"\""},
    {"UnterminatedString", K::kExpr, "a = 'x", "", "Texto ou comentário não terminado: 'x"},
    {"UnterminatedOption", K::kExpr, "a {x", "", "Texto ou comentário não terminado: {x"},
    {"IntegerTooLarge", K::kExpr, "99999999999999999999", "",
     "Não é possível converter 99999999999999999999 para o tipo especificado"},
};
// Gtest needs the names made by the generator to be unique within one instantiation and to hold
// only letters, digits and underscores. The prefix keeps the tables apart, which is why
// "UpperCaseWords" can appear in all three. A new row needs a name not yet used in its own table.
INSTANTIATE_TEST_SUITE_P(Expressions, ExprParse, testing::ValuesIn(kExpressions), ParseCaseName);

// Here C is a condition, P one comparison within it and M one side of that comparison. Connectors
// are listed in source order without precedence: "a = 1 or b = 2 and c = 3" gives three P in a
// row, and only brackets nest a further C. "between" takes the next "and" into its own P, except
// after a prompt call, which stands for both bounds: there "and y = 2" starts a new comparison.
// "exists" has no right side, so its P ends in an empty M.
const std::vector<TParseCase> kConditions = {
    {"NestedWithSet", K::kCond, "a = 1 and (b > 2 or c in (1, 2))",
     "C[P[M[a], =#2 M[i:1]], and#15 C[P[M[b], >#4 M[i:2]], or#16 P[M[c], in#8 M[C[P[M[set:[1,2]]]]]]]]",
     "(a = 1) and ((b > 2) or (c in [1,2]))"},
    {"NoPrecedenceBetweenAndOr", K::kCond, "a = 1 or b = 2 and c = 3",
     "C[P[M[a], =#2 M[i:1]], or#16 P[M[b], =#2 M[i:2]], and#15 P[M[c], =#2 M[i:3]]]",
     "(a = 1) or (b = 2) and (c = 3)"},
    {"Between", K::kCond, "x between 1 and 5", "C[P[M[x], between#21 M[i:1], and#15 M[i:5]]]",
     "(x between 1 and 5)"},
    {"BetweenPrompt", K::kCond, "x between prompt('p') and y = 2",
     "C[P[M[x], between#21 M[prompt(C[P[M[s'p']]])]], and#15 P[M[y], =#2 M[i:2]]]",
     "(x between prompt('p')) and (y = 2)"},
    {"Exists", K::kCond, "exists f(x)", "C[P[exists#22 exists M[f(C[P[M[x]]])], exists#22 M[]]]",
     "( exists f(x))"},
    {"BooleanFunction", K::kCond, "f(x) and a <> 'b'", "C[P[M[f(C[P[M[x]]])]], and#15 P[M[a], <>#7 M[s'b']]]",
     "f(x) and (a <> 'b')"},
    {"NotIn", K::kCond, "a not in (1, 2)", "C[P[M[a], not in#9 M[C[P[M[set:[1,2]]]]]]]", "(a not in [1,2])"},
    {"IsNotNull", K::kCond, "a is not null", "C[P[M[a], is not#20 M[null]]]", "(a is not null)"},
    {"ArithmeticOperands", K::kCond, "a + 1 >= b * 2", "C[P[M[a, +#10 i:1], >=#5 M[b, *#14 i:2]]]",
     "(a + 1 >= b * 2)"},
    {"NegatedOperand", K::kCond, "not a = 1", "C[P[M[not a], =#2 M[i:1]]]", "( not a = 1)"},
    // Options after a bracketed condition stay its own, written back after its ")".
    {"ConditionOptions", K::kCond, "(a = 1){o} or b = 2",
     "C[C[P[M[a], =#2 M[i:1]]]{o}, or#16 P[M[b], =#2 M[i:2]]]", "((a = 1)){o} or (b = 2)"},
    {"OptionsOfAnInnerCondition", K::kCond, "((a = 1){o} and b = 2)",
     "C[C[C[P[M[a], =#2 M[i:1]]]{o}, and#15 P[M[b], =#2 M[i:2]]]]", "(((a = 1)){o} and (b = 2))"},
    // Brackets with no condition in them would be written back as nothing at all.
    {"EmptyNestedCondition", K::kCond, "a = 1 or ()", "", "Esperada expressão mas encontrado final de bloco"},
    {"EmptyBracketsInAnArgument", K::kCond, "f(())", "", "Esperada expressão mas encontrado final de bloco"},
    {"UpperCaseWords", K::kCond, "A = 1 AND B IN (2)", "C[P[M[A], =#2 M[i:1]], and#15 P[M[B], in#8 M[C[P[M[set:[2]]]]]]]",
     "(A = 1) and (B in [2])"},
    {"NotBetweenComparisons", K::kCond, "a = 1 not b = 2", "", "Operador boleano inválido not"},
    {"ExistsAsConnector", K::kCond, "a = 1 exists b", "", "Operador boleano inválido exists"},
    {"AfterComparison", K::kCond, "a = 1 = 2", "",
     "Esperado operador boleano, final ou separador de parâmetros mas encontrado \"=\""},
    {"NothingAfterConnector", K::kCond, "a = 1 or", "", "Esperada expressão mas encontrado final de bloco"},
    {"NothingAfterComparison", K::kCond, "a =", "", "Esperada expressão mas encontrado final de bloco"},
    {"NothingAfterBetweenAnd", K::kCond, "a between 1 and", "", "Esperada expressão mas encontrado final de bloco"},
    {"BadComparison", K::kCond, "a = < 1", "", "Operador de comparação inválido =<"},
    {"SetOperandInArithmetic", K::kCond, "x in (1, b){o} + sum",
     "C[P[M[x], in#8 M[C[P[M[set:[1,b]]]]{o}, +#10 sum]]]", "(x in (([1,b]){o}) + sum)"},
    {"GroupedArithmeticOperand", K::kCond, "x = (a + b) * c", "C[P[M[x], =#2 M[C[P[M[a, +#10 b]]], *#14 c]]]",
     "(x = (a + b) * c)"},
    {"GroupedOperandWithOptions", K::kCond, "x = (a + b){o} * c",
     "C[P[M[x], =#2 M[C[P[M[a, +#10 b]]]{o}, *#14 c]]]", "(x = ((a + b){o}) * c)"},
    {"ComparisonAsOperand", K::kCond, "x = (a = b) + c", "C[P[M[x], =#2 M[C[P[M[a], =#2 M[b]]], +#10 c]]]",
     "(x = ((a = b)) + c)"},
    // A parenthesis that opens the first operand, not a nested condition: what follows
    // its close is arithmetic or a comparison.
    {"GroupedFirstOperand", K::kCond, "(a * 3) > b", "C[P[M[C[P[M[a, *#14 i:3]]]], >#4 M[b]]]", "((a * 3) > b)"},
    {"GroupedFirstOperandInArithmetic", K::kCond, "(a + b){o} * 2 < c",
     "C[P[M[C[P[M[a, +#10 b]]]{o}, *#14 i:2], <#3 M[c]]]", "(((a + b){o}) * 2 < c)"},
    {"NestedConditionWithAGroupedFirstOperand", K::kCond, "((sum(x){l:a} * 3) > sum(x){l:b}) or c = 1",
     "C[C[P[M[C[P[M[sum(C[P[M[x]]]){l:a}, *#14 i:3]]]], >#4 M[sum(C[P[M[x]]]){l:b}]]], or#16 P[M[c], =#2 M[i:1]]]",
     "((sum(x){l:a} * 3) > sum(x){l:b}) or (c = 1)"},
    {"GroupedFirstOperandOfAGroupedOperand", K::kCond, "((a)) * 3 > b", "C[P[M[C[C[P[M[a]]]], *#14 i:3], >#4 M[b]]]",
     "(a * 3 > b)"},
    {"UnclosedGroup", K::kCond, "(a = 1",
     "", "Esperado Fim de Bloco de Expressão mas encontrado \"(fim da expressão)\""},
};
// The writer puts brackets around each comparison, even a single one: "x between 1 and 5" comes
// back as "(x between 1 and 5)". A function that stands alone as a condition gets none, as in
// "f(x) and (a <> 'b')". Expected texts in this table therefore often hold more brackets than
// their sources.
INSTANTIATE_TEST_SUITE_P(Conditions, ExprParse, testing::ValuesIn(kConditions), ParseCaseName);

// Root holds the statement part and then its conditions. Select and delete have a W even when
// there is no where, so they end in "W[]", while serialize has none. Inside W the comparisons
// stand directly, without an outer C. In a select, "collection" opens a nested member list, Sub,
// whereas in a plain expression it is a function with members as arguments. "distinct" is kept as
// an option of its list: "collection(distinct a as y, ...) as c{o}" carries {distinct}{o}, and the
// first of them is written back as the word.
const std::vector<TParseCase> kStatements = {
    {"SelectDistinctWhere", K::kStatement, "select distinct a, b as x where a = 1",
     "Root[Sel[Mem[a], Mem[b] as x]{distinct}, W[P[M[a], =#2 M[i:1]]]]", "select distinct a, b as x where (a = 1)"},
    {"UpperCaseWords", K::kStatement, "SELECT a AS y WHERE b = 1", "Root[Sel[Mem[a] as y], W[P[M[b], =#2 M[i:1]]]]",
     "select a as y where (b = 1)"},
    {"SubSelect", K::kStatement, "select collection(a, b) as c", "Root[Sel[Sub[Mem[a], Mem[b]] as c], W[]]",
     "select collection(a, b) as c"},
    {"NestedSubSelect", K::kStatement, "select k, collection(distinct a as y, collection(b)) as c{o}",
     "Root[Sel[Mem[k], Sub[Mem[a] as y, Sub[Mem[b]]] as c{distinct}{o}], W[]]",
     "select k, collection(distinct a as y, collection(b)) as c{o}"},
    {"MemberExpressions", K::kStatement, "select sum(x){f:y > 1} as s, a + b as 'my x', (c) as d",
     "Root[Sel[Mem[sum(G[x]){f:y > 1}] as s, Mem[a, +#10 b] as my x, Mem[Mem[c]] as d], W[]]",
     "select sum(x){f:y > 1} as s, (a + b) as 'my x', c as d"},
    {"ReservedWordAliasIsQuoted", K::kStatement, "select a as \"end\"", "Root[Sel[Mem[a] as end], W[]]",
     "select a as 'end'"},
    {"Delete", K::kStatement, "delete x where y = 1", "Root[Del[x], W[P[M[y], =#2 M[i:1]]]]",
     "delete x where (y = 1)"},
    {"Serialize", K::kStatement, "serialize a, b", "Root[Ser[Mem[a], Mem[b]]]", "serialize a, b"},
    // A serialize takes no conditions: a where after it is refused, not dropped.
    {"SerializeWithWhere", K::kStatement, "serialize a, b where c = 1", "",
     "Esperado Fim da Expressão mas encontrado \"where\""},
    {"QuotedDeleteTarget", K::kStatement, "delete \"x y\"", "Root[Del[x y], W[]]", "delete 'x y'"},
    {"OptionBeforeStatement", K::kStatement, "{o}select a", "", "Esperado Fim da Expressão mas encontrado \"select\""},
    {"OptionAlone", K::kStatement, "{o}", "Root[]{o}", "{o}"},
    // Text after a complete statement is refused: the statement would be answered without it.
    {"TextAfterTheSelectList", K::kStatement, "select a) where b = 1", "",
     "Esperado Fim da Expressão mas encontrado \")\""},
    {"NoStatement", K::kStatement, "update x", "Root[]", ""},
    // Options of a parenthesised member stay its own, not its operand's.
    {"OptionsOfAParenthesisedMember", K::kStatement, "select (x){o} as s", "Root[Sel[Mem[Mem[x]{o}] as s], W[]]",
     "select ((x){o}) as s"},
    {"OptionsOfAParenthesisedSum", K::kStatement, "select (a + b){o} as s, ((c){p}){q}",
     "Root[Sel[Mem[Mem[a, +#10 b]{o}] as s, Mem[Mem[Mem[c]{p}]{q}]], W[]]", "select ((a + b){o}) as s, ((((c){p})){q})"},
    {"SelectOfNothing", K::kStatement, "select", "Root[Sel[Mem[]], W[]]", "select "},
    {"MemberFollowedByName", K::kStatement, "select a b", "",
     "Esperado separador de parâmetros ou fim da lista, mas encontrado \"b\""},
    {"AliasNotAnIdentifier", K::kStatement, "select a as 1", "", "Alias identifier expected"},
    {"SubSelectWithoutParenthesis", K::kStatement, "select collection a", "",
     "Esperado Início de Bloco de Expressão mas encontrado \"a\""},
    {"SerializeFollowedByName", K::kStatement, "serialize a b", "",
     "Esperado separador de parâmetros ou fim da lista, mas encontrado \"b\""},
    {"EmptyWhere", K::kStatement, "select a where", "", "Esperada expressão mas encontrado final de bloco"},
    {"EmptyWhereBrackets", K::kStatement, "select x where ()", "", "Esperada expressão mas encontrado final de bloco"},
    {"EmptyArgumentBrackets", K::kStatement, "select f(())", "", "Esperada expressão mas encontrado \")\""},
    {"NegativeNumbers", K::kStatement, "select (-3), - 3 as t, -a",
     "Root[Sel[Mem[Mem[i:-3]], Mem[i:-3] as t, Mem[-#11 a]], W[]]", "select -3, -3 as t,  - a"},
    // What follows a delete's target is its where part or nothing: a misspelt "where" or
    // a second object is refused, not dropped with the conditions after it.
    {"DeleteFollowedByName", K::kStatement, "delete x wher y = 1", "",
     "Esperado where ou fim do comando, mas encontrado \"wher\""},
    {"DeleteOfTwoObjects", K::kStatement, "delete x, y", "", "Esperado where ou fim do comando, mas encontrado \",\""},
    {"DeleteOfNothing", K::kStatement, "delete", "", "Esperada expressão mas encontrado final de bloco"},
    {"DeleteWhereEndsBadly", K::kStatement, "delete x where y = 1 z", "", "Operador inválido:z"},
    {"WhereEndsBadly", K::kStatement, "select a where b = 1 c", "", "Operador inválido:c"},
};
// Options after a bracketed member belong to the inner member and the alias to the outer one:
// "(x){o} as s" gives "Mem[Mem[x]{o}] as s". The writer puts brackets around a computed member, so
// "a + b" becomes "(a + b)", and quotes an alias that is a reserved word or holds a blank, such as
// 'end' or 'my x'. Leftover text is refused by whichever part meets it, so the message differs:
// "wher" after a delete's target is reported as a missing where, but a stray name after a finished
// comparison as an invalid operator.
INSTANTIATE_TEST_SUITE_P(Statements, ExprParse, testing::ValuesIn(kStatements), ParseCaseName);

}  // namespace
}  // namespace qel::expr_test
