// The member definitions of expr_tree.h's templates. Only the two dialect units include
// this file, and each instantiates every class once for its dialect.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "foundation/hash_list.h"
#include "multidim/expressions/expr_tree.h"
#include "multidim/expressions/expr_words.h"

namespace qel::expr_tree {

// ---- TExprNode ----

template <class D>
void TExprNode<D>::Build() {
  if (parser_ == nullptr) return;
  const int32_t start = parser_->TokenStartPos();
  Parse();
  while (parser_->IsToken(ClassBit(kClassOption))) options_.push_back(parser_->NextTokenText());
  source_start_ = start - 1;
  source_end_ = parser_->PrevTokenEndPos() - 1;
}

template <class D>
std::string TExprNode<D>::GetSourceText() const {
  if (parser_ == nullptr || source_end_ <= source_start_) return {};
  const std::string& text = parser_->Text();
  const size_t start = static_cast<size_t>(source_start_);
  if (start >= text.size()) return {};
  return std::string(TrimText(std::string_view(text).substr(start, static_cast<size_t>(source_end_ - source_start_))));
}

template <class D>
Variant TExprNode<D>::GetValue() const {
  throw Exception(Ansi("Can´t read node´s value"));
}

template <class D>
std::string TExprNode<D>::GetOptionsText() const {
  std::string text;
  for (const std::string& option : options_) text += "{" + option + "}";
  return text;
}

// ---- TExprBlock ----

template <class D>
void TExprBlock<D>::Build() {
  if (this->parser_ == nullptr) return;
  typename TCustomExprParser<D>::TDepthGuard guard(*this->parser_);
  TExprNode<D>::Build();
}

template <class D>
TExprItem<D>& TExprBlock<D>::GetItem(int32_t index) {
  if (index < 0 || index >= GetCount()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<size_t>(index)];
}

template <class D>
const TExprItem<D>& TExprBlock<D>::GetItem(int32_t index) const {
  return const_cast<TExprBlock*>(this)->GetItem(index);
}

template <class D>
void TExprBlock<D>::SetChild(int32_t index, std::unique_ptr<Node> node) {
  GetItem(index).node = std::move(node);
}

template <class D>
void TExprBlock<D>::AddChild(std::unique_ptr<Node> node) {
  AddItem(std::move(node), {}, kOpNone, false, false);
}

template <class D>
void TExprBlock<D>::DeleteChild(int32_t index) {
  GetItem(index);
  items_.erase(items_.begin() + index);
}

template <class D>
TExprItem<D>& TExprBlock<D>::AddItem(std::unique_ptr<Node> node, std::string operator_text,
                                     uint8_t code, bool not_flag, bool exists_flag) {
  Item item;
  item.node = std::move(node);
  item.operator_text = std::move(operator_text);
  item.operator_code = code;
  item.precedence = PrecedenceOf(code);
  item.not_flag = not_flag;
  item.exists_flag = exists_flag;
  items_.push_back(std::move(item));
  return items_.back();
}

template <class D>
std::unique_ptr<TExprBlock<D>> TExprBlock<D>::ParseSameKind(TCustomExprParser<D>& parser) {
  return ParseNode<TGeneralExprBlock<D>>(parser, this);
}

template <class D>
std::string TExprBlock<D>::ItemsText() const {
  std::string text;
  for (const Item& item : items_) {
    if (!item.node) continue;
    // The second operand of "exists" is an empty placeholder, and the exists flag of
    // the first repeats its operator: each would write a word that reads back wrong.
    const bool exists_operator = item.operator_code == kOpExists;
    if (exists_operator && item.node->GetCount() == 0 && text.size() > 0 &&
        dynamic_cast<const TExprBlock*>(item.node.get()) != nullptr) {
      continue;
    }
    // After ":" the parser skips one token and keeps the operator text it had, so the
    // colon is written with a token to skip rather than the kept text.
    std::string prefix = item.operator_code == kOpColon ? ": :" : item.operator_text;
    if (item.not_flag) prefix += prefix.empty() ? "not" : " not";
    if (item.exists_flag && !exists_operator) prefix += prefix.empty() ? "exists" : " exists";
    if (!prefix.empty()) text += " " + prefix + " ";
    text += OperandText(*item.node);
  }
  return text;
}

template <class D>
bool TExprBlock<D>::SinglePlainOperand() const {
  const TExprBlock* block = this;
  for (;;) {
    if (block->items_.size() != 1 || !block->options_.empty()) return false;
    const Item& item = block->items_[0];
    if (!item.node || item.operator_code != kOpNone || !item.operator_text.empty() || item.not_flag ||
        item.exists_flag) {
      return false;
    }
    const auto* inner = dynamic_cast<const TExprBlock*>(item.node.get());
    if (inner == nullptr || dynamic_cast<const TExprFunc<D>*>(inner) != nullptr) return true;
    block = inner;
  }
}

template <class D>
std::string TExprBlock<D>::Wrapped(const std::string& items) const {
  const bool nested = this->parent_ != nullptr;
  const bool options = !this->options_.empty();
  // A nested block keeps its parentheses when it holds several operands, when its one
  // operand has an operator, "not" or "exists" before it, which would join the enclosing
  // block's, and when it carries options, which would otherwise fall to its last operand
  // or be lost.
  const bool plain = items_.size() != 1 || (items_[0].operator_code == kOpNone && items_[0].operator_text.empty() &&
                                            !items_[0].not_flag && !items_[0].exists_flag);
  if (!nested || (items_.size() < 2 && plain && !options)) return items + this->GetOptionsText();
  if (!options) return "(" + items + ")";
  if (D::kRules.single_parentheses) return "(" + items + ")" + this->GetOptionsText();
  return "((" + items + ")" + this->GetOptionsText() + ")";
}

template <class D>
std::string TExprBlock<D>::GetText() const {
  return Wrapped(ItemsText());
}

// ---- TGeneralExprBlock: the flat expression ----

// Whether the current token is a lone "-": an operator of MDQ, in OData a character of no
// operator of its own, which only signs what follows it.
template <class D>
bool MinusAhead(const TCustomExprParser<D>& p) {
  const TScanToken* token = p.CurrentToken();
  return token != nullptr && token->length == 1 &&
         (token->kind == TTokenKind::kOperator || token->kind == TTokenKind::kInvalid) &&
         p.Text()[static_cast<size_t>(token->start)] == '-';
}

// Whether the current token is a "-" standing apart from the number after it (the scanner
// joins the two only where it expects an operand). A number the scanner signed negative
// already ("- -3") takes no second sign; one it signed "+" ("-+1") is negated, so that it
// reads as the "-1" it is written back as.
template <class D>
bool SignedNumberAhead(const TCustomExprParser<D>& p) {
  if (!MinusAhead(p)) return false;
  const TScanToken* next = p.TokenAtOffset(1);
  if (next == nullptr ||
      (next->kind != TTokenKind::kInteger && next->kind != TTokenKind::kFloat && next->kind != TTokenKind::kHex))
    return false;
  const std::string number = p.PeekTokenText(1);
  return !number.empty() && number[0] != '-';
}

// Whether the current token is the word "mod" directly followed by "(" where an operand is
// expected: the call mod(a, b) of the functions the language declares, though "mod" is
// reserved for the operator ("a mod b"); after an operand the word stays the operator.
template <class D>
bool ModuloCallAhead(const TCustomExprParser<D>& p) {
  if (p.CurrentLower() != "mod") return false;
  const TScanToken* next = p.TokenAtOffset(1);
  return next != nullptr && next->kind == TTokenKind::kOperator && p.PeekTokenText(1) == "(";
}

template <class D>
void TGeneralExprBlock<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  const TTokenClasses terminators = this->terminators_;
  auto open = [&](TTokenClass c) { return (terminators & ClassBit(c)) == 0 && p.IsToken(ClassBit(c)); };
  std::string previous_text;
  uint8_t previous_code = kOpNone;
  bool not_flag = false;
  bool exists_flag = false;
  for (;;) {
    if (p.CurrentLower() == "not" && p.IsToken(ClassBit(kClassBoolean))) {
      not_flag = true;
      p.Skip();
    }
    if (p.CurrentLower() == "exists" && p.IsToken(ClassBit(kClassBoolean))) {
      exists_flag = true;
      p.Skip();
    }
    std::unique_ptr<TExprNode<D>> operand;
    if (p.IsToken(Classes(kClassIdentifier, kClassValue)) || SignedNumberAhead(p) || ModuloCallAhead(p)) {
      operand = ParseOperand();
    } else if (p.IsToken(ClassBit(kClassOpenBlock))) {
      p.Skip();
      std::unique_ptr<TExprBlock<D>> sub = p.CreateBlock(this);
      p.Expect(ClassBit(kClassCloseBlock));
      // "()" holds no operand: it would be written as nothing at all.
      if (sub->GetCount() == 0) throw Exception(Ansi("Esperada expressão mas encontrado \")\""));
      p.Skip();
      while (p.IsToken(ClassBit(kClassOption))) sub->GetOptions().push_back(p.NextTokenText());
      operand = std::move(sub);
    }
    const bool dangling = !operand && (previous_code != kOpNone || not_flag || exists_flag);
    const bool operator_next =
        open(kClassColon) || open(kClassExpression) || open(kClassBoolean) || open(kClassComparison);
    if (!operand && previous_code == kOpNone && open(kClassColon)) {
      // A ":" with no operand before it would end the block with nothing in it.
      throw Exception(Ansi("Esperada expressão mas encontrado \"") + p.CurrentTokenText() + "\"");
    }
    // An operator before the first operand (a minus sign excepted) joins nothing; a
    // leading "+" would be read back as the operator "+" (code 10, also "||").
    const bool sign = p.IsOperator('-');
    if (!operand && this->items_.empty() && previous_code == kOpNone && !not_flag && !exists_flag && !sign &&
        (open(kClassExpression) || open(kClassBoolean) || open(kClassComparison))) {
      throw Exception(Ansi("Esperada expressão mas encontrado \"") + p.CurrentTokenText() + "\"");
    }
    if (dangling && operator_next) {
      // Two operators in a row, or "not" before an operator: the first would be lost.
      throw Exception(Ansi("Esperada expressão mas encontrado \"") + p.CurrentTokenText() + "\"");
    }

    std::string text;
    uint8_t code = kOpNone;
    bool last = false;
    if (open(kClassColon)) {
      code = kOpColon;
      text = previous_text;
      p.Skip();
      p.Skip();
    } else if (open(kClassExpression)) {
      std::string joined;
      while (p.IsToken(ClassBit(kClassExpression))) {
        // "a mod -3": the "-" signs the number rather than joining the operator.
        if (!joined.empty() && ExpressionCode(joined) != kOpNone && SignedNumberAhead(p)) break;
        // "a * mod(b, c)": the call is the operand after the operator.
        if (!joined.empty() && ModuloCallAhead(p)) break;
        joined += p.NextTokenText();
      }
      code = ExpressionCode(joined);
      if (code == kOpNone) throw Exception(Ansi("Operador de expressão inválido ") + joined);
      text = joined;
    } else if (D::kRules.word_operators && !operand && this->items_.empty() && previous_code == kOpNone &&
               !not_flag && !exists_flag && MinusAhead(p)) {
      // OData has no "-" operator: before the first operand it negates it ("-id"), as in MDQ.
      code = kOpSubtract;
      text = "-";
      p.Skip();
    } else if (open(kClassBoolean) && !(p.CurrentLower() == "not" && p.LowerAt(1) == "in" && open(kClassComparison))) {
      // "not" before "in" is the comparison "not in", read below.
      text = p.CurrentLower();
      p.Skip();
      code = text == "and" ? kOpAnd : text == "or" ? kOpOr : kOpNone;
      if (code == kOpNone) throw Exception(Ansi("Operador boleano inválido ") + text);
    } else if (open(kClassComparison)) {
      std::string joined;
      while (p.IsToken(ClassBit(kClassComparison))) {
        joined += p.CurrentLower();
        p.Skip();
      }
      code = ComparisonCode(joined, text);
      if (code == kOpNone) throw Exception(Ansi("Operador de comparação inválido ") + joined);
    } else if (p.IsToken(Classes(kClassCloseBlock, kClassComma, kClassEnd)) ||
               p.IsToken(terminators)) {
      // An operator, "not" or "exists" with nothing after it is refused here as at the
      // end of a block, rather than dropped.
      if (dangling) throw Exception(Ansi("Esperada expressão mas encontrado final de bloco"));
      last = true;
    } else {
      throw Exception(Ansi("Operador inválido:") + p.CurrentTokenText());
    }
    if (operand) {
      this->AddItem(std::move(operand), previous_text, previous_code, not_flag, exists_flag);
      not_flag = false;
      exists_flag = false;
    }
    previous_text = text;
    previous_code = code;
    if (last || text.empty()) return;
  }
}

