// The translation a command keeps between runs, with what it was made under (connection,
// generation, options, dialect, group, names), shared by the command's life and its
// preparation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/script_command.h"
#include "script/translator_options.h"

namespace qel {

struct TqelCommand::TCommandTranslation {
  ComPtr<IqelConnection> connection;  // held: its address names no other connection
  uint64_t generation = 0;
  TTranslatorOptions options;
  std::string dialect;
  std::string group;
  std::vector<std::string> names;
  bool substituting = false;
  std::string substitutions;
  std::string expanded_text;
  std::string sql;
  std::vector<std::string> tables;  // as the translation heard them, in order
};

}  // namespace qel
