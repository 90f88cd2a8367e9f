// A group of definitions: the titled section under which clients show a contract's fields
// or parameters. The group name "Dados Gerais" means no group and is stored as empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

class TQELGroupDef {
 public:
  // The name as a group stores it: empty for "Dados Gerais".
  static std::string StoredName(std::string_view name);

  bool Owned() const { return owned_; }
  void SetOwned(bool owned) { owned_ = owned; }
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = StoredName(name); }
  uint16_t Order() const { return order_; }
  void SetOrder(uint16_t order) { order_ = order; }
  uint8_t Style() const { return style_; }
  void SetStyle(uint8_t style) { style_ = style; }
  // 0 for a group of fields, anything else for parameters.
  uint8_t Kind() const { return kind_; }
  void SetKind(uint8_t kind) { kind_ = kind; }
  uint8_t Option() const { return option_; }
  void SetOption(uint8_t option) { option_ = option; }
  const std::string& ShortText() const { return short_text_; }
  void SetShortText(std::string text) { short_text_ = std::move(text); }
  const std::string& LongText() const { return long_text_; }
  void SetLongText(std::string text) { long_text_ = std::move(text); }

 private:
  bool owned_ = false;
  std::string name_;
  uint16_t order_ = 0;
  uint8_t style_ = 0;
  uint8_t kind_ = 0;
  uint8_t option_ = 0;
  std::string short_text_;
  std::string long_text_;
};

}  // namespace qel
