// Macro expansion of one statement text. The statement parser registers a TqelMacro for
// every occurrence (written "#" macros and the implicit rewrites of plain SQL); the
// evaluator then replaces occurrences in priority order, moving the offsets of the others
// as the text changes, and parses again when an expansion asks for it.
//
// What each macro kind produces comes from a process-wide catalogue of expanders keyed by
// keyword number (RegisterMacroExpander). The evaluator registers the structural kinds it
// needs to run plain SQL and the macro library (macro_library.h) the rest, both when the
// catalogue is made; a later registration replaces them. A kind with no expander is
// replaced by nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class TqelCommand;
class TqelCustomScriptEngine;
class TqelEvaluator;

// Kind of an occurrence that is simply removed (comments, a statement without tokens).
inline constexpr int32_t kMacroRemoval = -1;

class TqelMacro {
 public:
  int32_t kind = kMacroRemoval;
  int32_t start = 0;      // offset of the first character ("#", "[", the keyword)
  int32_t arg_start = 0;  // offset of the character opening the argument list
  int32_t end = 0;        // offset of the last character
  int32_t list_index = 0;
  uint8_t priority = 30;
  TqelEvaluator* evaluator = nullptr;
  bool expanded = false;
  bool dropped = false;        // an #OPTIONAL whose value turned out empty
  bool needs_reparse = false;  // an argument's expansion asked for a new parse
  bool param_mode = false;     // follows #CALL in the same statement
  // An #IF that heads a block, or an #EACH: the condition or the loop source lies from
  // part_start to part_end (both included; part_start > part_end when empty).
  bool block = false;
  int32_t part_start = 0;
  int32_t part_end = -1;
};

// Lower runs first: #VIEW 10, TRUE/FALSE 20, #OPTIONAL 40, #WHERE/#FROM/#INTO/#VALUES 50,
// everything else 30.
uint8_t MacroPriority(int32_t kind);

// Produces the replacement of one occurrence. Leaving macro.expanded cleared asks for
// another pass.
using TMacroExpander = std::function<std::string(TqelEvaluator& evaluator, TqelMacro& macro)>;

// Sets (or replaces) the expander of a kind (-1 or a keyword number 0 to 129).
void RegisterMacroExpander(int32_t kind, TMacroExpander expander);
// Null when the kind has none.
const TMacroExpander* FindMacroExpander(int32_t kind);

// Statement texts of plain SQL expand the same way at every call: the expansion of a text
// that holds no "#" macro, no optional clause, no ";", no result name and no write
// statement, and that registers only the structural rewrites (comments, TRUE/FALSE, the
// select list, WHERE), is kept in a bounded process-wide cache keyed by the text, the
// engine's ForceCompatibility and the catalogue's generation (any registration of an
// expander retires what was kept). Forgets every kept expansion.
void ClearKeptExpansions();
// How many texts are kept, cacheable or not (tests).
size_t KeptExpansionCount();

// Replaces a kind's expander while it lives and puts the previous one back (the macro
// library comes with the catalogue, so it cannot overwrite the replacement later).
class TScopedMacroExpander {
 public:
  TScopedMacroExpander(int32_t kind, TMacroExpander expander);
  ~TScopedMacroExpander();
  TScopedMacroExpander(const TScopedMacroExpander&) = delete;
  TScopedMacroExpander& operator=(const TScopedMacroExpander&) = delete;

 private:
  int32_t kind_;
  TMacroExpander previous_;
};

class TqelEvaluator {
 public:
  explicit TqelEvaluator(TqelCommand& command, bool nested = false);
  ~TqelEvaluator();
  TqelEvaluator(const TqelEvaluator&) = delete;
  TqelEvaluator& operator=(const TqelEvaluator&) = delete;

  // Parses and expands text until no expansion asks for another parse.
  std::string ExpandText(std::string_view text);
  // One round of passes over the registered occurrences; true when anything was replaced.
  bool ExpandPasses();
  std::string ExpandMacro(TqelMacro& macro);
  // The argument expanded by a nested evaluator of the same command.
  std::string ExpandArgument(TqelMacro& macro, std::string_view argument);
  void ClearMacros();

  // Used by the statement parser.
  void Parse();
  TqelMacro& RegisterMacro(int32_t kind, int32_t start, int32_t arg_start, int32_t end);

  // The text strictly between the argument start and the end.
  std::string ArgumentText(const TqelMacro& macro) const;
  // The text from start to end, both included.
  std::string ReplacedText(const TqelMacro& macro) const;
  // The condition of a block #IF or the source of an #EACH.
  std::string PartText(const TqelMacro& macro) const;

  TqelCommand& Command() const { return command_; }
  TqelCustomScriptEngine& Engine() const;
  const std::string& Text() const { return text_; }
  std::string& MutableText() { return text_; }
  std::vector<std::unique_ptr<TqelMacro>>& Macros() { return macros_; }

  bool nested = false;
  bool multi_statement = false;
  bool expand_again = false;
  bool param_mode = false;  // the parser's state while walking
  // Optional-group markers (1 AND, 2 OR, 3 plain, 100 used), top at the back.
  std::vector<int32_t> optional_groups;

 private:
  std::string ExpandUncached(std::string_view text);

  TqelCommand& command_;
  std::string text_;
  std::vector<std::unique_ptr<TqelMacro>> macros_;
  bool structural_only_ = true;  // every occurrence registered was a structural rewrite
};

}  // namespace qel
