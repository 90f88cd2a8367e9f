// Parsing reads one token ahead through a pull scanner; each node parses itself and
// takes the brace comments after it. A block is a flat list of items (operand, operator);
// evaluation climbs precedences over that list, recursing only into operators that bind
// tighter. Arithmetic and boolean levels associate to the left; a comparison's right side
// runs on through the comparisons that follow it.
#include "recordset/expression_parser.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "recordset/expr_function_module.h"
#include "recordset/expr_set.h"
#include "recordset/variant_convert.h"
#include "recordset/variant_ops.h"

namespace qel {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string TrimText(std::string_view text) {
  // Goes through unsigned char because a plain char may be signed: a byte such as 0xE9 would then
  // be negative and be trimmed as a blank.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

constexpr int kComparisonPrecedence = 2;

uint8_t PrecedenceOf(uint8_t code) {
  switch (code) {
    case 0:
      return 255;
    case 9:
    case 10:
    case 15:
      return 1;
    case 11:
    case 12:
    case 13:
    case 14:
      return 0;
    default:
      return 2;
  }
}

// "$1F", "0x1F": up to 32 bits, read as a signed 32-bit integer.
int32_t HexToInteger(const std::string& text) {
  // Strips "0x" or a single marker character, then allows one to eight digits. With all 32 bits in
  // use the top one is the sign: "$FFFFFFFF" becomes -1.
  std::string_view digits(text);
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
  } else if (!digits.empty()) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 8) {
    throw EConvertError("'" + text + "' is not a valid integer value");
  }
  uint32_t value = 0;
  for (const char c : digits) {
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return static_cast<int32_t>(value);
}

// SQL-style pattern: "%" any run of characters, "_" one character; with case.
bool MatchLike(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '%') {
      star_p = p++;
      star_t = t;
    } else if (star_p != std::string_view::npos) {
      // On a mismatch the last "%" takes one more character and matching resumes right after it.
      // For "abcbd" against "a%bd" the first try fits "b" but fails at "c"; star_t moves from 1 to
      // 2, then to 3, where "bd" fits to the end.
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

// Texts count as true only as "t", "T", "-1" or "true" in any case; other texts and Null count as
// false. Numbers are true unless zero.
bool ToBooleanForEquality(const Variant& v) {
  if (v.Type() == VarType::kBoolean) return v.AsBool();
  if (v.IsInteger() || v.IsFloat()) return v.AsDouble() != 0;
  if (v.IsString()) {
    const std::string& s = v.AsString();
    return s == "t" || s == "T" || s == "-1" || Lower(s) == "true";
  }
  return false;
}

// Values of one type compare directly, except doubles, which go by their text, so two that print
// alike are equal. A boolean on either side turns both into booleans. What is left compares as
// text: '5' = 5 holds because both read "5".
bool ExprEquals(const Variant& a, const Variant& b) {
  if (a.Type() == b.Type() && !a.IsEmpty() && a.Type() != VarType::kDouble) {
    return VarSameTypeEquals(a, b);
  }
  if (a.Type() == VarType::kBoolean || b.Type() == VarType::kBoolean) {
    return ToBooleanForEquality(a) == ToBooleanForEquality(b);
  }
  return VarToText(a) == VarToText(b);
}

bool ExprIn(const Variant& left, const Variant& right) {
  ComPtr<ISet> target = VarToSet(right);
  if (!target) throw Exception("Interface not supported");
  // A set on the left asks whether all its members are in the right one: ['a', 'b'] in ['a', 'b',
  // 'c'] is true. An empty left set gives false, though it has no member that fails.
  if (ComPtr<ISet> members = VarToSet(left)) {
    const int32_t count = members->GetCount();
    if (count == 0) return false;
    for (int32_t i = 0; i < count; ++i) {
      if (!target->Contains(VarToText(members->GetItem(i)))) return false;
    }
    return true;
  }
  return target->Contains(VarToText(left));
}

bool IsZero(const Variant& v) {
  if (v.IsInteger() || v.IsFloat()) return v.AsDouble() == 0;
  // Reached by texts and booleans: "0" and false count as zero, but "0.0" does not, as its text
  // differs from "0".
  return !v.IsInterface() && ExprEquals(v, Variant(int32_t{0}));
}

}  // namespace

// ---- nodes ----

std::string TExprNode::GetValueAsString() {
  return VarToText(GetValue());
}

void TExprNode::Build() {
  // Must come before the guard: EnterNesting undoes its own step when it raises, so a guard
  // already in place would lower the count twice.
  parser_.EnterNesting();
  struct Leave {
    TExprParser& p;
    ~Leave() { p.LeaveNesting(); }
  } leave{parser_};
  const int32_t from = parser_.NextPosition();
  Parse();
  // The innermost node gets the comments: in "a {x}" the variable is built first and takes {x}, so
  // the block around it finds none.
  while (parser_.PeekClass() == TExprParser::kComment) {
    options_.push_back(parser_.TokenText(parser_.Consume()));
  }
  const int32_t to = parser_.NextPosition();
  source_text_ = TrimText(std::string_view(parser_.Text()).substr(
      static_cast<size_t>(from), static_cast<size_t>(std::max(0, to - from))));
}

const TExprItem& TExprBlock::GetItem(int32_t index) const {
  if (index < 0 || index >= GetItemCount()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *items_[static_cast<size_t>(index)];
}

TExprBlock* TExprBlock::GetItemBlock(int32_t index) const {
  auto* block = dynamic_cast<TExprBlock*>(GetItem(index).operand.get());
  if (block == nullptr) throw Exception("Invalid class typecast");
  return block;
}

void TExprBlock::Parse() {
  TExprParser& p = parser_;
  bool negate_next = false;
  bool not_next = false;  // a "not" whose operand comes after a sign
  std::string last_operator;
  bool operator_read = true;
  // Each pass reads an optional "not", an optional operand and an operator; the loop goes on only
  // after an operator. In "a = -b" the first pass stores a with "=", the second finds no operand
  // and only notes the sign, the third stores b with negate set. Without an operator the block
  // ends and leaves the next token to its caller.
  while (operator_read) {
    operator_read = false;
    auto item = std::make_unique<TExprItem>();
    if (p.PeekClass() == TExprParser::kBoolOp && Lower(p.PeekText()) == "not") {
      // One "not" per operand: a second one before the same operand is refused as the
      // operator reader refuses it.
      if (not_next) throw Exception(Ansi("Operador boleano inválido ") + p.PeekText());
      p.Consume();
      not_next = true;
    }
    item->not_flag = not_next;
    bool have_operand = false;
    switch (p.PeekClass()) {
      case TExprParser::kIdent:
      case TExprParser::kValue:
        ParseOperand(*item);
        have_operand = true;
        break;
      case TExprParser::kOpenBlock:
        p.Consume();
        item->operand = Make<TExprBlock>(p, this);
        p.ExpectTokenClass(TExprParser::kCloseBlock);
        p.Consume();
        have_operand = true;
        break;
      default:
        break;
    }

    uint8_t code = 0;
    std::string text;
    switch (p.PeekClass()) {
      case TExprParser::kColon:
        p.Consume();
        p.Consume();
        code = 1;
        text = last_operator;
        operator_read = true;
        break;
      // Neighbouring operator tokens are joined before they are looked up, so two bars make "||".
      // For the same reason "a * -b" raises on "*-", while "a * -5" works because the scanner
      // reads -5 as one number after an operator.
      case TExprParser::kExprOp:
        while (p.PeekClass() == TExprParser::kExprOp) text += p.TokenText(p.Consume());
        if (text == "+" || text == "||") {
          code = 9;
        } else if (text == "-") {
          code = 10;
        } else if (text == "/") {
          code = 11;
        } else if (text == "\\") {
          code = 12;
        } else if (text == "*") {
          code = 13;
        } else {
          throw Exception(Ansi("Operador de expressão inválido ") + text);
        }
        operator_read = true;
        break;
      case TExprParser::kBoolOp: {
        text = p.TokenText(p.Consume());
        const std::string word = Lower(text);
        if (word == "and") {
          code = 14;
        } else if (word == "or") {
          code = 15;
        } else {
          throw Exception(Ansi("Operador boleano inválido ") + text);
        }
        operator_read = true;
        break;
      }
      case TExprParser::kCompareOp: {
        while (p.PeekClass() == TExprParser::kCompareOp) text += p.TokenText(p.Consume());
        const std::string op = Lower(text);
        static const std::pair<const char*, uint8_t> kCodes[] = {
            {"=", 2}, {"<", 3}, {">", 4}, {">=", 5}, {"<=", 6}, {"<>", 7}, {"in", 8}, {"like", 17}};
        for (const auto& [name, value] : kCodes) {
          if (op == name) code = value;
        }
        if (code == 0) throw Exception(Ansi("Operador de comparação inválido ") + text);
        operator_read = true;
        break;
      }
      default:
        break;
    }
    last_operator = text;

    // A pass without an operand adds no item, so a stored item has its operand and evaluation can
    // use it without a check.
    if (have_operand) {
      item->operator_text = text;
      item->operator_code = code;
      item->precedence = PrecedenceOf(code);
      item->negate = negate_next;
      negate_next = false;
      not_next = false;
      items_.push_back(std::move(item));
    } else if (code == 10) {
      // A "-" where an operand is expected negates the operand that follows; a "not"
      // before it stays with that operand.
      negate_next = !negate_next;
    } else {
      not_next = false;
    }
  }
}

void TExprBlock::ParseOperand(TExprItem& item) {
  TExprParser& p = parser_;
  const TExprParser::TokenClass cls = p.PeekClass();
  if (cls == TExprParser::kIdent) {
    // An identifier right before "(" is a function call.
    const TScannerBookmark mark = p.scanner_.SaveBookmark();
    // The scanner already stands behind the identifier, which waits in next_, so one direct read
    // gives the token after it. Peek cannot do this, as its single slot is taken. The bookmark
    // puts the scanner back so that the "(" is read again later.
    TScanToken after;
    const bool call = p.scanner_.NextToken(after) && after.kind == TTokenKind::kOperator &&
                      p.TokenText(after) == "(";
    p.scanner_.RestoreBookmark(mark);
    if (call) {
      item.operand = Make<TExprFunc>(p, this);
    } else {
      item.operand = Make<TExprVar>(p, this);
    }
  } else if (cls == TExprParser::kValue) {
    item.operand = Make<TExprConst>(p, this);
  } else {
    throw Exception(Ansi("Esperado valor, variável ou função válidos, encontrado ") +
                    Quoted(p.PeekText()));
  }
}

Variant TExprBlock::GetValue() {
  if (items_.empty()) throw Exception("List index out of bounds (0)");
  // The limit 256 lies above even the 255 of an item without an operator, so the outermost walk
  // runs to the last item.
  size_t index = 0;
  return EvaluateItems(index, 256);
}

Variant TExprBlock::OperandValue(const TExprItem& item) {
  Variant value = item.operand->GetValue();
  if (item.negate) value = VarNegate(value);
  if (item.not_flag) value = VarNot(value);
  return value;
}

// Evaluates from items_[index] while the operators bind tighter than limit; index ends
// at the item whose operator the caller applies next.
Variant TExprBlock::EvaluateItems(size_t& index, int limit) {
  // In 10 - 2 * 3 - 1 the "*" after 2 binds tighter than the first "-", so an inner call with
  // limit 1 starts at 2, multiplies to 6 and stops at the second "-", leaving index on the item of
  // 3. The outer call takes 6 from 10 and goes on from there: 4 - 1 = 3.
  Variant value = OperandValue(*items_[index]);
  while (index + 1 < items_.size()) {
    const TExprItem& current = *items_[index];
    // Without the stop at an equal level, 10 - 2 * 3 - 1 would come out as 10 - (6 - 1) = 5. An
    // inner call opened by a comparison goes on instead. x = y = 2 opens no inner call and is (x =
    // y) = 2.
    if (current.precedence > limit ||
        (current.precedence == limit && limit != kComparisonPrecedence)) {
      return value;
    }
    size_t next = index + 1;
    // Both sides are evaluated before Apply runs, so "and" and "or" do not skip their right side:
    // a function there is called even when the left side already settles the result.
    Variant right = items_[next]->precedence < current.precedence
                        ? EvaluateItems(next, current.precedence)
                        : OperandValue(*items_[next]);
    value = Apply(current, value, right);
    index = next;
  }
  return value;
}

Variant TExprBlock::Apply(const TExprItem& item, const Variant& left, const Variant& right) {
  const uint8_t code = item.operator_code;
  // Tested ahead of the operators so that a missing value does not reach them; with the switch on,
  // Null or true is therefore Null, not true. "=" and "<>" pass, so they still give a boolean.
  if (parser_.NullSemantics() && (VarIsEmptyOrNull(left) || VarIsEmptyOrNull(right)) &&
      code != 2 && code != 7) {
    switch (code) {
      case 3:
      case 4:
      case 5:
      case 6:
      case 8:
      case 17:
        return Variant(false);
      default:
        return Variant::Null();
    }
  }
  switch (code) {
    case 1:
      return right;
    case 2:
      return Variant(ExprEquals(left, right));
    case 7:
      return Variant(!ExprEquals(left, right));
    case 3:
      return Variant(VarCompare(left, right) < 0);
    case 4:
      return Variant(VarCompare(left, right) > 0);
    case 5:
      return Variant(VarCompare(left, right) >= 0);
    case 6:
      return Variant(VarCompare(left, right) <= 0);
    case 8:
      return Variant(ExprIn(left, right));
    case 9:
      // One text side is enough to join: '1' + 2 gives "12", while 1 + 2 gives 3. "||" has the
      // same code, so between two numbers it adds too.
      if (left.IsString() || right.IsString()) return Variant(VarToText(left) + VarToText(right));
      return VarAdd(left, right);
    case 10:
      return VarSub(left, right);
    case 11:
      // A zero divisor gives Null instead of reaching VarDiv; IsZero lets "0" and false count as
      // zero here.
      if (IsZero(right)) return Variant::Null();
      return VarDiv(left, right);
    case 12:
      return VarMod(left, right);
    case 13:
      return VarMul(left, right);
    case 14:
      return VarAnd(left, right);
    case 15:
      return VarOr(left, right);
    case 17:
      return Variant(MatchLike(VarToText(left), VarToText(right)));
    default:
      return left;
  }
}

Variant TExprFunc::GetValue() {
  // Passes the node itself with its arguments still unevaluated; the code that handles the call
  // evaluates the argument blocks.
  return parser_.InvokeFunction(*this);
}

void TExprFunc::Parse() {
  TExprParser& p = parser_;
  if (p.PeekClass() != TExprParser::kIdent) {
    throw Exception(Ansi("Esperado nome da função, mas encontrado ") + Quoted(p.PeekText()));
  }
  name_ = TrimText(p.TokenText(p.Consume()));
  if (p.PeekClass() != TExprParser::kOpenBlock) {
    throw Exception(Ansi("Esperado inicio dos parâmetros da função, mas encontrado ") +
                    Quoted(p.PeekText()));
  }
  p.Consume();
  const int32_t from = p.NextPosition();
  if (p.PeekClass() != TExprParser::kCloseBlock) {
    bool more = true;
    while (more) {
      auto item = std::make_unique<TExprItem>();
      item->operand = Make<TExprBlock>(p, this);
      items_.push_back(std::move(item));
      // Only a comma asks for another argument. In "f(a,)" it adds a second item, an empty block,
      // which counts in GetItemCount and raises when evaluated.
      more = false;
      for (;;) {
        const TExprParser::TokenClass cls = p.PeekClass();
        if (cls == TExprParser::kComma) {
          p.Consume();
          more = true;
        } else if (cls == TExprParser::kComment) {
          items_.back()->operand->Options().push_back(p.TokenText(p.Consume()));
          continue;
        }
        break;
      }
    }
  }
  if (p.PeekClass() != TExprParser::kCloseBlock) {
    throw Exception(Ansi("Esperado vírgula ou fim da função, mas encontrado ") +
                    Quoted(p.PeekText()));
  }
  // Must be read before ")" is taken, because it is the offset of that token that ends the
  // argument text.
  const int32_t to = p.NextPosition();
  arguments_text_ = std::string(std::string_view(p.Text()).substr(
      static_cast<size_t>(from), static_cast<size_t>(std::max(0, to - from))));
  p.Consume();
}

Variant TExprVar::GetValue() {
  // Asks at each evaluation, so one tree follows changing values; an unknown name raises here and
  // not while parsing.
  return parser_.GetVariable(name_);
}

void TExprVar::Parse() {
  name_ = TrimText(parser_.TokenText(parser_.Consume()));
}

void TExprConst::Parse() {
  TExprParser& p = parser_;
  const TScanToken token = p.Consume();
  const std::string text = p.TokenText(token);
  switch (token.kind) {
    case TTokenKind::kInteger:
      value_ = Variant(ParseInteger(text));
      return;
    case TTokenKind::kHex:
      value_ = Variant(HexToInteger(text));
      return;
    case TTokenKind::kFloat:
      value_ = Variant(ParseFloat(text));
      return;
    case TTokenKind::kString:
      value_ = Variant(text);
      return;
    case TTokenKind::kIdentifier:
    case TTokenKind::kKeyword: {
      const std::string word = Lower(text);
      if (word == "true" || word == "false") {
        value_ = Variant(word == "true");
        return;
      }
      break;
    }
    case TTokenKind::kOperator:
      if (text == "[") {
        std::vector<Variant> members;
        // The kind is tested too, because a quoted ']' has the same text but is a member.
        if (p.PeekText() == "]" && p.Peek().kind == TTokenKind::kOperator) {
          p.Consume();
        } else {
          for (;;) {
            const TScanToken member = p.Consume();
            if (member.kind == TTokenKind::kEnd) throw Exception("Esperada \",\"");
            // One token makes one member, kept as text whatever its kind: [1, 2] holds "1" and
            // "2", and [a b] raises at b. Membership compares texts, so 1 in [1, 2] still holds.
            members.emplace_back(p.TokenText(member));
            const TScanToken& after = p.Peek();
            const std::string sep = p.TokenText(after);
            if (after.kind == TTokenKind::kOperator && sep == ",") {
              p.Consume();
              continue;
            }
            if (after.kind == TTokenKind::kOperator && sep == "]") {
              p.Consume();
              break;
            }
            throw Exception("Esperada \",\"");
          }
        }
        value_ = Variant::Interface(NewSet(std::move(members)).Get());
        return;
      }
      break;
    default:
      break;
  }
  throw Exception("Esperado Valor");
}

// ---- variables ----

TExprVariables::TExprVariables() : list_(1000) {
  list_.SetCaseInsensitive(true);
  list_.SetOwnership(THashOwnership::kFreeObject);
}

void TExprVariables::Set(std::string_view name, Variant value) {
  Variant* held = nullptr;
  if (list_.FindObject(name, held)) {
    *held = std::move(value);
    return;
  }
  list_.AddObject(name, std::make_unique<Variant>(std::move(value)));
}

bool TExprVariables::Find(std::string_view name, Variant& value) const {
  Variant* held = nullptr;
  // A miss leaves value as it was, so GetVariable can pass it on to the event still unassigned.
  if (!list_.FindObject(name, held)) return false;
  value = *held;
  return true;
}

// ---- parser ----

TExprParser::TExprParser() {
  scanner_.SetOperatorChars("()=><,;-+\\/*[]|");
  scanner_.SetIdentChars("_.:!");
  // Signed numbers only after operators, brackets, commas and the operator words; the
  // scanner's default would also sign a number after names such as "a", "t" or "n".
  scanner_.SetOperatorText("+-*/\\<>=|([,;");
  static const auto keyword_table = std::make_shared<const TKeywordTable>(
      std::vector<std::string>{"and", "or", "not", "in", "like"});
  scanner_.SetKeywordTable(keyword_table);
}

TExprParser::~TExprParser() = default;

void TExprParser::Parse(std::string_view text) {
  end_flag_ = false;
  has_next_ = false;
  nesting_ = 0;
  text_.assign(text);
  // Dropped before anything is read: if the new text raises while the tree is built, Evaluate
  // raises too instead of using the old tree. Variables and events stay.
  root_.reset();
  // The scanner gets the parser's own copy, since token offsets are used on text_ and the caller's
  // view may end after this call.
  scanner_.SetText(text_);
  root_ = TExprNode::Make<TRootBlock>(*this, nullptr);
}

Variant TExprParser::Evaluate() {
  if (!root_) throw Exception("List index out of bounds (0)");
  return root_->GetValue();
}

Variant TExprParser::GetVariable(const std::string& name) {
  // Comes first, so an entry named null in the variable table is not reached. The length test
  // spares other names the lowered copy.
  if (name.size() == 4 && Lower(name) == "null") return Variant::Null();
  Variant value;
  if (variables_.Count() > 0 && variables_.Find(name, value)) return value;
  if (on_get_variable_) {
    // What the event leaves in value is the result; a handler that sets nothing yields an
    // unassigned value, not an exception.
    on_get_variable_(*this, name, value);
    return value;
  }
  throw Exception("Could not evaluate variable " + name + ". It is not declared or avaliable.");
}

Variant TExprParser::InvokeFunction(TExprFunc& func) {
  Variant value;
  if (GetExprFunctionModuleManager().Invoke(*this, func, value)) return value;
  if (on_invoke_function_) {
    on_invoke_function_(*this, func, value);
    return value;
  }
  throw Exception("Could not invoke function");
}

const TScanToken& TExprParser::Peek() {
  // Scans only when the slot is empty, so repeated peeks give the same token. The returned
  // reference points to that slot and shows another token after the next scan; keep a copy to use
  // it longer.
  if (!has_next_) {
    if (!scanner_.NextToken(next_)) {
      next_ = TScanToken{};
      next_.kind = TTokenKind::kEnd;
    }
    has_next_ = true;
  }
  return next_;
}

TScanToken TExprParser::Consume() {
  const TScanToken token = Peek();
  has_next_ = false;
  // Set by taking the end, not by seeing it. Until then PeekClass gives kOther there, which ends a
  // block like a token that fits nothing.
  if (token.kind == TTokenKind::kEnd) end_flag_ = true;
  return token;
}

std::string TExprParser::PeekText() {
  return TokenText(Peek());
}

int32_t TExprParser::NextPosition() {
  const TScanToken& token = Peek();
  switch (token.kind) {
    case TTokenKind::kEnd:
      return static_cast<int32_t>(text_.size());
    case TTokenKind::kString:
      // start lies behind the opening quote: for 'ab' at the beginning of the text it is 1, while
      // the source text has to begin at 0.
      return token.start - 1;
    case TTokenKind::kBlockComment:
      return token.start - 1;
    default:
      return token.start;
  }
}

TExprParser::TokenClass TExprParser::PeekClass() {
  const TScanToken& token = Peek();
  switch (token.kind) {
    case TTokenKind::kEnd:
      return end_flag_ ? kEndOfExpr : kOther;
    case TTokenKind::kBlockComment:
      return kComment;
    case TTokenKind::kInteger:
    case TTokenKind::kFloat:
    case TTokenKind::kHex:
    case TTokenKind::kString:
      return kValue;
    case TTokenKind::kIdentifier:
    case TTokenKind::kKeyword: {
      // Sorted by the word and not by the token kind, because true, false, begin and end are not
      // in the keyword table. A block stops in front of begin and end, so they cannot name
      // variables. A quoted 'and' is a string token and stays a value.
      const std::string word = Lower(TokenText(token));
      if (word == "not" || word == "or" || word == "and") return kBoolOp;
      if (word == "in" || word == "like") return kCompareOp;
      if (word == "true" || word == "false") return kValue;
      if (word == "begin") return kBegin;
      if (word == "end") return kEnd;
      return kIdent;
    }
    case TTokenKind::kOperator:
      switch (text_[static_cast<size_t>(token.start)]) {
        case '(':
          return kOpenBlock;
        case ')':
          return kCloseBlock;
        case '[':
          return kValue;
        case '=':
        case '<':
        case '>':
          return kCompareOp;
        case ';':
          return kSemicolon;
        case ',':
          return kComma;
        case '+':
        case '-':
        case '/':
        case '\\':
        case '*':
        case '|':
          return kExprOp;
        default:
          return kOther;
      }
    case TTokenKind::kInvalid:
      return TokenText(token) == ":" ? kColon : kOther;
    default:
      return kOther;
  }
}

void TExprParser::ExpectTokenClass(TokenClass cls) {
  if (PeekClass() == cls) return;
  static const char* const kCaptions[] = {
      "",  "Identificador", "Início de Bloco de Expressão", "Fim de Bloco de Expressão",
      "Valor", "Operador Boleano", "Operador de Comparação", "Fim da Expressão",
      "Fim de linha", "Início de bloco", "Fim de bloco"};
  // The table ends at kEnd, number 10; classes from kColon on get an empty caption instead of an
  // index past its end.
  const std::string caption = cls < 11 ? kCaptions[cls] : "";
  const std::string found = end_flag_ ? "(fim da expressão)" : Quoted(PeekText());
  throw Exception(Ansi("Esperado " + caption + " mas encontrado ") +
                  (end_flag_ ? Ansi(found) : found));
}

void TExprParser::EnterNesting() {
  // Counts the nodes under construction, leaves included: in f(x) the root, the function, its
  // argument block and x make four levels. This bounds the recursion of parsing.
  if (++nesting_ > kMaxExprNesting) {
    --nesting_;
    throw Exception(Ansi("Expressão aninhada demais: mais de ") +
                    std::to_string(kMaxExprNesting) + Ansi(" níveis"));
  }
}

void TConstraintParser::Parse(std::string_view text) {
  TExprParser::Parse(text);
  // Looks at the token because the end flag is set only when the end is taken. In "a = 1 b" no
  // operator follows 1, so the root block ends before b and the leftover raises; TExprParser alone
  // would ignore it.
  if (Peek().kind != TTokenKind::kEnd) {
    throw Exception(Ansi("Expressão incompleta: ") + std::string(text));
  }
}

}  // namespace qel
