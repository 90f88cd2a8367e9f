// The member definitions of statement_blocks.h's templates, instantiated by the two
// dialect units.
#pragma once

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/expressions/expr_tree_impl.h"
#include "multidim/expressions/expr_words.h"
#include "multidim/expressions/statement_blocks.h"

namespace qel::expr_tree {

// ---- TCondExpr, TCompExpr ----

// Whether the parenthesis at the current token opens an operand ("(a * 3) > b",
// "(a + b) * 2 < c") rather than a nested condition: after its closing parenthesis (and
// any options) comes arithmetic or a comparison, which no nested condition takes.
template <class D>
bool OpensOperand(const TCustomExprParser<D>& p) {
  int32_t depth = 0;
  for (int32_t offset = 0; !p.IsTokenAt(offset, ClassBit(kClassEnd)); ++offset) {
    if (p.IsTokenAt(offset, ClassBit(kClassOpenBlock))) {
      ++depth;
    } else if (p.IsTokenAt(offset, ClassBit(kClassCloseBlock)) && --depth == 0) {
      ++offset;
      while (p.IsTokenAt(offset, ClassBit(kClassOption))) ++offset;
      return p.IsTokenAt(offset, Classes(kClassExpression, kClassComparison));
    }
  }
  return false;
}

template <class D>
void TCondExpr<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  std::string text;
  uint8_t code = kOpNone;
  for (;;) {
    if (p.IsToken(ClassBit(kClassOpenBlock)) && !OpensOperand(p)) {
      p.Skip();
      auto nested = ParseNode<TCondExpr<D>>(p, this);
      p.Expect(ClassBit(kClassCloseBlock));
      p.Skip();
      // Options after the ")" are the nested condition's own, written back after it.
      while (p.IsToken(ClassBit(kClassOption))) nested->GetOptions().push_back(p.NextTokenText());
      this->AddItem(std::move(nested), text, code, false, false);
    } else {
      auto comparison = ParseNode<TCompExpr<D>>(p, this);
      // An and/or, the word where, or the brackets of a nested condition (or of an
      // argument) with no comparison after them is refused rather than taken as an empty
      // comparison, which would be written back as nothing at all.
      const bool required =
          code != kOpNone || this->parent_ != nullptr || dynamic_cast<TMDQWhereBlock<D>*>(this) != nullptr;
      if (required && comparison->GetCount() == 1 && comparison->GetChild(0)->GetCount() == 0) {
        throw Exception(Ansi("Esperada expressão mas encontrado final de bloco"));
      }
      this->AddItem(std::move(comparison), text, code, false, false);
    }
    if (!p.IsToken(ClassBit(kClassBoolean))) break;
    text = p.CurrentLower();
    p.Skip();
    code = text == "and" ? kOpAnd : text == "or" ? kOpOr : kOpNone;
    if (code == kOpNone) throw Exception(Ansi("Operador boleano inválido ") + text);
  }
  if (!p.IsToken(Classes(kClassCloseBlock, kClassEnd, kClassComma))) {
    throw Exception(Ansi("Esperado operador boleano, final ou separador de parâmetros mas encontrado \"") +
                    p.CurrentTokenText() + "\"");
  }
}

template <class D>
std::string TCondExpr<D>::GetText() const {
  // A nested condition's options follow its own ")", where they were read.
  if (dynamic_cast<const TCondExpr<D>*>(this->parent_) != nullptr && !this->options_.empty())
    return "(" + this->ItemsText() + ")" + this->GetOptionsText();
  // A condition that stands as a parenthesised operand of arithmetic keeps its
  // parentheses unless it is one plain operand: its comparison writes a first operand of
  // several items without them.
  const std::string text = this->Wrapped(this->ItemsText());
  const bool operand = dynamic_cast<const TGeneralExprBlock<D>*>(this->parent_) != nullptr;
  if (!operand || this->items_.size() != 1 || !this->options_.empty() || this->SinglePlainOperand()) return text;
  return "(" + text + ")";
}