template <class D>
std::unique_ptr<TExprNode<D>> TGeneralExprBlock<D>::ParseOperand() {
  TCustomExprParser<D>& p = *this->parser_;
  std::unique_ptr<TExprNode<D>> node;
  if (p.IsToken(ClassBit(kClassValue)) || SignedNumberAhead(p)) {
    node = ParseNode<TExprConst<D>>(p, this);
  } else {
    const TScanToken* next = p.TokenAtOffset(1);
    const bool call = next != nullptr && next->kind == TTokenKind::kOperator && p.PeekTokenText(1) == "(";
    if (call) {
      node = ParseNode<TExprFunc<D>>(p, this);
    } else {
      node = ParseNode<TExprVar<D>>(p, this);
    }
  }
  p.DoNode(*node);
  return node;
}

template <class D>
void TMathExpr<D>::Parse() {
  this->terminators_ = Classes(kClassBoolean, kClassComparison);
  TGeneralExprBlock<D>::Parse();
}

// ---- TExprVar, TExprFunc ----

template <class D>
void TExprVar<D>::Parse() {
  this->name_ = std::string(TrimText(this->parser_->NextTokenText()));
}

template <class D>
void TExprFunc<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  if (!p.IsToken(ClassBit(kClassIdentifier)) && !ModuloCallAhead(p)) {
    throw Exception(Ansi("Esperado nome da função, mas encontrado \"") + p.CurrentTokenText() + "\"");
  }
  this->name_ = std::string(TrimText(p.NextTokenText()));
  if (!p.IsToken(ClassBit(kClassOpenBlock))) {
    throw Exception(Ansi("Esperado inicio dos parâmetros da função, mas encontrado \"") +
                    p.CurrentTokenText() + "\"");
  }
  p.Skip();
  arguments_start_ = p.TokenStartPos() - 1;
  if (!p.IsToken(ClassBit(kClassCloseBlock))) {
    for (;;) {
      this->AddChild(p.CreateBlock(this));
      if (!p.IsToken(ClassBit(kClassComma))) break;
      p.Skip();
    }
  }
  if (!p.IsToken(ClassBit(kClassCloseBlock))) {
    throw Exception(Ansi("Esperado separador de parâmetros ou fim da função, mas encontrado \"") +
                    p.CurrentTokenText() + "\"");
  }
  arguments_end_ = p.PrevTokenEndPos() - 1;
  p.Skip();
}

