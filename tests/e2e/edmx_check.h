// An EDMX document read by an OData client library (node, tests/e2e/odata_check): what
// the library finds wrong in it, a fault a line, or "" when it reads it whole.
#pragma once

#include <cstdio>
#include <string>

#include "platform/temp_folder.h"

namespace qel::test {

inline std::string EdmxFaults(const std::string& document, const std::string& file) {
  testing::WriteFile(file, document);
  const std::string command = "node " + testing::ShellQuoted(QEL_ODATA_CHECK_SCRIPT) + " " +
                              testing::ShellQuoted(file) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "node did not start";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0 && out.empty()) return "the check failed with status " + std::to_string(status);
  return out;
}

}  // namespace qel::test
