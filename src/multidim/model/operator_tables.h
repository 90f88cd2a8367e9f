// The code tables of the model: comparison operators and logical connectors of
// conditions (with the captions shown to users), and the aggregations and running
// aggregations of query members with the SQL pattern each writes around its argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

inline constexpr uint8_t kComparisonCount = 12;
inline constexpr uint8_t kConnectorCount = 3;
inline constexpr uint8_t kAggregationCount = 16;
inline constexpr uint8_t kRunningKindCount = 6;

// Comparison codes.
enum TMDComparison : uint8_t {
  kCmpEqual = 0,
  kCmpLess = 1,
  kCmpGreater = 2,
  kCmpLessEqual = 3,
  kCmpGreaterEqual = 4,
  kCmpNotEqual = 5,
  kCmpIn = 6,
  kCmpNotIn = 7,
  kCmpBetween = 8,
  kCmpIs = 9,
  kCmpIsNot = 10,
  kCmpExists = 11,
};

// Connector codes.
enum TMDConnector : uint8_t { kConnNone = 0, kConnAnd = 1, kConnOr = 2 };

// Aggregation codes.
enum TMDAggregation : uint8_t {
  kAggNone = 0,
  kAggExpression = 1,
  kAggSum = 2,
  kAggCount = 3,
  kAggCountD = 4,
  kAggMax = 5,
  kAggMin = 6,
  kAggAvg = 7,
  kAggRank = 8,
  kAggUnion = 9,
  kAggLiteral = 10,
  kAggRSum = 11,
  kAggDRank = 12,
  kAggList = 13,
  kAggDRSum = 14,
  kAggCollection = 15,
};

struct TAggOpMap {
  std::string_view name;
  std::string_view pattern;
};

// The operator texts at 0 to 11, then their captions at 12 to 23 (Windows-1252).
const std::string& ComparisonTableEntry(int32_t index);
// The connector texts at 0 to 2, their captions at 3 to 5.
const std::string& ConnectorTableEntry(int32_t index);
const TAggOpMap& AggregationEntry(uint8_t code);

// Codes 6 and above come with a blank before and after. Codes outside the table give "".
std::string ComparisonText(uint8_t code);
// The bare operator text, without the blanks.
std::string ComparisonWord(uint8_t code);
std::string ComparisonCaption(uint8_t code);
// Exact comparison; raises "Comparison operator X not supported".
uint8_t ComparisonCode(std::string_view text);
std::string ConnectorText(uint8_t code);
std::string ConnectorCaption(uint8_t code);
// Case ignored; raises "Logical operator X not supported".
uint8_t ConnectorCode(std::string_view text);

// The pattern with "%s" replaced by the argument; an empty pattern gives "".
std::string AggregatePattern(std::string_view argument, uint8_t code);
std::string RunningPattern(std::string_view argument, uint8_t kind);
// 10 for "prompt", 1 for "", else the code of the name (case ignored), 0 when unknown.
uint8_t AggregateCode(std::string_view name);

}  // namespace qel