template <class D>
TExprBlock<D>* TExprFunc<D>::GetArgument(int32_t index) const {
  return dynamic_cast<TExprBlock<D>*>(this->GetChild(index));
}

template <class D>
std::string TExprFunc<D>::ArgumentText() const {
  if (this->parser_ == nullptr || arguments_end_ <= arguments_start_) return {};
  const std::string& text = this->parser_->Text();
  return text.substr(static_cast<size_t>(arguments_start_),
                     static_cast<size_t>(arguments_end_ - arguments_start_));
}

template <class D>
std::string TExprFunc<D>::GetText() const {
  std::string text = this->name_ + "(";
  for (size_t i = 0; i < this->items_.size(); ++i) {
    if (i > 0) text += ",";
    if (this->items_[i].node) text += this->items_[i].node->GetText();
  }
  return text + ")" + this->GetOptionsText();
}

// ---- TSetImpl, TExprConst ----

template <class D>
class TSetImpl : public ISet<D> {
 public:
  // Two equal members raise the hash list's "Duplicated item: ".
  TSetImpl(std::vector<std::string> members, bool quoted)
      : members_(std::move(members)),
        lookup_(static_cast<int32_t>(members_.size())),
        quoted_(quoted) {
    for (const std::string& member : members_) lookup_.AddKey(member);
  }
  bool Contains(std::string_view text) const override { return lookup_.Contains(text); }
  int32_t GetCount() const override { return static_cast<int32_t>(members_.size()); }
  const std::string& GetItem(int32_t index) const override {
    if (index < 0 || index >= GetCount()) {
      throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    }
    return members_[static_cast<size_t>(index)];
  }
  bool IsQuoted() const override { return quoted_; }

