// Placeholder writer until the trace log unit lands: lines at level 0 and below go to stderr.
#include "foundation/log_files.h"

#include <cstdio>

namespace qel {

bool IsLogLevelEnabled(int32_t level) { return level <= 0; }

void WriteLog(int32_t level, const std::string& text, const std::string& log_name) {
  if (!IsLogLevelEnabled(level) || text.empty()) return;
  std::fprintf(stderr, "%s%s%s\n", log_name.c_str(), log_name.empty() ? "" : ": ", text.c_str());
}

}  // namespace qel
