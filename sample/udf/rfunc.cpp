// A small function library for Firebird databases, the one the schema evolution installs
// beside the program (rfunc.so with rfunc6.sql declaring its functions and rdrop.sql
// dropping them). Functions take their arguments by reference and answer by value, as
// the engine calls external functions.
#include <cstdint>

extern "C" {

// The sum of two integers.
int32_t rf_add(const int32_t* a, const int32_t* b) { return *a + *b; }

// The number's digits summed (the absolute value's), a check digit's first step.
int32_t rf_digit_sum(const int32_t* value) {
  int64_t rest = *value < 0 ? -static_cast<int64_t>(*value) : *value;
  int32_t sum = 0;
  for (; rest > 0; rest /= 10) sum += static_cast<int32_t>(rest % 10);
  return sum;
}

}  // extern "C"