 private:
  std::vector<std::string> members_;
  THashList lookup_;
  bool quoted_;
};

template <class D>
void TExprConst<D>::Parse() {
  TCustomExprParser<D>& p = *this->parser_;
  // A "-" the scanner left apart from the number after it (after a word such as "select"
  // or "mod", where it expects no operand) signs the number: "select -3" holds the
  // constant -3, as "select (-3)" does, and both are written back as "-3".
  std::string sign;
  if (SignedNumberAhead(p)) {
    sign = "-";
    p.Skip();
  }
  const TScanToken* token = p.CurrentToken();
  if (sign.empty() && D::kRules.set_after_in && p.LowerAt(-2) == "in") {
    kind_ = kConstSet;
  } else if (D::kRules.set_after_in || !p.IsOperator('[')) {
    switch (token->kind) {
      case TTokenKind::kHex:
      case TTokenKind::kInteger:
        kind_ = kConstInteger;
        break;
      case TTokenKind::kIdentifier:
        kind_ = p.CurrentLower() == "null" ? kConstNull : kConstBoolean;
        break;
      case TTokenKind::kFloat:
        kind_ = kConstFloat;
        break;
      case TTokenKind::kOperator:
        kind_ = kConstSet;
        break;
      case TTokenKind::kString:
        kind_ = kConstString;
        break;
      default:
        throw Exception("Esperado Valor");
    }
  } else {
    kind_ = kConstSet;
  }
  if (kind_ == kConstSet) {
    ParseSet();
    return;
  }
  const TTokenKind token_kind = token->kind;
  std::string number = p.NextTokenText();
  if (!sign.empty() && number.starts_with('+')) number.erase(0, 1);
  Convert(sign + number, token_kind);
}

