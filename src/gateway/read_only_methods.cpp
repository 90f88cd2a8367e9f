#include "gateway/read_only_methods.h"

#include <set>
#include <string_view>

#include "contract/interface.h"
#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"

namespace qel {
namespace {

// Deep enough for any real chain of calls; a deeper one is not run by GET.
constexpr int kMaxCallDepth = 8;

bool IsWordStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '#';
}

bool IsWordPart(char c) { return IsWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }

bool IsWritingWord(std::string_view upper) {
  static const std::set<std::string_view> kWords = {
      "INSERT", "UPDATE",   "DELETE",   "MERGE", "UPSERT", "EXECUTE",      "EXEC",
      "CREATE", "ALTER",    "DROP",     "RECREATE", "TRUNCATE", "GRANT", "REVOKE",
      "#CREATETABLE", "#CREATEVIEW"};
  return kWords.count(upper) != 0;
}

// Where the quoted text or comment that starts at `at` ends (just past it), or `at` when
// none starts there.
size_t SkipQuotedOrComment(const std::string& text, size_t at) {
  const char c = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  if (c == '\'' || c == '"') {
    size_t end = at + 1;
    while (end < text.size()) {
      if (text[end] == c) {
        if (end + 1 < text.size() && text[end + 1] == c) {  // a doubled quote
          end += 2;
          continue;
        }
        return end + 1;
      }
      ++end;
    }
    return text.size();
  }
  if ((c == '/' && next == '/') || (c == '-' && next == '-')) {
    const size_t end = text.find('\n', at);
    return end == std::string::npos ? text.size() : end + 1;
  }
  if (c == '/' && next == '*') {
    const size_t end = text.find("*/", at + 2);
    return end == std::string::npos ? text.size() : end + 2;
  }
  return at;
}

// The dotted method name after "#CALL", or "".
std::string CalledMethod(const std::string& text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
    ++at;
  const size_t start = at;
  while (at < text.size() && (IsWordPart(text[at]) || text[at] == '.' || text[at] == ':')) ++at;
  return text.substr(start, at - start);
}

std::string ContractName(uint8_t type) {
  switch (type) {
    case TQELInterface::kCreate: return "create";
    case TQELInterface::kUpdate: return "update";
    case TQELInterface::kDelete: return "delete";
    default: return std::to_string(type);
  }
}

std::string WhyNot(const std::string& method, int depth, std::set<std::string>& seen) {
  if (depth > kMaxCallDepth) return "the calls of " + method + " go too deep to be judged";
  // A method already judged on this chain adds nothing new.
  if (!seen.insert(AnsiUpperCase(method)).second) return {};
  TQELInterface* const intf = QELInterfaces().FindInterface(method);
  if (intf == nullptr) return depth == 0 ? std::string() : "it calls " + method + ", which is unknown";
  const uint8_t type = intf->GetContractType();
  if (type == TQELInterface::kRead || type == TQELInterface::kDescriptor) return {};
  if (type == TQELInterface::kCreate || type == TQELInterface::kUpdate ||
      type == TQELInterface::kDelete)
    return method + " is a " + ContractName(type) + " method";
  const std::string text = intf->GetCommandText();
  bool blank = true;
  for (const char c : text) blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  if (blank) return method + " runs outside the script language and is not declared a read";
  std::vector<std::string> calls;
  const std::string word = ScriptWritingWord(text, calls);
  if (!word.empty()) return method + " writes (" + word + ")";
  for (const std::string& called : calls) {
    if (called.empty()) return method + " calls a method it does not name plainly";
    std::string reason = WhyNot(called.substr(called.find(':') + 1), depth + 1, seen);
    if (!reason.empty()) return reason;
  }
  return {};
}

}  // namespace

std::string ScriptWritingWord(const std::string& text, std::vector<std::string>& calls) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t skipped = SkipQuotedOrComment(text, at);
    if (skipped != at) {
      at = skipped;
      continue;
    }
    if (!IsWordStart(text[at]) || (at > 0 && IsWordPart(text[at - 1]))) {
      ++at;
      continue;
    }
    size_t end = at + 1;
    while (end < text.size() && IsWordPart(text[end])) ++end;
    const std::string upper = AnsiUpperCase(text.substr(at, end - at));
    if (IsWritingWord(upper)) return upper;
    if (upper == "#CALL") {
      // "#CALL:name method(...)": the name is the command's own, the method follows it.
      if (end < text.size() && text[end] == ':') {
        ++end;
        while (end < text.size() && IsWordPart(text[end])) ++end;
      }
      calls.push_back(CalledMethod(text, end));
    }
    at = end;
  }
  return {};
}

std::string WhyGetMayNotRun(const std::string& method) {
  std::set<std::string> seen;
  return WhyNot(method, 0, seen);
}

}  // namespace qel
