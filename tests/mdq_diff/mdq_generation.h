// The one place where the differential tests and their benchmark ask the query processor
// for the script of an MDQ statement. Until the processor writes script text it answers
// nothing, and the callers skip (tests) or print "n/a" (benchmark) with the reason below.
#pragma once

#include <optional>
#include <string>

#include "multidim/model/universe.h"

namespace qel::mdq_diff {

constexpr const char* kGenerationPending = "the processor does not generate script text yet";

inline std::optional<std::string> GenerateMdqScript(TMDUniverse& /*universe*/, const std::string& /*mdq*/) {
  return std::nullopt;
}

}  // namespace qel::mdq_diff