template <class D>
void TExprConst<D>::ParseSet() {
  TCustomExprParser<D>& p = *this->parser_;
  const bool brackets = p.IsOperator('[');
  if (brackets) p.Skip();
  // OData has only the bracketed form; MDQ also ends a list at the ")" of in (...). A
  // list opened with "[" ends only at "]".
  const bool parenthesised = D::kRules.set_after_in && !brackets;
  auto at_end = [&] { return p.IsOperator(']') || (parenthesised && p.IsOperator(')')); };
  std::vector<std::string> members;
  bool quoted = false;
  while (!at_end()) {
    const TScanToken* token = p.CurrentToken();
    if (token != nullptr && token->kind == TTokenKind::kString) quoted = true;
    std::string member = p.NextTokenText();
    // After "[" the scanner reads a sign apart from the number it stands against.
    const TScanToken* number = p.CurrentToken();
    const bool sign = token != nullptr && token->kind == TTokenKind::kOperator && (member == "-" || member == "+");
    if (sign && number != nullptr && number->start == token->start + 1 &&
        (number->kind == TTokenKind::kInteger || number->kind == TTokenKind::kFloat)) {
      member += p.NextTokenText();
    }
    members.push_back(std::move(member));
    if (p.IsOperator(']')) {
      p.Skip();
      break;
    }
    if (parenthesised && p.IsOperator(')')) break;
    if (!p.IsToken(ClassBit(kClassComma))) throw Exception("Esperada \",\"");
    p.Skip();
  }
  set_ = std::make_shared<TSetImpl<D>>(std::move(members), quoted);
  kind_ = kConstSet;
}

