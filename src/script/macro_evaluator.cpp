// The expansion loop and the structural expanders that plain SQL needs: removed comments,
// TRUE/FALSE, the select list, WHERE, the column and value lists of an INSERT, a result
// name, and the condition of an #IF block.
#include "script/macro_evaluator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "foundation/bounded_cache.h"
#include "foundation/log_files.h"
#include "script/macro_library.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "script/script_text.h"
#include "script/statement_parser.h"

namespace qel {

namespace {

// Index 0 is the removal kind (-1); keyword number n sits at n + 1.
struct TMacroCatalogue {
  std::shared_mutex mutex;
  std::array<TMacroExpander, kScriptKeywordCount + 1> expanders;
};

TMacroCatalogue& Catalogue();

// Counts the registrations of expanders: a kept expansion holds for one value only.
std::atomic<uint64_t> g_catalogue_generation{0};

// What the cache knows of a statement text.
struct TKeptExpansion {
  bool kept = false;  // false: the text's expansion depends on more than the text
  std::string text;
};

TBoundedCache<TKeptExpansion>& KeptExpansions() {
  static TBoundedCache<TKeptExpansion> cache(8192, size_t{32} << 20);
  return cache;
}

// The occurrences whose replacement depends on the text alone (the select list also on the
// command having no rowset columns, which the cache checks at each use).
bool IsStructuralKind(int32_t kind) {
  return kind == kMacroRemoval || kind == 23 || kind == 24 || kind == 25 || kind == 26;
}

// Whether nothing in the text can make the parse change the command or the engine, or
// register an occurrence other than a structural one: the "#" macros (#CALL, #IF, #EACH,
// ...), "[" optional clauses, ";" (a split), ":" result names after SELECT or INSERT and
// the write statements (their target table goes to the command).
bool IsPlainStatementText(std::string_view text) {
  std::unique_ptr<TTokenList> list;
  try {
    list = CreateScriptScanner()->Tokenize(text, false);
  } catch (const std::exception&) {
    return false;
  }
  const std::string& source = list->Text();
  for (const TScanToken& token : list->Tokens()) {
    if (token.kind == TTokenKind::kKeyword) {
      if (source[static_cast<size_t>(token.start)] == '#') return false;
      switch (token.keyword_id) {
        case 93:   // DELETE
        case 97:   // INSERT
        case 98:   // INTO
        case 102:  // UPDATE
        case 104:  // VALUES
          return false;
        default:
          break;
      }
    } else if (token.kind == TTokenKind::kOperator && token.length == 1) {
      const char c = source[static_cast<size_t>(token.start)];
      if (c == ';' || c == '[') return false;
    }
  }
  // ":" names a result only right after SELECT (INSERT is refused above).
  for (int32_t i = 1; i < list->Count(); ++i) {
    const TScanToken& token = list->Get(i);
    const TScanToken& before = list->Get(i - 1);
    if (token.kind == TTokenKind::kOperator && token.length == 1 &&
        source[static_cast<size_t>(token.start)] == ':' && before.kind == TTokenKind::kKeyword &&
        before.keyword_id == kKwSqlSelect) {
      return false;
    }
  }
  return true;
}

std::string ExpansionKey(std::string_view text, bool force_compatibility) {
  std::string key = std::to_string(g_catalogue_generation.load());
  key += force_compatibility ? "|f|" : "|-|";
  key += text;
  return key;
}

bool KeywordTokenIs(const TScanToken& token, int32_t keyword) {
  return token.kind == TTokenKind::kKeyword && token.keyword_id == keyword;
}

// The select list, with the holes of nested rowset columns closed.
std::string ExpandSelectList(TqelEvaluator& evaluator, TqelMacro& macro) {
  std::string list = evaluator.ReplacedText(macro);
  if (!evaluator.Command().NestedCommands().empty()) {
    // ", ," and a trailing "," are what rowset columns leave behind.
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == ',') {
        size_t j = i + 1;
        while (j < list.size() && std::isspace(static_cast<unsigned char>(list[j]))) ++j;
        if (j >= list.size() || list[j] == ',') continue;
      }
      out += list[i];
    }
    list = std::move(out);
  }
  return list + " ";
}

