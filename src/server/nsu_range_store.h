// Where the counter service reserves the ranges of its version-2 counters: the table
// QELSYS_COUNTERS (NAME, COUNTER) of the counter's data source, shared by every broker on
// that database. Each reservation runs in a data pool of its own, through the server's
// data-pool seam, and commits at once: a range is never part of a request's work, so a
// request that rolls back gives no number back to another broker.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/nsu_manager.h"

namespace qel {

class TNsuDataPoolRangeStore final : public TNsuRangeStore {
 public:
  int32_t Reserve(const std::string& alias, const std::string& name, int32_t size,
                  int32_t low) override;
  void CopyCounters(const std::vector<std::pair<std::string, int32_t>>& counters) override;
};

}  // namespace qel
