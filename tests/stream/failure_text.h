// The failure an action raises, as "ClassName: message", so that tests can compare the class
// and the exact text in one expectation.
#pragma once

#include <string>

#include "foundation/exception.h"

namespace qel::testing {

// "" when the action raises nothing.
template <typename Action>
std::string FailureOf(Action&& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return {};
}

}  // namespace qel::testing