template <class D>
void TExprConst<D>::Convert(const std::string& text, TTokenKind token_kind) {
  const std::string lower = LowerAscii(text);
  auto refuse = [&] {
    throw Exception(Ansi("Não é possível converter ") + text + " para o tipo especificado");
  };
  switch (kind_) {
    case kConstString:
      value_ = Variant(text);
      return;
    case kConstFloat: {
      double number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size()) refuse();
      value_ = Variant(number);
      return;
    }
    case kConstInteger: {
      std::string_view digits = text;
      bool negative = false;
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
      }
      int base = 10;
      if (token_kind == TTokenKind::kHex) {
        base = 16;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
          digits.remove_prefix(2);
        } else if (!digits.empty()) {
          digits.remove_prefix(1);  // the hex prefix character
        }
      }
      uint64_t magnitude = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
      const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          magnitude > limit) {
        refuse();
      }
      const int64_t number = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
      if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
        value_ = Variant(static_cast<int32_t>(number));
      } else {
        value_ = Variant(number);
      }
      return;
    }
    case kConstBoolean:
      value_ = Variant(lower == "true" || lower == "-1");
      return;
    case kConstNull:
      value_ = Variant::Null();
      return;
    default:
      refuse();
  }
}

template <class D>
std::string TExprConst<D>::GetText() const {
  std::string text;
  switch (kind_) {
    case kConstString:
      text = QuoteText(value_.AsString());
      break;
    case kConstFloat:
      text = FormatFloat(value_.AsDouble());
      break;
    case kConstInteger:
      text = std::to_string(value_.AsInt64());
      break;
    case kConstBoolean:
      text = value_.AsBool() ? "true" : "false";
      break;
    case kConstNull:
      text = "null";
      break;
    case kConstSet: {
      text = "[";
      for (int32_t i = 0; set_ && i < set_->GetCount(); ++i) {
        if (i > 0) text += ",";
        text += set_->IsQuoted() ? QuoteText(set_->GetItem(i)) : set_->GetItem(i);
      }
      text += "]";
      break;
    }
    default:
      throw Exception(Ansi("Não é possível converter ") + value_.AsString() + " para o tipo especificado");
  }
  return text + this->GetOptionsText();
}

// ---- TCustomExprParser ----

template <class D>
TCustomExprParser<D>::TDepthGuard::TDepthGuard(TCustomExprParser& parser) : parser_(parser) {
  if (parser_.depth_ >= parser_.max_depth_) {
    throw Exception(Ansi("Expressão aninhada além do limite de ") + std::to_string(parser_.max_depth_) +
                    Ansi(" níveis"));
  }
  ++parser_.depth_;
}

template <class D>
void TCustomExprParser<D>::Parse(std::string_view text) {
  root_.reset();
  if (text.size() > static_cast<size_t>(max_text_length_)) {
    throw Exception(Ansi("Texto da expressão excede o limite de ") + std::to_string(max_text_length_) +
                    " bytes");
  }
  text_.assign(text);
  Configure();
  scanner_.SetText(text_);
  Classify();
  CheckTextEnd();
  if (client_text_) CheckClientText(text_, 0);
  token_index_ = 0;
  depth_ = 0;
  std::unique_ptr<Block> root = CreateBlock(nullptr);
  // A text read only in part would be answered as if the rest were not there ("a) where
  // b = 1" as "a"): text after what the root block took is an error. A text the root takes
  // nothing of is no statement at all, which callers tell apart by its empty root.
  if (token_index_ > 0 && token_index_ < scanner_.TokenCount()) {
    const std::string found = CurrentTokenText();
    throw Exception(ExpectMessage(ClassBit(kClassEnd), &found));
  }
  root_ = std::move(root);
}

template <class D>
void ConfigureScanner(TScanner& scanner) {
  scanner.SetOperatorChars(D::kRules.operator_chars);
  scanner.SetIdentChars(D::kRules.ident_chars);
  scanner.SetCharPrefix("");
  if (D::kRules.sign_context != nullptr) scanner.SetSignContextText(D::kRules.sign_context);
}

template <class D>
void TCustomExprParser<D>::Configure() {
  ConfigureScanner<D>(scanner_);
}

// Whether the dialect lets a client call the function named lower.
template <class D>
bool ClientMayCall(std::string_view lower) {
  std::string_view names = D::kRules.client_functions;
  while (!names.empty()) {
    const size_t blank = names.find(' ');
    if (names.substr(0, blank) == lower) return true;
    if (blank == std::string_view::npos) break;
    names.remove_prefix(blank + 1);
  }
  return false;
}

