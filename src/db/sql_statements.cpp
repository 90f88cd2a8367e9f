/*
 * Cuts a script into statements line by line and classifies single statements by their words,
 * without parsing SQL. The functions share no state, so each can be used alone.
 */
#include "db/sql_statements.h"

#include <cctype>
#include <sstream>

#include "db/ascii_names.h"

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
    // Only a ";" that ends the trimmed line closes a statement, so the line "a; b;" yields the one
    // statement "a; b".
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
  // Dropping every blank lets " commit " match, while "COMMIT WORK" becomes COMMITWORK and does
  // not.
  for (const char c : statement)
    if (!std::isspace(static_cast<unsigned char>(c)))
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "COMMIT";
}

bool IsTemporaryObjectDdl(const std::string& sql) {
  std::vector<std::string> words;
  std::string word;
  for (char c : sql + " ") {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
      if (!word.empty()) words.push_back(UpperAscii(word));
      word.clear();
      if (words.size() > 6) break;
    } else {
      word += c;
    }
  }
  // The first of these keywords decides: "create table tmp_a(x int)" gives CREATE, TABLE, TMP_A,
  // the "(" ending the name.
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "TABLE" || words[i] == "VIEW" || words[i] == "PROCEDURE")
      return words[i + 1].compare(0, 4, "TMP_") == 0;
  return false;
}

}  // namespace qel
