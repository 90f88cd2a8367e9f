/*
 * Keeps one field definition consistent while its attributes change. Setters of name and alias
 * make the owning set drop its name hashes, setters of type and size make it recompute data
 * offsets, and without an owner both notices do nothing. Group name and style come from the joined
 * group when there is an owner, else from the definition's own members. The nested definitions of
 * a type R field are made on first request and kept until the type name changes or they are
 * replaced.
 */
#include "recordset/symbol_def.h"

#include <atomic>

#include "foundation/fast_strings.h"
#include "foundation/field_type_map.h"
#include "recordset/group_def.h"
#include "recordset/interface_error.h"
#include "recordset/symbol_defs.h"
#include "foundation/ansi_case.h"

namespace qel {

namespace {

std::atomic<TCaptionRender> caption_render{nullptr};

// Loads the pointer once, so the null test and the call see the same function even if
// SetCaptionRender swaps it in between.
std::string RenderCaption(std::string_view text) {
  const TCaptionRender render = caption_render.load();
  return render ? render(text) : std::string(text);
}

// The first letter of every word upper case, the others lower case; "_" becomes a blank.
std::string ProperCase(std::string_view text) {
  std::string proper;
  proper.reserve(text.size());
  bool word_start = true;
  for (const char c : text) {
    // Each separator gives its own blank, so "UF__COD" becomes "Uf  Cod" with two blanks.
    if (c == '_' || c == ' ') {
      proper.push_back(' ');
      word_start = true;
    } else {
      proper.push_back(word_start ? FoldChar(c) : AnsiLowerChar(c));
      word_start = false;
    }
  }
  return proper;
}

}  // namespace

void SetCaptionRender(TCaptionRender render) {
  caption_render.store(render);
}

TQELSymbolDef::TQELSymbolDef(TQELCustomSymbolDefs* owner, uint8_t group_kind)
    : owner_(owner), group_kind_(group_kind) {}

TQELSymbolDef::~TQELSymbolDef() = default;

void TQELSymbolDef::NamesChanged() {
  if (owner_) owner_->DropHashes();
}

void TQELSymbolDef::SizesChanged() {
  if (owner_) owner_->RecomputeOffsets();
}

void TQELSymbolDef::Assign(const TQELSymbolDef& source, bool with_name) {
  if (&source == this) return;
  if (with_name) name_ = source.name_;
  mask_ = source.mask_;
  record_type_name_ = source.record_type_name_;
  format_ = source.format_;
  size_ = source.size_;
  decimals_ = source.decimals_;
  lookup_struct_ = source.lookup_struct_;
  lookup_display_ = source.lookup_display_;
  lookup_display2_ = source.lookup_display2_;
  lookup_key_ = source.lookup_key_;
  // Goes by name instead of copying the pointer: the source's group may belong to another set,
  // while an owned target must point at a group of its own set.
  SetGroupName(source.GetGroupName());
  order_ = source.order_;
  caption_ = source.caption_;
  default_ = source.default_;
  constraint_ = source.constraint_;
  style_ = source.style_;
  group_style_ = source.GetGroupStyle();
  visibility_rule_ = source.visibility_rule_;
  enabling_rule_ = source.enabling_rule_;
  extra_text_ = source.extra_text_;
  hint_ = source.hint_;
  cross_tab_ = source.cross_tab_;
  calc_expression_ = source.calc_expression_;
  projection_type_ = source.projection_type_;
  source_expression_ = source.source_expression_;
  alias_ = source.alias_;
  extension_origin_ = source.extension_origin_;
  // Copied without SetFlags: type and extension origin come from the same source, so the bits
  // derived from them still fit.
  flags_ = source.flags_;
  // A deep copy, so later changes to the nested definitions of one side do not reach the other.
  if (source.record_defs_) {
    if (!record_defs_) record_defs_ = std::make_unique<TQELSymbolDefs>();
    record_defs_->Assign(*source.record_defs_);
  } else {
    record_defs_.reset();
  }
  // The owner is told only after the members are in place, so its offsets come from the final
  // type, size and decimals.
  NamesChanged();
  SizesChanged();
}

void TQELSymbolDef::AssignAndReindex(const TQELSymbolDef& source, bool with_name) {
  Assign(source, with_name);
  if (owner_) {
    owner_->RecomputeOffsets();
    owner_->NameHash();
  }
}

// Searches the owner by address, so the cost grows with the size of the set.
int32_t TQELSymbolDef::GetIndex() const {
  if (!owner_) return -1;
  for (int32_t i = 0; i < owner_->GetCount(); ++i) {
    if (&owner_->GetItem(i) == this) return i;
  }
  return -1;
}

void TQELSymbolDef::SetName(std::string_view name) {
  name_ = name;
  NamesChanged();
}

void TQELSymbolDef::SetAlias(std::string_view alias) {
  alias_ = alias;
  NamesChanged();
}

void TQELSymbolDef::SetFormat(char format) {
  format_ = format;
  if (format_ == '+') flags_ |= kSymbolAutoIncrement;
  SizesChanged();
}

void TQELSymbolDef::SetSize(uint16_t size) {
  size_ = size;
  SizesChanged();
}

// The extension bit is cleared first and then derived from the stored text. With no origin, 0x1001
// is kept as 0x0001, and for type + it becomes 0x0401.
void TQELSymbolDef::SetFlags(uint16_t flags) {
  flags_ = static_cast<uint16_t>(flags & ~kSymbolHasExtensionOrigin);
  if (!extension_origin_.empty()) flags_ |= kSymbolHasExtensionOrigin;
  if (format_ == '+') flags_ |= kSymbolAutoIncrement;
}

// Runs the present flags through SetFlags again, so the extension bit is set or cleared to match
// the new text.
void TQELSymbolDef::SetExtensionOrigin(std::string origin) {
  extension_origin_ = std::move(origin);
  SetFlags(flags_);
}

int32_t TQELSymbolDef::GetDataSize() const {
  return FieldSizeOfLetter(format_, size_, decimals_);
}

// Setting the same name again returns early and so keeps definitions already loaded or set.
void TQELSymbolDef::SetRecordTypeName(std::string_view name) {
  if (name == record_type_name_) return;
  record_type_name_ = name;
  record_defs_.reset();
}

std::string TQELSymbolDef::GetGroupName() const {
  if (!owner_) return group_name_;
  return group_ ? group_->Name() : std::string();
}

// The name is stored even for an owned definition, but GetGroupName then answers from group_,
// which an empty stored name sets to null.
void TQELSymbolDef::SetGroupName(std::string_view name) {
  group_name_ = TQELGroupDef::StoredName(name);
  if (owner_) group_ = group_name_.empty() ? nullptr : owner_->GroupFor(group_name_, group_kind_);
}

uint8_t TQELSymbolDef::GetGroupStyle() const {
  if (!owner_) return group_style_;
  return group_ ? group_->Style() : 0;
}

std::string TQELSymbolDef::GetCaption() const {
  if (!caption_.empty()) return RenderCaption(caption_);
  return ProperCase(GetAlias());
}

// For the name DATA_NASC, "data nasc" stores an empty string and GetCaption goes on deriving the
// caption; other captions are stored already rendered.
void TQELSymbolDef::SetCaption(std::string_view caption) {
  caption_ = AnsiSameText(caption, ProperCase(name_)) ? std::string() : RenderCaption(caption);
}

TQELSymbolDefs& TQELSymbolDef::GetRecordDefs() {
  if (format_ != 'R') throw TQELInterfaceError("This field is not of RECORD TYPE");
  if (record_defs_) return *record_defs_;
  if (record_type_name_.empty()) {
    record_defs_ = std::make_unique<TQELSymbolDefs>();
    return *record_defs_;
  }
  try {
    // When loading fails, record_defs_ stays null, so the next call tries again. The exception is
    // raised anew with field and owner in its text, under its first class name.
    record_defs_ = TQELSymbolDefs::CreateForInterface(record_type_name_, true,
                                                      TQELCustomSymbolDefs::kParamKind);
  } catch (const Exception& e) {
    const std::string owner_name = owner_ ? owner_->GetFullName() : std::string();
    throw Exception(
        "Erro lendo estrutura do campo " + name_ + " em " + owner_name + ":" + e.Message(),
        e.ClassName());
  }
  return *record_defs_;
}

void TQELSymbolDef::SetRecordDefs(std::unique_ptr<TQELSymbolDefs> defs) {
  record_defs_ = std::move(defs);
}

}  // namespace qel
