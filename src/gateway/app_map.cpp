/*
 * Builds the JSON that describes an access-list entry and the links reachable from it.
 * ParseLinkSyntax turns a link text, a target followed by '&' and name=value pairs, into either
 * the target with its parameters or the list of variables used. AppMapJSON looks up the entry,
 * gathers related entries, filters them through the granted callback and calls ParseLinkSyntax for
 * the texts. The JSON is joined by hand, so strings go through Quoted and each part looks after
 * its own commas.
 */
#include "gateway/app_map.h"

#include <cctype>
#include <set>
#include <vector>

#include "http/http_text.h"
#include "contract/interface.h"
#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/json.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "security/access_list.h"

namespace qel {
namespace {

// How the entries of an access list are read here: the type is the kind's low 7 bits, the
// target text Text1, the parent key Text4 (the list selects by it), the flags Flag2 and
// the redirect key TargetKey.
constexpr uint8_t kMethodEntry = 6;

std::string Quoted(std::string_view text) { return "\"" + EscapeJSONString(text) + "\""; }

// The cast keeps isalpha defined for bytes above 0x7F, and bytes from 0xC0 count as letters
// whatever the locale says.
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || static_cast<unsigned char>(c) >= 0xC0; }

// A JSON number, true, false or null as written; anything else is not passed raw.
bool IsJsonScalar(const std::string& text) {
  if (text == "true" || text == "false" || text == "null") return true;
  if (text.empty()) return false;
  try {
    const std::unique_ptr<TJSONbase> parsed = ParseJSONValue(text);
    // A value already in JSON double quotes parses as a string and is passed on as it stands.
    return parsed->GetKind() == TJSONKind::kInteger || parsed->GetKind() == TJSONKind::kFloat ||
           parsed->GetKind() == TJSONKind::kString;
  } catch (const std::exception&) {
    // A parse failure just means that the caller has to quote the value.
    return false;
  }
}

}  // namespace

bool InterfaceHasVisibleField(const std::string& method) {
  TQELInterface& intf = QELInterfaces().GetInterface(method);
  TQELCustomSymbolDefs& fields = intf.GetFields();
  for (int32_t i = 0; i < fields.GetCount(); ++i)
    if ((fields.GetItem(i).Flags() & 1) != 0) return true;
  return false;
}

// In form&id=5;name='Bob',x=[y] the semicolon joins pairs into one object and the comma starts the
// next. Mode 0 gives target "form" and the params {"@type":"id","id":5,"name":"Bob"} and
// {"@type":"x","x":"{$optional.y}"}; another mode gives the vars list with "optional.y".
std::string ParseLinkSyntax(std::string_view link_in, int mode) {
  // The added zero byte acts as a last separator, so the final pair is closed by the same code as
  // the others. Without an '&' the scan starts on it and finds no pairs.
  const std::string link = std::string(link_in) + '\0';
  const size_t amp = link.find('&');
  const std::string target = link.substr(0, amp == std::string::npos ? link.size() - 1 : amp);
  std::vector<std::string> params;
  std::vector<std::string> vars;
  std::string object;
  bool link_object = false;
  bool first_pair = true;
  std::string name;
  bool named = false;
  size_t start = amp == std::string::npos ? link.size() - 1 : amp + 1;
  char quote = 0;
  int depth = 0;
  for (size_t i = start; i < link.size(); ++i) {
    const char c = link[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      // Separators inside quotes are plain text, but the end byte still gets through, so an
      // unclosed quote cannot swallow the last pair.
      if (c != '\0') continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    // Braces shield their content likewise: filter={a=1;b=2} stays one pair, whose value becomes
    // the string "a=1;b=2".
    if (depth > 0 && c != '\0') continue;
    if (c == '=') {
      name = LowerText(link.substr(start, i - start));
      named = true;
      if (AnsiSameText(name, "link")) link_object = true;
      start = i + 1;
      continue;
    }
    if (c != ';' && c != ',' && c != '\0') continue;
    std::string value = link.substr(start, i - start);
    start = i + 1;
    if (!named) {
      // Empty pieces are accepted, so a trailing or doubled semicolon does no harm; text without
      // '=' is an error.
      if (!value.empty()) throw Exception("Syntax error");
    } else {
      std::string written;
      if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
        written = Quoted(value.substr(1, value.size() - 2));
      } else if (name == "link") {
        written = Quoted(value);
      } else if (!value.empty() && (IsLetter(value[0]) || value[0] == '[') &&
                 value.find('"') == std::string::npos && value != "true" && value != "false" &&
                 value != "null") {
        // A bare word names a variable: id=code is written as "{$code}" and code is added to vars,
        // once for each use.
        std::string variable = value;
        if (variable.front() == '[' && variable.back() == ']')
          variable = "optional." + variable.substr(1, variable.size() - 2);
        vars.push_back(variable);
        written = Quoted("{$" + variable + "}");
      } else if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        written = Quoted(value.substr(1, value.size() - 2));
      } else {
        written = IsJsonScalar(value) ? value : Quoted(value);
      }
      if (!object.empty()) object += ",";
      if (first_pair) {
        object += "\"@type\":" + Quoted(name) + ",";
        first_pair = false;
      }
      // A leading underscore is dropped from the key but stays in "@type": a first pair _id=5
      // gives "@type":"_id","id":5.
      const std::string key = !name.empty() && name[0] == '_' ? name.substr(1) : name;
      object += (name == "link" ? std::string("\"data\"") : Quoted(key)) + ":" + written;
      if (name == "method" && value.size() >= 2) {
        if (InterfaceHasVisibleField(value.substr(1, value.size() - 2))) object += ",\"isList\":true";
      }
    }
    name.clear();
    named = false;
    if (c == ',' || c == '\0') {
      // An object with a link pair is left out of params, though variables from its other pairs
      // have already been added to vars.
      if (!link_object && !object.empty()) params.push_back("{" + object + "}");
      object.clear();
      link_object = false;
      first_pair = true;
    }
  }
  if (mode == 0) {
    std::string out = "\"target\":" + Quoted(target) + ",\"params\":[";
    for (size_t i = 0; i < params.size(); ++i) out += (i == 0 ? "" : ",") + params[i];
    return out + "]";
  }
  // An empty result tells the caller to write neither the member nor a comma.
  if (vars.empty()) return {};
  std::string out = "\"vars\":[";
  for (size_t i = 0; i < vars.size(); ++i) out += (i == 0 ? "" : ",") + Quoted(vars[i]);
  return out + "]";
}

