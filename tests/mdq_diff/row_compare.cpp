/*
 * Works on copies of both answers, sorts them unless order counts, and walks them in step to the
 * first row that differs. The sort and the equality test read cells as numbers through the same
 * helper, so "9" sorts before "10" and "12" matches "12.0000". The result is a message for a
 * person, where an empty string means equal.
 */
#include "mdq_diff/row_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qel::mdq_diff {
namespace {

// The whole text must be consumed, so "12 pcs" stays text, and so do "nan" and "inf", which fail
// the finite test.
bool AsNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

bool SameCell(const std::string& a, const std::string& b, double tolerance) {
  double x = 0, y = 0;
  if (!AsNumber(a, x) || !AsNumber(b, y)) return a == b;
  if (x == y) return true;
  // Relative to the larger number: at 1e-9, values near 4.33 may lie about 4.3e-9 apart.
  return std::fabs(x - y) <= tolerance * std::max(std::fabs(x), std::fabs(y));
}

// Numbers sort by value, so that rows equal cell by cell also sort alike.
bool CellLess(const std::string& a, const std::string& b) {
  double x = 0, y = 0;
  const bool a_number = AsNumber(a, x), b_number = AsNumber(b, y);
  // Numbers go before texts, which gives std::sort one consistent order over mixed columns.
  if (a_number != b_number) return a_number;
  return a_number ? x < y : a < b;
}

bool RowLess(const TRow& a, const TRow& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), CellLess);
}

std::string RowText(const TRow& row) {
  std::string text = "(";
  for (size_t i = 0; i < row.size(); ++i) text += (i ? ", " : "") + row[i];
  return text + ")";
}

}  // namespace

std::string RowsText(const TRows& rows, size_t max_rows) {
  std::string text;
  for (size_t i = 0; i < rows.size() && i < max_rows; ++i) text += "  " + RowText(rows[i]) + "\n";
  if (rows.size() > max_rows) text += "  ... " + std::to_string(rows.size() - max_rows) + " more\n";
  return text;
}

std::string CompareRows(const TRows& expected, const TRows& actual, const TRowCompareOptions& options) {
  TRows left = expected, right = actual;
  if (!options.ordered) {
    std::sort(left.begin(), left.end(), RowLess);
    std::sort(right.begin(), right.end(), RowLess);
  }
  // Checked first because the loop indexes both answers by the left one's count.
  if (left.size() != right.size())
    return std::to_string(left.size()) + " rows expected, " + std::to_string(right.size()) + " answered\n" +
           "expected:\n" + RowsText(left) + "answered:\n" + RowsText(right);
  for (size_t r = 0; r < left.size(); ++r) {
    bool same = left[r].size() == right[r].size();
    for (size_t c = 0; same && c < left[r].size(); ++c) same = SameCell(left[r][c], right[r][c], options.tolerance);
    if (!same)
      return "row " + std::to_string(r + 1) + (options.ordered ? "" : " (sorted)") + " differs: expected " +
             RowText(left[r]) + ", answered " + RowText(right[r]);
  }
  return {};
}

}  // namespace qel::mdq_diff
