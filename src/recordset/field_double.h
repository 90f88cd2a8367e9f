// The double a float or money field stores for a value. A row keeps such fields as IEEE
// doubles, which hold about 15 significant digits: a decimal text with more digits than
// that would reach the database as a neighbouring number, so it is refused by field and
// value here, where the text is still known, instead of being rounded without a word.
#pragma once

#include "foundation/exception.h"
#include "foundation/variant.h"
#include "recordset/field_layout.h"

namespace qel {

// Its message names the field and the value; whole-row writes pass it on unwrapped.
QEL_DECLARE_EXCEPTION(EqelInexactDecimalError, Exception);

// The value as a double for the field (N with decimals, or M). A plain decimal text with
// more places than the field (4 for money), more digits than an N field's size, or that
// no double stands for exactly raises EqelInexactDecimalError naming the field and the
// text: nothing is rounded away.
double FieldDoubleOf(const TFieldInfo& field, const Variant& value);

}  // namespace qel
