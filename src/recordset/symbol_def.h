// One symbol definition: a field of a result or a parameter of a method. Besides name, type
// letter, size and decimals it carries what clients, the HTTP gateway's metadata and the
// dataset views read: caption, mask, default, rules, lookup, group, order and more. A
// definition held by a set (its owner) keeps the set's name hash and data offsets right as
// its name, alias, type or size change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

class TQELCustomSymbolDefs;
class TQELSymbolDefs;
class TQELGroupDef;

// Flag bits.
inline constexpr uint16_t kSymbolVisible = 0x0001;
inline constexpr uint16_t kSymbolRequired = 0x0010;
inline constexpr uint16_t kSymbolCalculated = 0x0200;
inline constexpr uint16_t kSymbolAutoIncrement = 0x0400;
inline constexpr uint16_t kSymbolHasExtensionOrigin = 0x1000;

// Renders a stored caption through the caption dictionary.
using TCaptionRender = std::string (*)(std::string_view text);
// Installs the caption dictionary (nullptr: captions are taken as they are, the default).
void SetCaptionRender(TCaptionRender render);

class TQELSymbolDef {
 public:
  // A free-standing definition when owner is null; group_kind is the kind of the owner set.
  explicit TQELSymbolDef(TQELCustomSymbolDefs* owner = nullptr, uint8_t group_kind = 2);
  virtual ~TQELSymbolDef();
  TQELSymbolDef(const TQELSymbolDef&) = delete;
  TQELSymbolDef& operator=(const TQELSymbolDef&) = delete;

  // Copies every attribute but the owner, the data offset, the copy flag and BaseOrigin; the
  // name only when with_name is set. The group is taken by name.
  virtual void Assign(const TQELSymbolDef& source, bool with_name);
  // Assign, then the owner recomputes its offsets and rebuilds its name hash.
  void AssignAndReindex(const TQELSymbolDef& source, bool with_name);

