// Where the counter service reserves its number ranges: the table QELSYS_COUNTERS (NAME,
// COUNTER), shared by every broker on a database, reached through a connection of its own
// per reservation. A reservation raises the counter's top in one transaction, and the
// row lock of that update keeps two brokers from ever getting overlapping ranges; a
// reservation that meets another broker's (a write conflict, or the same new row inserted
// first) is rolled back and tried again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/counters/nsu_manager.h"

namespace qel {

class TqelNsuRangeStore final : public TNsuRangeStore {
 public:
  // The alias of CopyCounters, which names none.
  explicit TqelNsuRangeStore(std::string copy_alias = "CASTELWYN");

  int32_t Reserve(const std::string& alias, const std::string& name, int32_t size,
                  int32_t low) override;
  void CopyCounters(const std::vector<std::pair<std::string, int32_t>>& counters) override;

 private:
  std::string copy_alias_;
};

}  // namespace qel
