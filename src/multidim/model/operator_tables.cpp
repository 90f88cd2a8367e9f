// The model's code tables; see operator_tables.h.
#include "multidim/model/operator_tables.h"

#include <array>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/model_text.h"

namespace qel {

namespace {

// The second half repeats the order of the first, so the caption of a code lies kComparisonCount
// further on: "<" is at 1 and its caption at 13. A new operator needs an entry in both halves. The
// table is built on first use, since Ansi makes its texts at run time.
const std::array<std::string, 2 * kComparisonCount>& ComparisonTable() {
  static const std::array<std::string, 2 * kComparisonCount> table = {
      "=",       "<",         ">",         "<=",
      ">=",      "<>",        "in",        "not in",
      "between", "is",        "is not",    "exists",
      Ansi("igual a"), Ansi("menor que"), Ansi("maior que"), Ansi("menor ou igual a"),
      Ansi("maior ou igual a"), Ansi("diferente de"), Ansi("contido em"),
      Ansi("não contido em"), Ansi("entre"), Ansi("é"), Ansi("não é"), Ansi("existe")};
  return table;
}

// Laid out like the comparison table: "AND" is at 1 and its caption "E" at 4.
const std::array<std::string, 2 * kConnectorCount>& ConnectorTable() {
  static const std::array<std::string, 2 * kConnectorCount> table = {"", "AND", "OR",
                                                                     "", "E",   "OU"};
  return table;
}

// The position is the aggregation code, so the order must follow TMDAggregation. Entries with an
// empty pattern make AggregatePattern return an empty text.
constexpr std::array<TAggOpMap, kAggregationCount> kAggregations = {{
    {"none", "%s"},
    {"", "%s"},
    {"sum", "sum(%s)"},
    {"count", "count(%s)"},
    {"countd", "count(distinct %s)"},
    {"max", "max(%s)"},
    {"min", "min(%s)"},
    {"avg", "avg(%s)"},
    {"rank", ""},
    {"union", "none(%s)"},
    {"literal", "none(%s)"},
    {"rsum", ""},
    {"drank", ""},
    {"list", "list(distinct %s)"},
    {"drsum", ""},
    {"collection", ""},
}};

// Indexed by the running kind. Kind 4 writes the argument bare, while kind 0 writes nothing.
constexpr std::array<std::string_view, kRunningKindCount> kRunning = {
    "", "rank(%s)", "rsum(%s)", "drank(%s)", "%s", "drsum(%s)"};

// The table lookups return references, so an index out of range needs a string that outlives the
// call.
const std::string& Empty() {
  static const std::string empty;
  return empty;
}

std::string FillPattern(std::string_view pattern, std::string_view argument) {
  std::string out;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t hole = pattern.find("%s", at);
    if (hole == std::string_view::npos) {
      out += pattern.substr(at);
      break;
    }
    out += pattern.substr(at, hole - at);
    out += argument;
    // The search goes on behind the hole in the pattern, not in the output, so a "%s" inside the
    // argument is never filled again.
    at = hole + 2;
  }
  return out;
}

}  // namespace

const std::string& ComparisonTableEntry(int32_t index) {
  if (index < 0 || index >= 2 * kComparisonCount) return Empty();
  return ComparisonTable()[static_cast<size_t>(index)];
}

const std::string& ConnectorTableEntry(int32_t index) {
  if (index < 0 || index >= 2 * kConnectorCount) return Empty();
  return ConnectorTable()[static_cast<size_t>(index)];
}

// The fallback entry is static because callers receive a reference to it.
const TAggOpMap& AggregationEntry(uint8_t code) {
  static constexpr TAggOpMap kNone{"", ""};
  return code < kAggregationCount ? kAggregations[code] : kNone;
}

std::string ComparisonText(uint8_t code) {
  if (code >= kComparisonCount) return "";
  const std::string& word = ComparisonTable()[code];
  // From kCmpIn on the operators are words and would run into their operands without the blanks;
  // signs such as "<=" need none.
  return code >= kCmpIn ? " " + word + " " : word;
}

std::string ComparisonWord(uint8_t code) { return ComparisonTableEntry(code); }

std::string ComparisonCaption(uint8_t code) {
  return code < kComparisonCount ? ComparisonTable()[code + kComparisonCount] : "";
}

// Only the first half of the table is searched, so a caption is not accepted, nor is "IN" in upper
// case.
uint8_t ComparisonCode(std::string_view text) {
  for (uint8_t code = 0; code < kComparisonCount; ++code) {
    if (ComparisonTable()[code] == text) return code;
  }
  throw Exception("Comparison operator " + std::string(text) + " not supported");
}

std::string ConnectorText(uint8_t code) { return ConnectorTableEntry(code); }

std::string ConnectorCaption(uint8_t code) {
  return code < kConnectorCount ? ConnectorTable()[code + kConnectorCount] : "";
}

// Empty text matches the first entry and gives kConnNone. Captions such as "E" are not searched
// and raise.
uint8_t ConnectorCode(std::string_view text) {
  for (uint8_t code = 0; code < kConnectorCount; ++code) {
    if (SameName(ConnectorTable()[code], text)) return code;
  }
  throw Exception("Logical operator " + std::string(text) + " not supported");
}

// For "qty" and kAggAvg the result is "avg(cast(qty as double precision))". An empty argument
// skips the cast, which would have nothing to convert.
std::string AggregatePattern(std::string_view argument, uint8_t code) {
  // The databases average integers as integers and drop the fraction: an average is
  // taken over the values as floating-point numbers.
  if (code == kAggAvg && !argument.empty()) {
    return FillPattern(AggregationEntry(code).pattern, "cast(" + std::string(argument) + " as double precision)");
  }
  return FillPattern(AggregationEntry(code).pattern, argument);
}

std::string RunningPattern(std::string_view argument, uint8_t kind) {
  if (kind >= kRunningKindCount) return "";
  return FillPattern(kRunning[kind], argument);
}

// "prompt" is not a name in the table and has to be tested apart. An unknown name gives the same
// code as "none", so the caller cannot tell the two apart.
uint8_t AggregateCode(std::string_view name) {
  if (name.empty()) return kAggExpression;
  if (SameName(name, "prompt")) return kAggLiteral;
  for (uint8_t code = 0; code < kAggregationCount; ++code) {
    if (SameName(kAggregations[code].name, name)) return code;
  }
  return kAggNone;
}

}  // namespace qel
