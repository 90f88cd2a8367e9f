/*
 * Ranks and sums values row by row, relying on the caller for row order and for Reset between
 * partitions.
 */
#include "recordset/aggregate_functions.h"

#include "recordset/variant_convert.h"

namespace qel {

// The values a, a, null, a, b rank 1, 1, null, 1, 2, because a null leaves previous_ and rank_
// alone.
void TRankAggregateFunction::Accumulate(const Variant& value) {
  is_null_ = VarIsEmptyOrNull(value);
  if (is_null_) return;
  std::string text = VarToText(value);
  if (!has_previous_ || text != previous_) ++rank_;
  previous_ = std::move(text);
  has_previous_ = true;
}

void TRankAggregateFunction::Reset() {
  rank_ = 0;
  is_null_ = false;
  has_previous_ = false;
  previous_.clear();
}

Variant TRankAggregateFunction::GetResult() {
  return is_null_ ? Variant::Null() : Variant(rank_);
}

void TRSumAggregateFunction::Accumulate(const Variant& value) {
  if (VarIsEmptyOrNull(value)) return;
  sum_ += VarToDouble(value);
}

}  // namespace qel