// The text of an option without the letters and ":" that name its kind ("f:", "l:").
inline std::string_view OptionBody(std::string_view option) {
  size_t at = 0;
  while (at < option.size() && option[at] == ' ') ++at;
  const size_t letters = at;
  while (at < option.size() && std::isalpha(static_cast<unsigned char>(option[at]))) ++at;
  if (at > letters && at < option.size() && option[at] == ':') return option.substr(at + 1);
  return option;
}

template <class D>
void TCustomExprParser<D>::CheckClientText(std::string_view text, int32_t depth) const {
  if (depth >= max_depth_) {
    throw Exception(Ansi("Expressão aninhada além do limite de ") + std::to_string(max_depth_) +
                    Ansi(" níveis"));
  }
  const std::string source(text);
  TScanner scanner;
  ConfigureScanner<D>(scanner);
  scanner.SetText(source);
  const TTokenClasses words = Classes(kClassBoolean, kClassComparison, kClassExpression, kClassCommand);
  for (int32_t i = 0; i < scanner.TokenCount(); ++i) {
    const TScanToken& token = *scanner.TokenAt(i);
    if (token.kind == TTokenKind::kString) continue;
    const std::string token_text = scanner.TokenTextAt(i);
    if (token.kind == TTokenKind::kBlockComment) {
      CheckClientText(OptionBody(token_text), depth + 1);
      continue;
    }
    for (const char c : {'#', ':'}) {
      if (token_text.find(c) != std::string::npos) {
        throw Exception(std::string("The character ") + c + " is not accepted outside a quoted text: " +
                        token_text);
      }
    }
    const TScanToken* next = scanner.TokenAt(i + 1);
    if (token.kind != TTokenKind::kIdentifier || next == nullptr || next->kind != TTokenKind::kOperator ||
        scanner.TokenTextAt(i + 1) != "(") {
      continue;
    }
    const std::string lower = LowerAscii(token_text);
    const TTokenClasses classes = ClassesOf(token, lower);
    if ((classes & ClassBit(kClassIdentifier)) == 0 || (classes & words) != 0) continue;
    if (!ClientMayCall<D>(lower)) throw Exception("The function " + token_text + " may not be called by a query");
  }
}

template <class D>
void TCustomExprParser<D>::CheckTextEnd() const {
  // The scanner gives no token for a quoted text or brace comment the text ends inside;
  // taking the text without it would quietly change what was asked.
  int32_t end = 0;
  if (scanner_.TokenCount() > 0) {
    const TScanToken& last = *scanner_.TokenAt(scanner_.TokenCount() - 1);
    end = last.start + last.length;
    if (last.kind == TTokenKind::kString || last.kind == TTokenKind::kBlockComment) ++end;
  }
  const std::string_view rest = std::string_view(text_).substr(static_cast<size_t>(end));
  if (TrimText(rest).starts_with(scanner_.LineComment())) {
    // A line comment the text ends in: no rule takes one, wherever it stands.
    throw Exception(Ansi("Operador inválido:") + std::string(TrimText(rest)));
  }
  if (!TrimText(rest).empty()) {
    throw Exception(Ansi("Texto ou comentário não terminado: ") + std::string(TrimText(rest)));
  }
}

template <class D>
void TCustomExprParser<D>::Classify() {
  const int32_t count = scanner_.TokenCount();
  classes_.assign(static_cast<size_t>(count), 0);
  lower_.assign(static_cast<size_t>(count), std::string());
  for (int32_t i = 0; i < count; ++i) {
    std::string lower = LowerAscii(scanner_.TokenTextAt(i));
    classes_[static_cast<size_t>(i)] = ClassesOf(*scanner_.TokenAt(i), lower);
    lower_[static_cast<size_t>(i)] = std::move(lower);
  }
}

