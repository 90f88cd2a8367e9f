// A walk over the files of a transaction log that tells whether its chains are whole:
// every record is read to the end of its file, every chain field names an earlier record
// of the same object (record and object chains) or the same user, and the index's newest
// position of every object and user names a record of that key, from which the chain
// goes strictly backwards to 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

class TqelTransactionLog;

struct TTranslogCheck {
  int64_t parts = 0;
  int64_t records = 0;
  int64_t chain_links = 0;
  std::vector<std::string> faults;  // empty when everything is whole
};

TTranslogCheck CheckTransactionLog(TqelTransactionLog& log);

}  // namespace qel