template <class D>
void TCompExpr<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  const bool exists = p.CurrentLower() == "exists" && p.IsToken(ClassBit(kClassBoolean));
  if (exists) p.Skip();
  auto first = ParseNode<TMathExpr<D>>(p, this);
  TMathExpr<D>& left = *first;
  this->AddItem(std::move(first), exists ? "exists" : "", exists ? kOpExists : kOpNone, false, exists);
  if (exists) {
    this->AddItem(CreateFrom<TMathExpr<D>>(left), "exists", kOpExists, false, false);
    return;
  }
  if (!p.IsToken(ClassBit(kClassComparison))) return;
  std::string joined;
  while (p.IsToken(ClassBit(kClassComparison))) {
    joined += p.CurrentLower();
    p.Skip();
  }
  std::string text;
  const uint8_t code = ComparisonCode(joined, text);
  if (code == kOpNone) throw Exception(Ansi("Operador de comparação inválido ") + joined);
  auto second = ParseNode<TMathExpr<D>>(p, this);
  if (second->GetCount() == 0) throw Exception(Ansi("Esperada expressão mas encontrado final de bloco"));
  const TExprNode<D>* bound = second->GetCount() > 0 ? second->GetChild(0) : nullptr;
  this->AddItem(std::move(second), text, code, false, false);
  if (code != kOpBetween || p.CurrentLower() != "and") return;
  // A prompt supplies both bounds: the "and" then joins the next comparison.
  if (D::kRules.between_prompt && IsCallNamed<D>(dynamic_cast<const TExprFunc<D>*>(bound), "prompt")) return;
  p.Skip();
  auto third = ParseNode<TMathExpr<D>>(p, this);
  if (third->GetCount() == 0) throw Exception(Ansi("Esperada expressão mas encontrado final de bloco"));
  this->AddItem(std::move(third), "and", kOpAnd, false, false);
}

template <class D>
std::string TCompExpr<D>::OperandText(const TExprNode<D>& node) const {
  // A comparison's operand ends at the comparison operator, "and" or the end of the
  // condition all the same, so it needs no parentheses; and inside a condition a "(" at
  // its start would read as a nested condition, which takes no arithmetic after it.
  const auto* math = dynamic_cast<const TMathExpr<D>*>(&node);
  if (math == nullptr || !math->GetOptions().empty()) return node.GetText();
  return math->ItemsText();
}

template <class D>
std::string TCompExpr<D>::GetOperatorText() const {
  if (this->GetCount() < 2) {
    throw Exception(Ansi("Operador não definido para a expressão ") + this->GetSourceText());
  }
  return this->GetItem(1).operator_text;
}

template <class D>
void TMDQWhereBlock<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  if (p.IsToken(ClassBit(kClassCommand)) && p.CurrentLower() == "where") {
    p.Skip();
    TCondExpr<D>::Parse();
  }
}

template <class D>
std::string TMDQWhereBlock<D>::GetText() const {
  if (this->items_.empty()) return {};
  return "where " + std::string(TrimText(this->ItemsText())) + this->GetOptionsText();
}

// ---- members and lists ----

// Members made by add, separated by ","; the list must then stand before a token of ends.
template <class D, class Add>
void ReadMemberList(TCustomExprParser<D>& p, TTokenClasses ends, Add add) {
  for (;;) {
    add();
    if (!p.IsToken(ClassBit(kClassComma))) break;
    p.Skip();
  }
  if (!p.IsToken(ends)) {
    throw Exception(Ansi("Esperado separador de parâmetros ou fim da lista, mas encontrado \"") +
                    p.CurrentTokenText() + "\"");
  }
}

// The texts of the items joined by ", ".
template <class D>
std::string JoinItemTexts(const TExprBlock<D>& block) {
  std::string text;
  for (int32_t i = 0; i < block.GetCount(); ++i) {
    if (i > 0) text += ", ";
    text += block.GetChild(i)->GetText();
  }
  return text;
}

template <class D>
void TMDQMemberBlock<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  this->terminators_ = static_cast<TTokenClasses>(this->terminators_ | Classes(kClassIdentifier, kClassCommand));
  expression_start_ = p.TokenStartPos() - 1;
  ParseBody();
  expression_end_ = p.PrevTokenEndPos() - 1;
  if (p.CurrentLower() != "as") return;
  p.Skip();
  const TScanToken* token = p.CurrentToken();
  if (!p.IsToken(ClassBit(kClassIdentifier)) && (token == nullptr || token->kind != TTokenKind::kString)) {
    throw Exception("Alias identifier expected");
  }
  alias_ = p.NextTokenText();
}

template <class D>
std::string TMDQMemberBlock<D>::ExpressionText() const {
  if (this->parser_ == nullptr || expression_end_ <= expression_start_) return {};
  const std::string& text = this->parser_->Text();
  if (static_cast<size_t>(expression_start_) >= text.size()) return {};
  return std::string(TrimText(std::string_view(text).substr(
      static_cast<size_t>(expression_start_), static_cast<size_t>(expression_end_ - expression_start_))));
}

template <class D>
std::string TMDQMemberBlock<D>::AliasSuffix() const {
  return alias_.empty() ? std::string() : " as " + AliasText(alias_, D::kRules.ident_chars);
}