template <class D>
TTokenClasses TCustomExprParser<D>::ClassesOf(const TScanToken& token, const std::string& lower) const {
  TTokenClasses classes = 0;
  auto set = [&](TTokenClass c) { classes = static_cast<TTokenClasses>(classes | ClassBit(c)); };
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
      if (lower == word) return true;
    }
    return false;
  };
  switch (token.kind) {
    case TTokenKind::kIdentifier:
      if (!IsReservedWord(lower)) set(kClassIdentifier);
      if (any({"or", "and", "not", "exists"})) set(kClassBoolean);
      if (any({"in", "is", "between", "not"})) set(kClassComparison);
      if (D::kRules.word_operators && any({"eq", "ne", "gt", "lt", "le", "ge"})) set(kClassComparison);
      if (any({"begin"})) set(kClassBegin);
      if (any({"end"})) set(kClassEndWord);
      if (D::kRules.word_operators ? any({"mod", "div", "add", "sub", "mul"}) : lower == "mod") {
        set(kClassExpression);
      }
      if (any({"select", "serialize", "delete", "where"})) set(kClassCommand);
      break;
    case TTokenKind::kOperator:
      if (lower == "(") set(kClassOpenBlock);
      if (lower == ")") set(kClassCloseBlock);
      if (lower == "[") set(kClassValue);
      if (!D::kRules.word_operators && (lower == "=" || lower == ">" || lower == "<")) set(kClassComparison);
      if (lower == ";") set(kClassSemicolon);
      if (!D::kRules.word_operators && lower.size() == 1 && std::string_view("|+-/\\*").find(lower[0]) != std::string_view::npos) {
        set(kClassExpression);
      }
      if (lower == ",") set(kClassComma);
      break;
    case TTokenKind::kHex:
    case TTokenKind::kInteger:
    case TTokenKind::kFloat:
    case TTokenKind::kString:
      set(kClassValue);
      break;
    case TTokenKind::kInvalid:
      if (lower == ":") set(kClassColon);
      break;
    case TTokenKind::kBlockComment:
      set(kClassOption);
      break;
    default:
      break;
  }
  if (token.kind != TTokenKind::kString && any({"true", "false", "null"})) set(kClassValue);
  return classes;
}

template <class D>
TTokenClasses TCustomExprParser<D>::ClassesAt(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(classes_.size())) return ClassBit(kClassEnd);
  return classes_[static_cast<size_t>(index)];
}

template <class D>
const std::string& TCustomExprParser<D>::CurrentLower() const {
  return LowerAt(0);
}

template <class D>
const std::string& TCustomExprParser<D>::LowerAt(int32_t offset) const {
  static const std::string kNone;
  const int32_t index = token_index_ + offset;
  if (index < 0 || index >= static_cast<int32_t>(lower_.size())) return kNone;
  return lower_[static_cast<size_t>(index)];
}

template <class D>
bool TCustomExprParser<D>::IsOperator(char c) const {
  const TScanToken* token = CurrentToken();
  return token != nullptr && token->kind == TTokenKind::kOperator && token->length == 1 &&
         text_[static_cast<size_t>(token->start)] == c;
}

template <class D>
void TCustomExprParser<D>::Expect(TTokenClasses classes) const {
  if (IsToken(classes)) return;
  const TScanToken* token = CurrentToken();
  const std::string text = CurrentTokenText();
  throw Exception(ExpectMessage(classes, token != nullptr ? &text : nullptr));
}

template <class D>
int32_t TCustomExprParser<D>::TokenStartPos() const {
  const TScanToken* token = CurrentToken();
  if (token == nullptr) return static_cast<int32_t>(text_.size()) + 1;
  int32_t start = token->start;
  if (token->kind == TTokenKind::kString) start -= 1;
  if (token->kind == TTokenKind::kBlockComment) start -= 1;
  return start + 1;
}

template <class D>
int32_t TCustomExprParser<D>::PrevTokenEndPos() const {
  const TScanToken* token = scanner_.TokenAt(token_index_ - 1);
  if (token_index_ <= 0 || token_index_ > scanner_.TokenCount() || token == nullptr) {
    return static_cast<int32_t>(text_.size()) + 1;
  }
  int32_t end = token->start + token->length;
  if (token->kind == TTokenKind::kString || token->kind == TTokenKind::kBlockComment) end += 1;
  return end + 1;
}

template <class D>
void TCustomExprParser<D>::DoNode(Node& node) {
  if (on_node_) on_node_(*this, node);
}

}  // namespace qel::expr_tree