std::string ExpandWhere(TqelEvaluator& evaluator, TqelMacro& macro) {
  // The clause's end is its own last character (not a closing bracket): it belongs to the
  // condition.
  const std::string& text = evaluator.Text();
  const size_t from = std::min(static_cast<size_t>(std::max(macro.arg_start + 1, 0)), text.size());
  const size_t to = std::min(static_cast<size_t>(std::max(macro.end + 1, 0)), text.size());
  std::string condition = to > from ? text.substr(from, to - from) : std::string();
  auto tokens = evaluator.Engine().TokenizeScript(condition, true);
  const int32_t count = tokens->Count();
  if (count < 2 || (tokens->TextAt(0) == "(" && tokens->TextAt(1) == ")")) return {};
  auto is_connector = [](const TScanToken& t) {
    return KeywordTokenIs(t, 90) || KeywordTokenIs(t, 99);  // AND, OR
  };
  bool removed = false;
  for (int32_t i = 0; i < count; ++i) {
    const TScanToken& t = tokens->Get(i);
    if (t.kind == TTokenKind::kIdentifier) break;
    if (t.kind == TTokenKind::kKeyword) {
      if (is_connector(t)) {
        condition.erase(static_cast<size_t>(t.start), static_cast<size_t>(t.length));
        removed = true;
      }
      break;
    }
  }
  if (!removed) {
    const TScanToken& last = tokens->Get(count - 1);
    if (is_connector(last)) {
      condition.erase(static_cast<size_t>(last.start), static_cast<size_t>(last.length));
    }
  }
  return "WHERE " + condition + " ";
}

std::string ExpandInto(TqelEvaluator& evaluator, TqelMacro&) {
  std::string out = "(";
  for (const TReturnEntry& entry : evaluator.Command().ReturnList()) {
    out += ExpressionOf(entry.text) + ",";
  }
  return out;
}

std::string ExpandValues(TqelEvaluator& evaluator, TqelMacro&) {
  std::string out = "(";
  for (const TReturnEntry& entry : evaluator.Command().ReturnList()) {
    out += ":" + AliasOf(entry.text) + ",";
  }
  return out;
}

std::string ExpandName(TqelEvaluator& evaluator, TqelMacro& macro) {
  std::string written = evaluator.ReplacedText(macro);
  size_t b = 1;  // past ":"
  while (b < written.size() && std::isspace(static_cast<unsigned char>(written[b]))) ++b;
  evaluator.Command().SetName(written.substr(b));
  return " ";
}

TMacroCatalogue& Catalogue() {
  static TMacroCatalogue* catalogue = [] {
    auto* c = new TMacroCatalogue();
    // A removed comment leaves a blank, so that the words around it stay apart.
    c->expanders[0] = [](TqelEvaluator&, TqelMacro&) { return std::string(" "); };
    c->expanders[23 + 1] = [](TqelEvaluator&, TqelMacro&) { return std::string("'T'"); };
    c->expanders[24 + 1] = [](TqelEvaluator&, TqelMacro&) { return std::string("'F'"); };
    c->expanders[25 + 1] = ExpandWhere;
    c->expanders[26 + 1] = ExpandSelectList;
    c->expanders[27 + 1] = ExpandInto;
    c->expanders[28 + 1] = ExpandValues;
    c->expanders[29 + 1] = ExpandName;
    // The macro library comes with the catalogue, so that an expander registered later
    // replaces the library's.
    AddMacroLibrary([c](int32_t kind, TMacroExpander expander) {
      c->expanders[static_cast<size_t>(kind + 1)] = std::move(expander);
    });
    return c;
  }();
  return *catalogue;
}

}  // namespace

uint8_t MacroPriority(int32_t kind) {
  switch (kind) {
    case 0:
      return 10;
    case 23:
    case 24:
      return 20;
    case 21:
      return 40;
    case 25:
    case 26:
    case 27:
    case 28:
      return 50;
    default:
      return 30;
  }
}

void RegisterMacroExpander(int32_t kind, TMacroExpander expander) {
  if (kind < kMacroRemoval || kind >= kScriptKeywordCount) {
    throw EqelScriptError("No macro of kind " + std::to_string(kind));
  }
  TMacroCatalogue& catalogue = Catalogue();
  std::unique_lock lock(catalogue.mutex);
  catalogue.expanders[static_cast<size_t>(kind + 1)] = std::move(expander);
  g_catalogue_generation.fetch_add(1);
}