  TQELCustomSymbolDefs* Owner() const { return owner_; }
  // Position in the owner, -1 for a free-standing definition.
  int32_t GetIndex() const;

  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);
  // The external name (HTTP gateway keys): the alias, or the name when it has none.
  const std::string& GetAlias() const { return alias_.empty() ? name_ : alias_; }
  void SetAlias(std::string_view alias);
  // The type letter: A, N, +, B, D, H, M, T, I or R. Type + also sets kSymbolAutoIncrement.
  char Format() const { return format_; }
  void SetFormat(char format);
  uint16_t Size() const { return size_; }
  void SetSize(uint16_t size);
  uint16_t Flags() const { return flags_; }
  // kSymbolAutoIncrement stays set for type +, and kSymbolHasExtensionOrigin follows
  // ExtensionOrigin, whatever the flags given.
  void SetFlags(uint16_t flags);
  uint8_t Decimals() const { return decimals_; }
  void SetDecimals(uint8_t decimals) { decimals_ = decimals; }
  // Position in a record buffer: the data sizes of the definitions before it.
  int32_t DataOffset() const { return data_offset_; }
  // Bytes the value takes in a record buffer (size + 1 for text, 4 for integers ...).
  int32_t GetDataSize() const;

  const std::string& Mask() const { return mask_; }
  void SetMask(std::string mask) { mask_ = std::move(mask); }
  const std::string& RecordTypeName() const { return record_type_name_; }
  // A different name drops the record definitions taken for the old one.
  void SetRecordTypeName(std::string_view name);
  const std::string& LookupStruct() const { return lookup_struct_; }
  void SetLookupStruct(std::string text) { lookup_struct_ = std::move(text); }
  const std::string& LookupDisplay() const { return lookup_display_; }
  void SetLookupDisplay(std::string text) { lookup_display_ = std::move(text); }
  const std::string& LookupDisplay2() const { return lookup_display2_; }
  void SetLookupDisplay2(std::string text) { lookup_display2_ = std::move(text); }
  const std::string& LookupKey() const { return lookup_key_; }
  void SetLookupKey(std::string text) { lookup_key_ = std::move(text); }

  // An owned definition answers its group's name; empty without a group.
  std::string GetGroupName() const;
  // "Dados Gerais" means no group. An owned definition joins the owner's group of that name
  // and kind, made when missing.
  void SetGroupName(std::string_view name);
  TQELGroupDef* Group() const { return group_; }
  // A free-standing definition answers its own value, an owned one its group's style or 0.
  uint8_t GetGroupStyle() const;
  void SetGroupStyle(uint8_t style) { group_style_ = style; }
  uint8_t GroupKind() const { return group_kind_; }

  uint16_t Order() const { return order_; }
  void SetOrder(uint16_t order) { order_ = order; }
  // The stored caption through the caption dictionary; without one, the alias in proper case
  // (DATA_NASC gives "Data Nasc").
  std::string GetCaption() const;
  // A caption equal (without case) to the name in proper case stores nothing.
  void SetCaption(std::string_view caption);
  const std::string& GetStoredCaption() const { return caption_; }
  void SetStoredCaption(std::string caption) { caption_ = std::move(caption); }
  const std::string& Default() const { return default_; }
  void SetDefault(std::string text) { default_ = std::move(text); }
  const std::string& Constraint() const { return constraint_; }
  void SetConstraint(std::string text) { constraint_ = std::move(text); }
  uint8_t Style() const { return style_; }
  void SetStyle(uint8_t style) { style_ = style; }
  const std::string& VisibilityRule() const { return visibility_rule_; }
  void SetVisibilityRule(std::string text) { visibility_rule_ = std::move(text); }
  const std::string& EnablingRule() const { return enabling_rule_; }
  void SetEnablingRule(std::string text) { enabling_rule_ = std::move(text); }
  // Set on the copies that Assign of a set makes.
  bool IsCopy() const { return copy_; }
  const std::string& ExtraText() const { return extra_text_; }
  void SetExtraText(std::string text) { extra_text_ = std::move(text); }
  const std::string& Hint() const { return hint_; }
  void SetHint(std::string text) { hint_ = std::move(text); }
  uint8_t CrossTab() const { return cross_tab_; }
  void SetCrossTab(uint8_t value) { cross_tab_ = value; }
  const std::string& CalcExpression() const { return calc_expression_; }
  void SetCalcExpression(std::string text) { calc_expression_ = std::move(text); }
  uint8_t ProjectionType() const { return projection_type_; }
  void SetProjectionType(uint8_t value) { projection_type_ = value; }
  const std::string& SourceExpression() const { return source_expression_; }
  void SetSourceExpression(std::string text) { source_expression_ = std::move(text); }
  // Full name of the extension interface that contributed the field; stored.
  const std::string& ExtensionOrigin() const { return extension_origin_; }
  void SetExtensionOrigin(std::string origin);
  // Full name of the base interface the definition came from; never stored.
  const std::string& BaseOrigin() const { return base_origin_; }
  void SetBaseOrigin(std::string origin) { base_origin_ = std::move(origin); }

  // The nested recordset of a type R field: the parameters of the interface RecordTypeName
  // names, taken on first use, or an empty free set when no name is stored. Raises
  // TQELInterfaceError "This field is not of RECORD TYPE" for any other type.
  TQELSymbolDefs& GetRecordDefs();
  // Replaces the record definitions (null drops them).
  void SetRecordDefs(std::unique_ptr<TQELSymbolDefs> defs);
  // The record definitions taken or set so far, or null.
  const TQELSymbolDefs* RecordDefs() const { return record_defs_.get(); }

 private:
  friend class TQELCustomSymbolDefs;

  void NamesChanged();
  void SizesChanged();

  TQELCustomSymbolDefs* owner_;
  std::unique_ptr<TQELSymbolDefs> record_defs_;
  std::string mask_;
  std::string name_;
  std::string record_type_name_;
  char format_ = '\0';
  uint16_t size_ = 0;
  uint16_t flags_ = 0;
  uint8_t decimals_ = 0;
  int32_t data_offset_ = 0;
  std::string lookup_struct_;
  std::string lookup_display_;
  std::string lookup_display2_;
  std::string lookup_key_;
  std::string group_name_;
  uint16_t order_ = 0;
  std::string caption_;
  std::string default_;
  std::string constraint_;
  uint8_t style_ = 0;
  uint8_t group_style_ = 0;
  uint8_t group_kind_;
  TQELGroupDef* group_ = nullptr;
  std::string visibility_rule_;
  std::string enabling_rule_;
  bool copy_ = false;
  std::string extra_text_;
  std::string hint_;
  uint8_t cross_tab_ = 0;
  std::string calc_expression_;
  uint8_t projection_type_ = 0;
  std::string source_expression_;
  std::string alias_;
  std::string extension_origin_;
  std::string base_origin_;
};

}  // namespace qel
