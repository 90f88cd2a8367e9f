// Compares two answers row by row: the rows of a generated script against the rows of the
// hand-written SQL, or one back end's rows against the other's. Cells are compared as
// numbers when both read as numbers (so "12" equals "12.0000" whatever type a back end
// chose), otherwise as text. Without order the rows are sorted first.
#pragma once

#include <string>
#include <vector>

namespace qel::mdq_diff {

using TRow = std::vector<std::string>;
using TRows = std::vector<TRow>;

struct TRowCompareOptions {
  bool ordered = false;
  // Relative difference allowed between two numbers (for averages computed in floating
  // point); 0 asks for equal values.
  double tolerance = 0;
};

// Empty when the answers are equal; otherwise what differs, for the test's message.
std::string CompareRows(const TRows& expected, const TRows& actual, const TRowCompareOptions& options);

std::string RowsText(const TRows& rows, size_t max_rows = 20);

}  // namespace qel::mdq_diff
