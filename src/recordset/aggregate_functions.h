// The running aggregates of ranking fields: fed one value per row in the rows' order,
// reset at the start of each partition, and asked for the row's result after each value.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/variant.h"

namespace qel {

class TCustomAggregateFunction {
 public:
  virtual ~TCustomAggregateFunction() = default;
  virtual void Accumulate(const Variant& /*value*/) {}
  virtual void Reset() {}
  // Null unless a subclass says otherwise.
  virtual Variant GetResult() { return Variant::Null(); }
};

// Dense rank: equal consecutive values share a rank, and ranks have no gaps. A null or
// empty value has a null rank.
class TRankAggregateFunction : public TCustomAggregateFunction {
 public:
  void Accumulate(const Variant& value) override;
  void Reset() override;
  Variant GetResult() override;

 private:
  std::string previous_;
  bool has_previous_ = false;
  bool is_null_ = false;
  int32_t rank_ = 0;
};

// Running sum of the non-null values, as a double.
class TRSumAggregateFunction : public TCustomAggregateFunction {
 public:
  void Accumulate(const Variant& value) override;
  void Reset() override { sum_ = 0; }
  Variant GetResult() override { return Variant(sum_); }

 private:
  double sum_ = 0;
};

}  // namespace qel
