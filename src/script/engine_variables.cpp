// The script's variables as the statements resolve them (the caller's resolver, local
// variables, the input's parameters and tags, the commands by name), and the name list.
#include "script/script_engine.h"

#include <string>
#include <vector>

#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "script/ascii_no_case.h"
#include "script/script_command.h"
#include "script/script_error.h"
#include "script/script_text.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

namespace {

// Trims blanks and control characters from both ends of each piece and drops pieces left empty: "
// a, ,b" gives "a" and "b".
std::vector<std::string> SplitCommaText(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The "<=" allows one last pass at the end of the text, whose empty piece is dropped; start then
  // becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && static_cast<unsigned char>(item.back()) <= ' ') item.pop_back();
    size_t b = 0;
    while (b < item.size() && static_cast<unsigned char>(item[b]) <= ' ') ++b;
    if (b < item.size()) items.push_back(item.substr(b));
    start = comma + 1;
  }
  return items;
}

}  // namespace

// The list is rebuilt from the input, not merged. Without an input it ends up empty, so names that
// AddNames kept locally are lost here.
void TqelCustomScriptEngine::ReloadNameList() {
  name_list_.clear();
  if (!input_) return;
  const std::string names = ReadText([&](IqelString** r) { input_->GetNameList(r); });
  name_list_ = SplitCommaText(names);
}

void TqelCustomScriptEngine::ClearLocalVars() { local_vars_.clear(); }

// The first source that knows the name wins: the caller's handler, local variables, the input,
// then the commands. The order decides which value hides another, so moving a block changes what
// scripts see.
void TqelCustomScriptEngine::ResolveVariable(const std::string& name, Variant& value,
                                             int32_t& field_kind) {
  bool found = false;
  value = Variant();
  field_kind = 0;
  if (OnResolveVariable) OnResolveVariable(*this, name, found, field_kind, value);
  if (!found) {
    if (auto it = local_vars_.find(name); it != local_vars_.end()) {
      value = it->second.value;
      field_kind = it->second.field_kind;
      found = true;
    }
  }
  if (!found && input_) {
    // Tags are consulted only when the input has no parameter of this name, so a parameter hides a
    // tag.
    if (input_->GetParamIndex(name.c_str()) >= 0) {
      VarData data;
      int32_t kind = 0;
      input_->GetParamTyped(name.c_str(), data.Out(), &kind);
      value = ToVariant(data.Raw());
      field_kind = kind;
      found = true;
    } else if (auto tags = QueryAs<IqelTagBag>(input_.Get(), IID_IqelTagBag)) {
      const int32_t count = tags->GetTagCount();
      // The loop runs on after a match, so among tags that differ only in case the last one gives
      // the value.
      for (int32_t i = 0; i < count; ++i) {
        const std::string tag = ReadText([&](IqelString** r) { tags->GetTagName(i, r); });
        if (EqualsNoCase(tag, name)) {
          value = Variant(ReadTag(tags.Get(), tag));
          field_kind = 1;
          found = true;
        }
      }
    }
  }
  if (!found) {
    if (TqelCommand* command = FindCommandByName(name)) {
      value = Variant::Interface(static_cast<IqelData*>(command));
      field_kind = 15;
      found = true;
    }
  }
  // Names beginning with QELSYS resolve to null instead of raising. The test comes last so that a
  // real variable of such a name still wins.
  if (!found && name.size() >= 6 && EqualsNoCase(name.substr(0, 6), "QELSYS")) {
    value = Variant::Null();
    field_kind = 0;
    found = true;
  }
  if (!found) throw EqelScriptError("Can not find variable " + name);
  // Set only on success: after an unknown name these still hold the previous variable's value and
  // kind.
  last_resolved_value_ = value;
  last_resolved_kind_ = field_kind;
}

void TqelCustomScriptEngine::GetVariable(const std::string& name, Variant& value) {
  int32_t kind = 0;
  ResolveVariable(name, value, kind);
}

// This is a full resolution: it calls the handler, replaces the last resolved value and raises on
// an unknown name.
int32_t TqelCustomScriptEngine::GetVariableKind(const std::string& name) {
  Variant value;
  int32_t kind = 0;
  ResolveVariable(name, value, kind);
  return kind;
}

void TqelCustomScriptEngine::SetVariable(const std::string& name, const Variant& value,
                                         int32_t field_kind) {
  TLocalVar& var = local_vars_[name];
  var.value = value;
  // A kind of 0 means "not given" and is derived from the value's type. The kind is stored in one
  // byte.
  var.field_kind = static_cast<uint8_t>(field_kind != 0 ? field_kind : VarTypeToFieldType(value.Type()));
}

TqelCommand* TqelCustomScriptEngine::FindCommandByName(std::string_view name) const {
  // An empty name finds nothing, so a command without a name cannot be picked up by accident.
  if (name.empty()) return nullptr;
  for (const auto& command : commands_) {
    if (EqualsNoCase(command->Name(), name)) return command.Get();
  }
  return nullptr;
}

void TqelCustomScriptEngine::AddNames(const std::string& names) {
  if (!input_) {
    for (std::string& n : SplitCommaText(names)) name_list_.push_back(std::move(n));
    return;
  }
  // With an input, the input owns the list: the names go to it and the local copy is read back.
  input_->AddToNameList(names.c_str());
  ReloadNameList();
}

}  // namespace qel
