// Maintenance scripts: SQL files beside the program, listed in "scripts.ini",
// "scripts!*.ini" and "scripts_*.ini" (one section per script: filename, description,
// pre = the phase, always_execute), each run once per database and remembered by the row
// the script itself writes into qelsys_upd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

struct TPropertyScript {
  std::string section;
  std::string filename;
  std::string description;
  int32_t pre = 0;
  int32_t always_execute = 0;
};

// The scripts of the folder's list files: "scripts.ini" first, then every "scripts!*.ini",
// then every "scripts_*.ini" (each group in name order), sections in file order.
std::vector<TPropertyScript> ReadScriptList(const std::string& folder);

// A text as an SQL literal: in single quotes, its quotes doubled.
std::string SqlLiteral(const std::string& text);

}  // namespace qel