template <class D>
std::string TMDQMemberBlock<D>::GetText() const {
  // The options follow the alias, where they were read.
  const std::string items = this->ItemsText();
  // A member of a list (a select, sub-select or serialize list, or the arguments of a
  // call) stands by itself.
  const TExprNode<D>* parent = this->parent_;
  if (parent == nullptr || dynamic_cast<const TMDQBaseSelectBlock<D>*>(parent) != nullptr ||
      dynamic_cast<const TMDQSerializeBlock<D>*>(parent) != nullptr ||
      dynamic_cast<const TExprFunc<D>*>(parent) != nullptr) {
    const bool grouped = parent != nullptr && this->items_.size() > 1;
    return (grouped ? "(" + items + ")" : items) + AliasSuffix() + this->GetOptionsText();
  }
  // Nested, the member is a parenthesised operand: the parentheses stay unless it is one
  // plain operand, so that its options stay its own rather than its last operand's.
  const bool plain = this->items_.size() == 1 && this->items_[0].operator_code == kOpNone &&
                     this->items_[0].operator_text.empty() && !this->items_[0].not_flag &&
                     !this->items_[0].exists_flag;
  if (plain && alias_.empty() && this->options_.empty()) return items;
  const std::string inner = "(" + items + AliasSuffix() + ")";
  if (this->options_.empty()) return inner;
  if (D::kRules.single_parentheses) return inner + this->GetOptionsText();
  return "(" + inner + this->GetOptionsText() + ")";
}

template <class D>
TMDQMemberBlock<D>* TMDQBaseSelectBlock<D>::GetMember(int32_t index) const {
  auto* member = dynamic_cast<TMDQMemberBlock<D>*>(this->GetChild(index));
  if (member == nullptr) throw Exception("Invalid class typecast");
  return member;
}

template <class D>
bool TMDQBaseSelectBlock<D>::Distinct() const {
  for (const std::string& option : this->options_) {
    if (option == "distinct") return true;
  }
  return false;
}

template <class D>
void TMDQBaseSelectBlock<D>::ParseBody() {
  TCustomExprParser<D>& p = *this->parser_;
  if (p.CurrentLower() == "distinct") {
    this->options_.push_back("distinct");
    p.Skip();
  }
  ReadMemberList(p, Classes(kClassCloseBlock, kClassEnd, kClassCommand), [&] {
    if (p.CurrentLower() == D::kRules.sub_select_word) {
      this->AddChild(ParseNode<TMDQSubSelectBlock<D>>(p, this));
    } else {
      this->AddChild(ParseNode<TMDQMemberBlock<D>>(p, this));
    }
  });
}

template <class D>
std::string TMDQBaseSelectBlock<D>::MembersText() const {
  return (Distinct() ? "distinct " : "") + JoinItemTexts<D>(*this);
}

template <class D>
void TMDQSelectBlock<D>::ParseBody() {
  TCustomExprParser<D>& p = *this->parser_;
  if (!p.IsToken(ClassBit(kClassCommand)) || p.CurrentLower() != "select") {
    throw Exception("Select block expected");
  }
  p.Skip();
  TMDQBaseSelectBlock<D>::ParseBody();
}

template <class D>
std::string TMDQSelectBlock<D>::GetText() const {
  return "select " + this->MembersText();
}

template <class D>
void TMDQSubSelectBlock<D>::ParseBody() {
  TCustomExprParser<D>& p = *this->parser_;
  if (p.CurrentLower() != D::kRules.sub_select_word) throw Exception("Select block expected");
  p.Skip();
  p.Expect(ClassBit(kClassOpenBlock));
  p.Skip();
  TMDQBaseSelectBlock<D>::ParseBody();
  p.Expect(ClassBit(kClassCloseBlock));
  p.Skip();
}

template <class D>
std::string TMDQSubSelectBlock<D>::GetText() const {
  std::string options;
  for (const std::string& option : this->options_) {
    if (option != "distinct") options += "{" + option + "}";
  }
  return std::string(D::kRules.sub_select_word) + "(" + this->MembersText() + ")" + this->AliasSuffix() +
         options;
}

// ---- statements ----

template <class D>
void TMDQSerializeBlock<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  if (!p.IsToken(ClassBit(kClassCommand)) || p.CurrentLower() != "serialize") {
    throw Exception("Serialize block expected");
  }
  p.Skip();
  ReadMemberList(p, Classes(kClassEnd, kClassCommand),
                 [&] { this->AddChild(ParseNode<TMDQMemberBlock<D>>(p, this)); });
}

template <class D>
std::string TMDQSerializeBlock<D>::GetText() const {
  return "serialize " + JoinItemTexts<D>(*this);
}

