#include "db/sql_statements.h"

#include <cctype>
#include <sstream>

namespace qel {

std::vector<std::string> SplitSqlStatements(const std::string& text) {
  std::vector<std::string> statements;
  std::istringstream in(text);
  std::string current;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    const auto last = line.find_last_not_of(" \t\r");
    current += line.substr(0, last + 1);
    if (line[last] == ';') {
      current.pop_back();
      statements.push_back(current);
      current.clear();
    } else {
      current += '\n';
    }
  }
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(current);
  return statements;
}

bool IsCommitStatement(const std::string& statement) {
  std::string word;
  for (const char c : statement)
    if (!std::isspace(static_cast<unsigned char>(c)))
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "COMMIT";
}

}  // namespace qel