std::string AppMapJSON(IAccessList* list, const TAccessCheck& granted, bool listing,
                       const std::string& target_text, const std::string& key) {
  if (key.empty() || list == nullptr)
    return "{" + ParseLinkSyntax(target_text, 0) + ",\"caption\":\"\",\"tag\":0}";
  const ComPtr<IAccessItem> found = FindAccessItem(*list, key);
  if (!found) throw Exception("Key " + key + " not found");
  const TAccessRec entry = AccessRecOf(*found);
  const std::string target = target_text.empty() ? entry.Text1 : target_text;
  const auto caption_of = [](const std::string& caption) {
    // Just the part after the last backslash is shown: Sales\Orders becomes Orders.
    const size_t slash = caption.rfind('\\');
    return slash == std::string::npos ? caption : caption.substr(slash + 1);
  };
  const uint8_t type = entry.Kind & 0x7F;
  std::string out = "{" + ParseLinkSyntax(target, 0) + ",\"caption\":" + Quoted(caption_of(entry.Caption)) +
                    ",\"tag\":" + std::to_string(type) + ",\"id\":" + Quoted(entry.Key) +
                    ",\"acess\":\"Grant\"";
  std::vector<TAccessRec> links;
  std::set<std::string> seen;
  const auto gather = [&](const std::string& parent, bool flagged_only) {
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      const ComPtr<IAccessItem> item = GetAccessItem(*list, i);
      if (!item) continue;
      TAccessRec rec = AccessRecOf(*item);
      if (rec.Text4 != parent || (flagged_only && (rec.Flag2 & 1) == 0)) continue;
      // The entry never links to itself, and a key found by the first gathering is not repeated by
      // the second.
      if (rec.Key == entry.Key || !seen.insert(rec.Key).second) continue;
      links.push_back(std::move(rec));
    }
  };
  gather(entry.Key, false);
  // Types 3 and 4 also get the entries under their own parent, after their children and just those
  // with bit 0 of Flag2 set.
  if (!entry.Text4.empty() && entry.Text4 != entry.Key && (type == 3 || type == 4))
    gather(entry.Text4, true);
  if (!links.empty()) {
    out += ",\"links\":[";
    bool first = true;
    for (const TAccessRec& link : links) {
      TAccessRec shown = link;
      // A redirecting link takes key, type, text and flags from its target but keeps its own
      // caption. It is dropped when the target is not in the list.
      if (!link.TargetKey.empty()) {
        const ComPtr<IAccessItem> target_item = FindAccessItem(*list, link.TargetKey);
        if (!target_item) continue;
        shown = AccessRecOf(*target_item);
      }
      // The right is checked on the target's key, after the redirect, since that is the entry the
      // link leads to.
      if (!granted(shown.Key)) continue;
      const uint8_t link_type = shown.Kind & 0x7F;
      const bool method = link_type == kMethodEntry;
      // In listing mode an entry that is no method stays if Marked is 1 or it has no text.
      if (listing && !method && shown.Marked != 1 && !shown.Text1.empty()) continue;
      int tag = link_type;
      if (method) {
        // The interface may be unknown here; the link then keeps the tag of its kind.
        if (TQELInterface* intf = QELInterfaces().FindInterface(shown.Text1); intf && intf->GetContractType() == 14)
          tag = 60;
      }
      // Links can be skipped above, so the comma depends on what has been written and not on the
      // position in the list. If all are skipped, the result is an empty links array.
      out += std::string(first ? "" : ",") + "{\"id\":" + Quoted(shown.Key) + ",\"tag\":" +
             std::to_string(tag) + ",\"caption\":" + Quoted(caption_of(link.Caption)) +
             ",\"flags\":" + std::to_string(shown.Flag2);
      if (method) {
        out += ",\"method\":" + Quoted(shown.Text1);
      } else {
        out += ",\"data\":" + Quoted(shown.Text1);
        const std::string vars = ParseLinkSyntax(shown.Text1, 1);
        if (!vars.empty()) out += "," + vars;
      }
      out += "}";
      first = false;
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace qel