void ClearKeptExpansions() { KeptExpansions().Clear(); }

size_t KeptExpansionCount() { return KeptExpansions().Count(); }

const TMacroExpander* FindMacroExpander(int32_t kind) {
  if (kind < kMacroRemoval || kind >= kScriptKeywordCount) return nullptr;
  TMacroCatalogue& catalogue = Catalogue();
  std::shared_lock lock(catalogue.mutex);
  const TMacroExpander& expander = catalogue.expanders[static_cast<size_t>(kind + 1)];
  return expander ? &expander : nullptr;
}

TScopedMacroExpander::TScopedMacroExpander(int32_t kind, TMacroExpander expander) : kind_(kind) {
  if (const TMacroExpander* existing = FindMacroExpander(kind)) previous_ = *existing;
  RegisterMacroExpander(kind, std::move(expander));
}

TScopedMacroExpander::~TScopedMacroExpander() { RegisterMacroExpander(kind_, std::move(previous_)); }

// ---- TqelEvaluator -------------------------------------------------------------------------

TqelEvaluator::TqelEvaluator(TqelCommand& command, bool nested_evaluator)
    : nested(nested_evaluator), command_(command) {}

TqelEvaluator::~TqelEvaluator() = default;

TqelCustomScriptEngine& TqelEvaluator::Engine() const {
  TqelCustomScriptEngine* engine = command_.Engine();
  if (!engine) throw EqelScriptError("The command no longer belongs to a script");
  return *engine;
}

void TqelEvaluator::ClearMacros() { macros_.clear(); }

TqelMacro& TqelEvaluator::RegisterMacro(int32_t kind, int32_t start, int32_t arg_start,
                                        int32_t end) {
  auto macro = std::make_unique<TqelMacro>();
  macro->kind = kind;
  macro->start = start;
  macro->arg_start = arg_start;
  macro->end = end;
  macro->list_index = static_cast<int32_t>(macros_.size());
  macro->priority = MacroPriority(kind);
  macro->evaluator = this;
  macro->param_mode = param_mode;
  if (!IsStructuralKind(kind)) structural_only_ = false;
  macros_.push_back(std::move(macro));
  return *macros_.back();
}

std::string TqelEvaluator::ArgumentText(const TqelMacro& macro) const {
  const int32_t from = macro.arg_start + 1;
  const int32_t size = static_cast<int32_t>(text_.size());
  if (from < 0 || from > size || macro.end <= from - 1) return {};
  const int32_t to = std::min(macro.end, size);
  return to > from ? text_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from))
                   : std::string();
}

