// The expression functions a universe bound to a broker offers beyond the built-in ones:
// numeric, branching, text, conversion and date functions, with the script function each
// is written as (none for those the recordset evaluator computes in memory).
#pragma once

#include "multidim/model/function_list.h"

namespace qel {

// The script text that stands for "yearmonth": today's year and month as yyyymm.
extern const char kYearMonthScript[];

// Adds the catalogue after what the list holds, in its order.
void RegisterBoundUniverseFunctions(TMDFunctionList& functions);

}  // namespace qel
