// The calculator of one calculated field: the field's expression parsed once, evaluated
// for the current row whenever the field is read and the row has changed since. Filters
// of the recordset use the same variable and function handlers.
#pragma once

#include "recordset/expression_parser.h"

namespace qel {

class TCalcEngine : public TConstraintParser {
 public:
  bool Evaluated() const { return evaluated_; }
  void SetEvaluated(bool evaluated) { evaluated_ = evaluated; }

 private:
  bool evaluated_ = false;
};

// A ranking field: RANK(measure, [partition fields]), DRANK(...) or RSUM(measure,
// [order fields], [partition fields]).
struct TOLAPDef {
  int32_t field = -1;
  std::string measure;
  std::vector<std::string> order_fields;
  std::vector<std::string> partition_fields;
  bool running_sum = false;
};

}  // namespace qel
