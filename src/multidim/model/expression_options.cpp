// Expression options; see expression_options.h.
#include "multidim/model/expression_options.h"

#include "multidim/model/model_text.h"

namespace qel {

namespace {

// The position must not lie past the end of text, since compare and substr throw there; both
// callers test it against the size first. The prefix carries its own "{".
bool GroupStartsAt(std::string_view text, size_t at, std::string_view prefix) {
  return text.compare(at, 1, "{") == 0 && StartsWithName(text.substr(at), prefix);
}

// Removes the groups that begin with prefix ("{" alone: every group) and start outside
// parentheses, each up to the first "}" after it.
std::string StripGroups(std::string_view text, std::string_view prefix) {
  std::string out;
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Only parentheses outside removed groups are counted, because a removed group is jumped over
    // whole. In "sum(a{l:x})" the group starts at depth 1 and stays.
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '{' && depth == 0 && GroupStartsAt(text, i, prefix)) {
      const size_t close = text.find('}', i);
      // A group without a "}" drops the rest of the text from its "{" on.
      if (close == std::string_view::npos) break;
      // In "venda{f:ano=2020}" the "{" is at 5 and the "}" at 16, so the scan resumes at 17 and
      // "venda" is left.
      i = close + 1;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

void ReadOption(char letter, std::string_view text, std::vector<std::string>& list) {
  const std::string prefix = std::string("{") + letter + ":";
  size_t at = 0;
  while ((at = text.find('{', at)) != std::string_view::npos) {
    if (!StartsWithName(text.substr(at), prefix)) {
      // Only the brace is stepped over, so a group nested inside one of another letter is still
      // found.
      ++at;
      continue;
    }
    std::string item;
    size_t i = at + prefix.size();
    // A group that is not closed runs to the end of the text, and its items still count.
    for (; i < text.size() && text[i] != '}'; ++i) {
      if (text[i] == ',') {
        list.push_back(TrimText(item));
        item.clear();
      } else {
        item += text[i];
      }
    }
    // "{l:a,,b}" gives "a", "" and "b", while "{l:a,}" gives just "a": the emptiness test is made
    // on the last item only.
    if (!item.empty()) list.push_back(TrimText(item));
    at = i;
  }
}

std::string StripOptions(std::string_view text) { return StripGroups(text, "{"); }

std::string StripLevelOption(std::string_view text) { return StripGroups(text, "{l:"); }

// A group ends at the "}" that brings the depth back to where its "{" stood, so a
// filter on a name inside a call takes nothing of the call with it.
std::string StripFilterOption(std::string_view text, bool strip) {
  if (!strip) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!GroupStartsAt(text, i, "{f:")) {
      out += text[i++];
      continue;
    }
    // The "{" itself raises the depth to 1. In "sum(venda{f:ano in (1,2)})" it goes 1, 2, 1, 0 and
    // stops at the "}", leaving "sum(venda)". A group that is not closed takes the rest of the
    // text.
    int depth = 0;
    size_t j = i;
    for (; j < text.size(); ++j) {
      const char c = text[j];
      if (c == '(' || c == '{') ++depth;
      if (c == ')' || c == '}') --depth;
      if (depth == 0) break;
    }
    i = j + 1;
  }
  return out;
}

// Each item is read as sign, marker, name, then a modifier after the first blank. "-<mes +filter"
// gives the name "mes", marker "<", Sign 1 and Filter 0. A modifier such as "desc" is split from
// the name but changes no field.
void ReadLevelOption(std::string_view text, TMDMeasureLevelList& levels) {
  std::vector<std::string> items;
  ReadOption('l', text, items);
  for (const std::string& whole : items) {
    if (whole.empty()) continue;
    std::string item = whole;
    std::string modifier;
    const size_t blank = item.find(' ');
    if (blank != std::string::npos) {
      modifier = TrimText(item.substr(blank + 1));
      item = item.substr(0, blank);
    }
    bool sign = false;
    bool filter = false;
    if (!item.empty() && item[0] == '+') {
      item.erase(0, 1);
    } else if (!item.empty() && item[0] == '-') {
      sign = filter = true;
      item.erase(0, 1);
    }
    std::string marker;
    if (!item.empty() && (item[0] == '<' || item[0] == '>')) {
      marker = item.substr(0, 1);
      item.erase(0, 1);
    }
    // Tested after the sign, so the modifier overrides the filter setting that "-" implies.
    if (modifier == "+filter") filter = false;
    if (modifier == "-filter") filter = true;
    TMDMeasureLevel& level = levels.Add();
    level.LevelName = TrimText(item);
    level.Marker = marker;
    level.Sign = sign ? 1 : 0;
    level.Filter = filter ? 1 : 0;
  }
}

// "f:ano=2020" and then "f:mes=1" build "(ano=2020) and (mes=1)". The parentheses keep an "or"
// within one item from binding across the "and".
void AppendFilterOption(std::string_view item, std::string& filter) {
  if (item.substr(0, 2) != "f:") return;
  if (!filter.empty()) filter += " and ";
  filter += "(" + std::string(item.substr(2)) + ")";
}

void ReadParamOption(std::string_view text, TMDMethodParamList& params) {
  std::vector<std::string> items;
  ReadOption('p', text, items);
  for (const std::string& item : items) {
    // The first "=" splits the item, so "a=b=c" is the name "a" with the value "b=c"; an item
    // without "=" is a value with an empty name.
    const size_t equal = item.find('=');
    std::string name = equal == std::string::npos ? "" : TrimText(item.substr(0, equal));
    std::string value = TrimText(equal == std::string::npos ? item : item.substr(equal + 1));
    // The first value given for a name wins, including one that params held before the call.
    if (params.Find(name) == nullptr) params.AddParam(std::move(name), std::move(value));
  }
}

// The list must come in empty: entries already in it would be taken for row breaks and the "b"
// items would not be read.
void ReadBreakOption(std::string_view text, std::vector<std::string>& list, bool& is_row_break) {
  ReadOption('r', text, list);
  if (!list.empty()) {
    is_row_break = true;
    return;
  }
  ReadOption('b', text, list);
  is_row_break = false;
}

void ReadTableOption(std::string_view text, std::vector<std::string>& list) {
  ReadOption('t', text, list);
}

}  // namespace qel