std::string TqelEvaluator::ReplacedText(const TqelMacro& macro) const {
  const int32_t size = static_cast<int32_t>(text_.size());
  const int32_t from = std::clamp(macro.start, 0, size);
  const int32_t to = std::clamp(macro.end + 1, from, size);
  return text_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

std::string TqelEvaluator::PartText(const TqelMacro& macro) const {
  const int32_t size = static_cast<int32_t>(text_.size());
  const int32_t from = std::clamp(macro.part_start, 0, size);
  const int32_t to = std::clamp(macro.part_end + 1, from, size);
  return text_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

void TqelEvaluator::Parse() {
  TqelCustomScriptEngine& engine = Engine();
  engine.CheckCancelled();
  param_mode = false;
  ParseScriptStatement(*this, text_, 0);
  engine.CheckCancelled();
}

std::string TqelEvaluator::ExpandText(std::string_view text) {
  // Only a statement's own expansion is kept: arguments of macros are never plain.
  if (nested || multi_statement || IsLogLevelEnabled(6) || !command_.NestedCommands().empty()) {
    return ExpandUncached(text);
  }
  TqelCustomScriptEngine& engine = Engine();
  const std::string key = ExpansionKey(text, engine.ForceCompatibility());
  TBoundedCache<TKeptExpansion>& cache = KeptExpansions();
  const std::shared_ptr<const TKeptExpansion> known = cache.Find(key);
  if (known && !known->kept) return ExpandUncached(text);
  if (known) {
    engine.CheckCancelled();
    ClearMacros();
    param_mode = false;
    expand_again = false;
    text_ = known->text;
    return text_;
  }
  const bool plain = IsPlainStatementText(text);
  structural_only_ = true;
  std::string expanded = ExpandUncached(text);
  TKeptExpansion entry;
  entry.kept = plain && structural_only_ && !multi_statement && !command_.flags.stop_expanding &&
               command_.NestedCommands().empty() && command_.BlockCommands().empty();
  if (entry.kept) entry.text = expanded;
  const size_t bytes = entry.text.size() + sizeof(TKeptExpansion);
  cache.Store(key, std::make_shared<const TKeptExpansion>(std::move(entry)), bytes);
  return expanded;
}

std::string TqelEvaluator::ExpandUncached(std::string_view text) {
  ClearMacros();
  text_ = text;
  do {
    Parse();
    if (multi_statement) break;
    ExpandPasses();
  } while (expand_again);
  ClearMacros();
  return text_;
}

std::string TqelEvaluator::ExpandMacro(TqelMacro& macro) {
  if (macro.expanded) return {};
  macro.expanded = true;
  macro.needs_reparse = false;
  CheckMacroAllowedHere(macro.kind);
  // The condition of a block (its block went out of the statement at the parse); the
  // inline #IF is the catalogue's.
  if (macro.kind == kKwIf && macro.block) return ExpandArgument(macro, PartText(macro));
  const TMacroExpander* expander = FindMacroExpander(macro.kind);
  if (expander) return (*expander)(*this, macro);
  // A loop stands for its source until the loop expansion is registered.
  if (macro.kind == kKwEach) return ExpandArgument(macro, PartText(macro));
  return {};
}

std::string TqelEvaluator::ExpandArgument(TqelMacro& macro, std::string_view argument) {
  TScriptDepthGuard depth;
  TqelEvaluator inner(command_, true);
  std::string result = inner.ExpandText(argument);
  if (inner.multi_statement) macro.needs_reparse = true;
  return result;
}

bool TqelEvaluator::ExpandPasses() {
  expand_again = false;
  if (macros_.empty()) return false;
  std::vector<TqelMacro*> order;
  order.reserve(macros_.size());
  for (auto& m : macros_) order.push_back(m.get());
  std::stable_sort(order.begin(), order.end(), [](const TqelMacro* a, const TqelMacro* b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    return a->list_index < b->list_index;
  });
  bool replaced_any = false;
  for (int pass = 0; pass < 10; ++pass) {
    bool again = false;
    bool stop = false;
    for (TqelMacro* macro : order) {
      WriteLog(6, [&] { return "EVAL_MACRO_START CODE:" + std::to_string(macro->kind); });
      if (macro->expanded) continue;
      const std::string old_text = ReplacedText(*macro);
      const std::string replacement = ExpandMacro(*macro);
      if (command_.flags.stop_expanding) {
        stop = true;
        break;
      }
      if (!macro->expanded || macro->start < 0) {
        again = true;
      } else {
        const int32_t old_length = static_cast<int32_t>(old_text.size());
        // An occurrence past the end of a shortened text is removed at its end.
        const size_t at = std::min(static_cast<size_t>(macro->start), text_.size());
        text_.replace(at, static_cast<size_t>(old_length), replacement);
        replaced_any = true;
        const int32_t d = static_cast<int32_t>(replacement.size()) - old_length;
        for (TqelMacro* other : order) {
          if (other == macro || other->expanded) continue;
          if (other->start >= macro->start && other->end <= macro->end) {
            other->expanded = true;  // its text went with the replaced one
          } else if (other->start > macro->end) {
            other->start += d;
            other->arg_start += d;
            other->end += d;
            other->part_start += d;
            other->part_end += d;
          } else if (other->start <= macro->start && other->end >= macro->end) {
            other->end += d;
          }
        }
        // Macros met later than the replacement's end keep their own ends.
        macro->end = macro->start + static_cast<int32_t>(replacement.size()) - 1;
      }
      if (macro->needs_reparse) {
        ClearMacros();
        expand_again = true;
        return replaced_any;
      }
      WriteLog(6, [&] { return "EVAL_MACRO_END CODE:" + std::to_string(macro->kind); });
    }
    if (stop || !again) break;
  }
  ClearMacros();
  return replaced_any;
}

}  // namespace qel