template <class D>
void TMDQDeleteBlock<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  if (!p.IsToken(ClassBit(kClassCommand)) || p.CurrentLower() != "delete") {
    throw Exception("Delete block expected");
  }
  p.Skip();
  // A delete is one object and, at most, its conditions: whatever else follows the target
  // is an error, never text to drop, since a delete without its conditions takes every row.
  if (p.IsToken(ClassBit(kClassEnd))) throw Exception(Ansi("Esperada expressão mas encontrado final de bloco"));
  this->AddChild(ParseNode<TExprVar<D>>(p, this));
  if (!p.IsToken(ClassBit(kClassEnd)) && !(p.IsToken(ClassBit(kClassCommand)) && p.CurrentLower() == "where")) {
    throw Exception(Ansi("Esperado where ou fim do comando, mas encontrado \"") + p.CurrentTokenText() + "\"");
  }
}

template <class D>
std::string TMDQDeleteBlock<D>::GetText() const {
  if (this->items_.empty()) return "delete ";
  // A target read from a quoted text is written quoted again.
  const TExprNode<D>& target = *this->items_[0].node;
  return "delete " + AliasText(target.GetName(), D::kRules.ident_chars) + target.GetOptionsText();
}

template <class D>
template <class T>
T* TMDQRootBlock<D>::AddPart() {
  auto part = ParseNode<T>(*this->parser_, this);
  T* raw = part.get();
  this->AddChild(std::move(part));
  return raw;
}

template <class D>
void TMDQRootBlock<D>::Parse() {
  const std::string& word = this->parser_->CurrentLower();
  if (word == "select") {
    select_ = AddPart<TMDQSelectBlock<D>>();
    where_ = AddPart<TMDQWhereBlock<D>>();
  } else if (word == "serialize") {
    serialize_ = AddPart<TMDQSerializeBlock<D>>();
  } else if (word == "delete") {
    delete_ = AddPart<TMDQDeleteBlock<D>>();
    where_ = AddPart<TMDQWhereBlock<D>>();
  }
}

template <class D>
std::string TMDQRootBlock<D>::GetText() const {
  std::string text;
  for (const auto& item : this->items_) {
    const std::string part = item.node->GetText();
    if (part.empty()) continue;
    if (!text.empty()) text += " ";
    text += part;
  }
  // Options of the root itself stand before any statement word, where nothing else
  // takes them.
  return this->GetOptionsText() + text;
}

template <class D>
std::unique_ptr<TExprBlock<D>> TMDQParser<D>::CreateBlock(TExprBlock<D>* parent) {
  if (parent == nullptr) return ParseNode<TMDQRootBlock<D>>(*this, nullptr);
  if (dynamic_cast<TExprFunc<D>*>(parent) != nullptr) return ParseNode<TGeneralExprBlock<D>>(*this, parent);
  return parent->ParseSameKind(*this);
}

template <class D>
bool IsCallNamed(const TExprBlock<D>* parent, std::string_view lower_name) {
  const auto* func = dynamic_cast<const TExprFunc<D>*>(parent);
  if (func == nullptr) return false;
  return LowerAscii(func->GetName()) == lower_name;
}

}  // namespace qel::expr_tree

// Instantiates every class of the tree for one dialect, once, in that dialect's unit.
#define QEL_EXPR_TREE_INSTANTIATE(Dialect)                                           \
  template class TExprNode<Dialect>;                                                 \
  template class TExprBlock<Dialect>;                                                \
  template class TGeneralExprBlock<Dialect>;                                         \
  template class TMathExpr<Dialect>;                                                 \
  template class TExprVar<Dialect>;                                                  \
  template class TExprFunc<Dialect>;                                                 \
  template class TExprConst<Dialect>;                                                \
  template class TCustomExprParser<Dialect>;                                         \
  template class TCondExpr<Dialect>;                                                 \
  template class TCompExpr<Dialect>;                                                 \
  template class TMDQWhereBlock<Dialect>;                                            \
  template class TMDQMemberBlock<Dialect>;                                           \
  template class TMDQBaseSelectBlock<Dialect>;                                       \
  template class TMDQSelectBlock<Dialect>;                                           \
  template class TMDQSubSelectBlock<Dialect>;                                        \
  template class TMDQSerializeBlock<Dialect>;                                        \
  template class TMDQDeleteBlock<Dialect>;                                           \
  template class TMDQRootBlock<Dialect>;                                             \
  template class TMDQParser<Dialect>;                                                \
  template bool IsCallNamed<Dialect>(const TExprBlock<Dialect>*, std::string_view)
