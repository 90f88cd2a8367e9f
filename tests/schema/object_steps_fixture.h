// The object steps with a table step that runs what the test gives it, in place of the
// table evolution (the tests make and change the dictionary's tables themselves).
#pragma once

#include <functional>
#include <string>

#include "schema/object_steps.h"

namespace qel::test {

class StepsWithEvolve : public TPatcherObjectSteps {
 public:
  void EvolveTable(TDatabasePatcher& patcher, const std::string& table) override {
    if (on_evolve) on_evolve(patcher, table);
  }
  std::function<void(TDatabasePatcher&, const std::string&)> on_evolve;
};

}  // namespace qel::test
