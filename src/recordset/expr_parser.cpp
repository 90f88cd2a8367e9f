/*
 * Turns a text into a tree of nodes and computes its value on demand. The parser owns the text,
 * the token position and the variables; the nodes call back into it to read tokens while parsing
 * and to look up names and functions while evaluating. A block keeps a flat list of operands, each
 * with the operator that follows it, and precedence is worked out only in EvaluateItems. Parse
 * must succeed before Evaluate, which can then run repeatedly on the same tree. Function calls go
 * to the manager's modules first and then to the parser's event.
 */
#include "recordset/expr_parser.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "foundation/ansi.h"
#include "foundation/light_list.h"
#include "foundation/text_compare.h"
#include "platform/ini_file.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// These numbers are stored in TExprItem::code. A new one needs a case in PrecedenceOf and in
// EvaluateItems: without them it gets the level of the comparisons and ends in Arithmetic, whose
// default multiplies.
enum TOperatorCode : uint8_t {
  kNone = 0, kColon = 1, kEqual = 2, kLess = 3, kGreater = 4, kGreaterEqual = 5,
  kLessEqual = 6, kNotEqual = 7, kIn = 8, kAdd = 9, kSubtract = 10, kDivide = 11,
  kModulus = 12, kMultiply = 13, kAnd = 14, kOr = 15, kLike = 17,
};

// A lower number binds tighter. The 255 of an item without an operator lies above the real levels,
// so the last operand never starts a nested run in EvaluateItems.
uint8_t PrecedenceOf(uint8_t code) {
  switch (code) {
    case kNone: return 255;
    case kAdd: case kSubtract: case kOr: return 1;
    case kDivide: case kModulus: case kMultiply: case kAnd: return 0;
    default: return 2;
  }
}

std::string Lower(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

std::string Upper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

class TSetImpl final : public RefCounted, public ISet {
 public:
  explicit TSetImpl(std::vector<std::string> members) : members_(std::move(members)) {}
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_ISet) {
      *object = static_cast<ISet*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // The hash is filled on the first look-up, so a set that is only counted or listed never pays
  // for it. A repeated member raises here and leaves built_ false, which makes later look-ups
  // raise too. Members match byte for byte: "A" is not in [a].
  bool Contains(const std::string& text) override {
    if (!built_) {
      for (const std::string& member : members_) {
        if (!hash_.insert(member).second) throw Exception("Duplicated item: " + member);
      }
      built_ = true;
    }
    return hash_.count(text) != 0;
  }
  int32_t GetCount() override { return static_cast<int32_t>(members_.size()); }
  Variant GetItem(int32_t index) override {
    if (index < 0 || index >= GetCount())
      throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return Variant(members_[static_cast<std::size_t>(index)]);
  }

 private:
  std::vector<std::string> members_;
  std::unordered_set<std::string> hash_;
  bool built_ = false;
};

bool IsNullish(const Variant& v) { return VarIsEmptyOrNull(v); }
bool IsBool(const Variant& v) { return v.Type() == VarType::kBoolean; }
bool IsWhole(const Variant& v) { return v.IsInteger() || IsBool(v); }

// "=" between a Boolean and anything else compares both as Booleans.
bool LooseBool(const Variant& v) {
  if (IsBool(v)) return v.AsBool();
  if (v.IsInteger() || v.IsFloat()) return v.AsDouble() != 0.0;
  if (v.IsString()) {
    const std::string& s = v.AsString();
    // Only these spellings are true. The text "1" counts as false, although the number 1 counts as
    // true.
    return s == "t" || s == "T" || s == "-1" || CompareTextAscii(s, "true") == 0;
  }
  // Null and empty end here, so null = false gives true.
  return false;
}

// Values of one type compare directly, texts with case. Doubles and mixed types compare by their
// text, so the number 1 equals the text "1", and two doubles are equal when they print alike.
bool Equal(const Variant& a, const Variant& b) {
  if (a.Type() == b.Type() && a.Type() != VarType::kEmpty && a.Type() != VarType::kDouble) {
    if (a.IsString()) return a.AsString() == b.AsString();
    return a == b;
  }
  if (IsBool(a) || IsBool(b)) return LooseBool(a) == LooseBool(b);
  return VarToText(a) == VarToText(b);
}

// Ordering: texts by their bytes, everything else as numbers; null before any value.
int Order(const Variant& a, const Variant& b) {
  // Null ranks 0 and a value 1: null against 5 gives 0 - 1 = -1, and two nulls give 0.
  if (IsNullish(a) || IsNullish(b)) return (IsNullish(a) ? 0 : 1) - (IsNullish(b) ? 0 : 1);
  if (a.IsString() && b.IsString()) {
    // Two texts never compare as numbers: "10" comes before "9". If one side is a number, both are
    // converted and 10 comes after "9".
    const int c = a.AsString().compare(b.AsString());
    return (c > 0) - (c < 0);
  }
  const double x = VarToDouble(a);
  const double y = VarToDouble(b);
  return (x > y) - (x < y);
}

int64_t WholeOf(const Variant& v) {
  if (IsWhole(v)) return v.AsInt64();
  return VarToInteger(v);
}

// Only the five arithmetic codes arrive here, as EvaluateItems handles the others itself. Null is
// tested first, so even a text plus null is null.
Variant Arithmetic(uint8_t code, const Variant& a, const Variant& b) {
  if (IsNullish(a) || IsNullish(b)) return Variant::Null();
  // One text is enough to make "+" a join: 1 + '2' gives "12". The other operators convert texts
  // to numbers.
  if (code == kAdd && (a.IsString() || b.IsString())) return Variant(VarToText(a) + VarToText(b));
  if (code == kDivide) {
    // Division works in floating point even for integers, so 7 / 2 is 3.5. A zero divisor gives
    // null here, whereas the modulus below raises.
    const double divisor = VarToDouble(b);
    if (divisor == 0.0) return Variant::Null();
    return Variant(VarToDouble(a) / divisor);
  }
  const bool whole = IsWhole(a) && IsWhole(b) && !a.IsString() && !b.IsString();
  if (code == kModulus) {
    const int64_t divisor = WholeOf(b);
    if (divisor == 0) throw Exception("Division by zero");
    // The remainder takes the sign of the dividend, as in C++: -7 and 3 give -1.
    return Variant(WholeOf(a) % divisor);
  }
  if (whole) {
    const int64_t x = a.AsInt64();
    const int64_t y = b.AsInt64();
    switch (code) {
      case kAdd: return Variant(x + y);
      case kSubtract: return Variant(x - y);
      // Division and modulus have returned above, so what is left is multiplication.
      default: return Variant(x * y);
    }
  }
  const double x = VarToDouble(a);
  const double y = VarToDouble(b);
  switch (code) {
    case kAdd: return Variant(x + y);
    case kSubtract: return Variant(x - y);
    default: return Variant(x * y);
  }
}

// Two Booleans give a Boolean. Any other pair is combined bit by bit as integers: 6 and 3 is 2, 6
// or 3 is 7. A null on either side gives null, even for false and null.
Variant Logical(uint8_t code, const Variant& a, const Variant& b) {
  if (IsBool(a) && IsBool(b))
    return Variant(code == kAnd ? a.AsBool() && b.AsBool() : a.AsBool() || b.AsBool());
  if (IsNullish(a) || IsNullish(b)) return Variant::Null();
  const int64_t x = WholeOf(a);
  const int64_t y = WholeOf(b);
  return Variant(code == kAnd ? x & y : x | y);
}

// The result depends on the type: a Boolean flips, null stays null, and an integer has its bits
// inverted, so not 5 is -6 and not 0 is -1. Other values are first converted to Boolean.
Variant Negate(const Variant& v) {
  if (IsBool(v)) return Variant(!v.AsBool());
  if (IsNullish(v)) return Variant::Null();
  if (v.IsInteger()) return Variant(~v.AsInt64());
  return Variant(!VarToBoolean(v));
}

// With a set on the left this is a subset test: [a, b] in [a, b, c] is true. An empty left set
// gives false, not the true of set theory. A right side that is no set raises.
bool InSet(const Variant& left, const Variant& right) {
  ComPtr<ISet> set = VarToSet(right);
  if (!set) throw Exception("Interface not supported");
  if (ComPtr<ISet> members = VarToSet(left)) {
    if (members->GetCount() == 0) return false;
    for (int32_t i = 0; i < members->GetCount(); ++i) {
      if (!set->Contains(VarToText(members->GetItem(i)))) return false;
    }
    return true;
  }
  // The look-up uses the value's text, since set members are texts too: the number 1 is found in
  // [1, 2] but not in [01].
  return set->Contains(VarToText(left));
}

}  // namespace

// Gives an empty pointer for a value that holds no set, which InSet uses to tell a single value
// from a set on the left.
ComPtr<ISet> VarToSet(const Variant& value) {
  return value.IsInterface() ? QueryAs<ISet>(value.AsInterface(), IID_ISet) : ComPtr<ISet>();
}

ComPtr<ISet> MakeSet(std::vector<std::string> members) {
  return ComPtr<ISet>(new TSetImpl(std::move(members)));
}

std::string TExprNode::GetValueAsString() { return VarToText(GetValue()); }

// Parsing -----------------------------------------------------------------------------

TExprParser::TExprParser() {
  scanner_.SetOperatorChars("()=><,;-+\\/*[]|");
  // The dot and the colon are among the identifier characters, so a qualified name such as a.b can
  // be a single token.
  scanner_.SetIdentChars("_.:!");
}

TExprParser::~TExprParser() = default;

// Stores the name in upper case, as GetVariable looks it up. Only ASCII letters are folded, so
// accented letters must match exactly. Setting a name again replaces its value.
void TExprParser::SetVariable(const std::string& name, const Variant& value) {
  variables_[Upper(name)] = value;
}

const TScanToken* TExprParser::NextToken() const {
  return scanner_.TokenAt(static_cast<int32_t>(pos_));
}

std::string TExprParser::NextText() const { return scanner_.TokenTextAt(static_cast<int32_t>(pos_)); }

int32_t TExprParser::NextStart() const {
  const TScanToken* token = NextToken();
  // At the end of the text this gives the text's length, so a slice up to the next token then runs
  // to the end.
  if (!token) return static_cast<int32_t>(text_.size());
  // A quoted string's span starts after its quote; a comment's after its brace.
  const bool marked = token->kind == TTokenKind::kString || token->kind == TTokenKind::kBlockComment;
  return marked ? token->start - 1 : token->start;
}

bool TExprParser::HasMoreTokens() const { return NextToken() != nullptr; }

// Sorts a token into the classes the nodes decide by: 1 name, 2 and 3 parentheses, 4 start of a
// value (also "[", true and false), 5 not/and/or, 6 comparison, 7 end of text, 8 semicolon, 9
// begin, 10 end, 11 colon, 12 arithmetic, 13 brace comment, 14 comma, 0 anything else.
int TExprParser::TokenClass(std::size_t index) const {
  const TScanToken* token = scanner_.TokenAt(static_cast<int32_t>(index));
  if (!token) return 7;
  switch (token->kind) {
    case TTokenKind::kBlockComment:
      return 13;
    case TTokenKind::kInteger:
    case TTokenKind::kHex:
    case TTokenKind::kFloat:
    case TTokenKind::kString:
      return 4;
    case TTokenKind::kIdentifier:
    case TTokenKind::kKeyword: {
      // Words are tested without regard to case and before names, so a variable or function cannot
      // be called "in", "like" or "end".
      const std::string word = Lower(scanner_.TokenTextAt(static_cast<int32_t>(index)));
      if (word == "not" || word == "or" || word == "and") return 5;
      if (word == "in" || word == "like") return 6;
      if (word == "begin") return 9;
      if (word == "end") return 10;
      if (word == "true" || word == "false") return 4;
      return 1;
    }
    default:
      break;
  }
  const std::string text = scanner_.TokenTextAt(static_cast<int32_t>(index));
  if (text == "(") return 2;
  if (text == ")") return 3;
  if (text == "[") return 4;
  if (text == ";") return 8;
  if (text == ",") return 14;
  if (text == ":") return 11;
  if (text == "=" || text == "<" || text == ">" || text == "<=" || text == ">=" || text == "<>")
    return 6;
  if (text == "+" || text == "-" || text == "/" || text == "\\" || text == "*" || text == "|" ||
      text == "||")
    return 12;
  return 0;
}

// Only checks the class and moves nothing; the caller consumes the token itself.
void TExprParser::ExpectClass(int token_class) {
  if (NextClass() == token_class) return;
  const std::string found = HasMoreTokens() ? NextText() : Ansi("(fim da expressão)");
  throw Exception(Ansi("Esperado Fim de Bloco de Expressão mas encontrado \"") + found + "\"");
}

template <typename Node>
std::unique_ptr<TExprNode> TExprParser::MakeNode(TExprNode* parent) {
  // The start is taken before Parse, which moves the shared token position.
  const int32_t start = NextStart();
  std::unique_ptr<TExprNode> node = std::make_unique<Node>(*this, parent);
  node->Parse();
  // Comments after a block are its options; a constant or a variable leaves them to the
  // block around it (so "f(1, 2 {x})" gives the option to the second argument).
  if constexpr (std::is_base_of_v<TExprBlock, Node>) {
    // A function call is a block as well, so in "f(1) {x}" the option goes to the call.
    while (NextClass() == 13) {
      node->options_.push_back(NextText());
      Consume();
    }
  }
  // The slice ends where the next token starts, so it takes in blanks and the options just read:
  // in "a + b" the text of the first operand is "a ". The max keeps a negative length from turning
  // into a huge unsigned one.
  node->source_text_ = text_.substr(static_cast<std::size_t>(start),
                                    static_cast<std::size_t>(std::max(NextStart() - start, 0)));
  return node;
}

// The old tree is dropped first, so after a syntax error there is no root and Evaluate raises
// instead of using an earlier expression. Tokens left after the expression are accepted here: "a
// b" parses as a.
void TExprParser::Parse(std::string_view text) {
  text_ = std::string(text);
  root_.reset();
  pos_ = 0;
  scanner_.SetText(text_);
  auto node = MakeNode<TRootBlock>(nullptr);
  root_.reset(static_cast<TRootBlock*>(node.release()));
}

// The check has to follow the base parse, because only then does the token position show whether
// anything is left.
void TConstraintParser::Parse(std::string_view text) {
  TExprParser::Parse(text);
  if (HasMoreTokens()) throw Exception(Ansi("Expressão incompleta: ") + std::string(text));
}

// Reads operands and operators in turn until no operator follows. Each item holds an operand and
// the operator after it: "a + 2 * b" becomes a with "+" (level 1), 2 with "*" (level 0) and b with
// none (255). A text without operands leaves the block empty, which raises only on evaluation.
void TExprBlock::Parse() {
  TExprParser& p = parser_;
  std::string last_operator;
  bool had_operator = true;
  while (had_operator) {
    had_operator = false;
    TExprItem item;
    // The mark belongs to this one operand, so "not a = b" is evaluated as (not a) = b.
    if (p.NextClass() == 5 && Lower(p.NextText()) == "not") {
      p.Consume();
      item.negate = true;
    }
    bool have_operand = false;
    const int operand_class = p.NextClass();
    if (operand_class == 1 || operand_class == 4) {
      ParseOperand(item);
      have_operand = true;
    } else if (operand_class == 2) {
      // Parentheses become a block of their own, whose operators are worked out before the outer
      // ones see its value. The opening one is consumed before MakeNode, which keeps both out of
      // the inner block's source text.
      p.Consume();
      item.operand = p.MakeNode<TExprBlock>(this);
      p.ExpectClass(3);
      p.Consume();
      have_operand = true;
    }

    // A brace comment is no operator, so it ends the block, and MakeNode then collects it as an
    // option.
    const int operator_class = p.NextClass();
    if (operator_class == 11) {
      item.code = kColon;
      p.Consume();
      p.Consume();
      had_operator = true;
    } else if (operator_class == 12) {
      std::string joined;
      // Neighbouring operator tokens are joined, so "||" is recognised whether the scanner gives
      // one token or two. It also means that a run such as "+ *" is one unknown operator and
      // raises.
      while (p.NextClass() == 12) {
        joined += p.NextText();
        p.Consume();
      }
      if (joined == "+" || joined == "||") item.code = kAdd;
      else if (joined == "-") item.code = kSubtract;
      else if (joined == "/") item.code = kDivide;
      else if (joined == "\\") item.code = kModulus;
      else if (joined == "*") item.code = kMultiply;
      else throw Exception(Ansi("Operador de expressão inválido ") + joined);
      last_operator = joined;
      had_operator = true;
    } else if (operator_class == 5) {
      // Class 5 includes "not", so "a not in b" raises here; "not" is accepted only in front of an
      // operand.
      const std::string word = p.NextText();
      p.Consume();
      if (Lower(word) == "and") item.code = kAnd;
      else if (Lower(word) == "or") item.code = kOr;
      else throw Exception(Ansi("Operador boleano inválido ") + word);
      last_operator = word;
      had_operator = true;
    } else if (operator_class == 6) {
      std::string joined;
      // Joining lets "<" and "=" in separate tokens form "<=", and lowering the case makes "IN"
      // and "Like" work.
      while (p.NextClass() == 6) {
        joined += Lower(p.NextText());
        p.Consume();
      }
      if (joined == "=") item.code = kEqual;
      else if (joined == "<") item.code = kLess;
      else if (joined == ">") item.code = kGreater;
      else if (joined == ">=") item.code = kGreaterEqual;
      else if (joined == "<=") item.code = kLessEqual;
      else if (joined == "<>") item.code = kNotEqual;
      else if (joined == "in") item.code = kIn;
      else if (joined == "like") item.code = kLike;
      else throw Exception(Ansi("Operador de comparação inválido ") + joined);
      last_operator = joined;
      had_operator = true;
    }
    if (have_operand) {
      item.operator_text = last_operator;
      item.precedence = PrecedenceOf(item.code);
      items_.push_back(std::move(item));
    }
  }
}

void TExprBlock::ParseOperand(TExprItem& item) {
  TExprParser& p = parser_;
  const int token_class = p.NextClass();
  if (token_class == 1) {
    // One token of look-ahead separates a call from a variable. Blanks before the parenthesis do
    // not matter, but a brace comment there makes the name a variable.
    if (p.TokenClass(p.pos_ + 1) == 2) {
      item.operand = p.MakeNode<TExprFunc>(this);
    } else {
      item.operand = p.MakeNode<TExprVar>(this);
    }
  } else if (token_class == 4) {
    item.operand = p.MakeNode<TExprConst>(this);
  } else {
    throw Exception(Ansi("Esperado valor, variável ou função válidos, encontrado \"") +
                    p.NextText() + "\"");
  }
}

// The cast holds for the arguments of a function, since TExprFunc::Parse wraps each in a block,
// even a plain constant. In an ordinary block an operand may be a constant or a variable, and then
// this raises.
TExprBlock& TExprBlock::GetItemBlock(int32_t index) const {
  if (index < 0 || index >= GetItemCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  auto* block = dynamic_cast<TExprBlock*>(items_[static_cast<std::size_t>(index)].operand.get());
  if (!block) throw Exception("Invalid class typecast");
  return *block;
}

// Uses items_ for the arguments instead of for operands joined by operators, so the evaluation of
// TExprBlock does not apply and GetValue is overridden.
void TExprFunc::Parse() {
  TExprParser& p = parser_;
  if (p.NextClass() != 1)
    throw Exception(Ansi("Esperado nome da função, mas encontrado \"") + p.NextText() + "\"");
  name_ = Trim(p.NextText());
  p.Consume();
  if (p.NextClass() != 2)
    throw Exception(Ansi("Esperado inicio dos parâmetros da função, mas encontrado \"") +
                    p.NextText() + "\"");
  p.Consume();
  const int32_t arguments_start = p.NextStart();
  // "f()" leaves items_ empty, so a function can tell from GetItemCount that it got no arguments.
  if (p.NextClass() != 3) {
    for (;;) {
      TExprItem argument;
      argument.operand = p.MakeNode<TExprBlock>(this);
      items_.push_back(std::move(argument));
      if (p.NextClass() == 14) {
        p.Consume();
        continue;
      }
      break;
    }
  }
  if (p.NextClass() != 3)
    throw Exception(Ansi("Esperado vírgula ou fim da função, mas encontrado \"") + p.NextText() +
                    "\"");
  // Taken before the closing parenthesis is consumed, so for "f(1, 2)" the text is "1, 2".
  arguments_text_ = p.text_.substr(static_cast<std::size_t>(arguments_start),
                                   static_cast<std::size_t>(std::max(p.NextStart() - arguments_start, 0)));
  p.Consume();
}

// The name is not looked up here, so an expression can be parsed before its variables exist.
void TExprVar::Parse() {
  name_ = Trim(parser_.NextText());
  parser_.Consume();
}

void TExprConst::Parse() {
  TExprParser& p = parser_;
  const TScanToken* token = p.NextToken();
  const std::string text = p.NextText();
  if (!token) throw Exception("Esperado Valor");
  switch (token->kind) {
    case TTokenKind::kInteger:
    case TTokenKind::kHex: {
      // Text that the scanner calls a number can still fail to convert, and that raises while
      // parsing, not on evaluation.
      const auto number = platform::IniFile::ParseInteger(text);
      if (!number) throw EConvertError("'" + text + "' is not a valid integer value");
      value_ = Variant(*number);
      p.Consume();
      return;
    }
    case TTokenKind::kFloat:
      value_ = Variant(ParseFloat(text));
      p.Consume();
      return;
    case TTokenKind::kString:
      value_ = Variant(text);
      p.Consume();
      return;
    case TTokenKind::kIdentifier:
    case TTokenKind::kKeyword:
      if (CompareTextAscii(text, "true") == 0 || CompareTextAscii(text, "false") == 0) {
        value_ = Variant(CompareTextAscii(text, "true") == 0 || text == "-1");
        p.Consume();
        return;
      }
      break;
    default:
      if (text == "[") {
        p.Consume();
        // Members are the texts of single tokens and are not evaluated: [a, b] holds "a" and "b",
        // not the values of variables with those names. An expression as a member, such as [1 +
        // 2], raises at the "+".
        std::vector<std::string> members;
        if (p.NextText() == "]" && p.HasMoreTokens()) {
          p.Consume();
        } else {
          for (;;) {
            if (!p.HasMoreTokens()) throw Exception("Esperada \",\"");
            members.push_back(p.NextText());
            p.Consume();
            if (p.HasMoreTokens() && p.NextText() == ",") {
              p.Consume();
              continue;
            }
            if (p.HasMoreTokens() && p.NextText() == "]") {
              p.Consume();
              break;
            }
            throw Exception("Esperada \",\"");
          }
        }
        // The set is made once while parsing, so the hash built by its first look-up serves later
        // evaluations as well.
        value_ = Variant::Interface(MakeSet(std::move(members)).Get());
        return;
      }
  }
  throw Exception("Esperado Valor");
}

// Evaluation --------------------------------------------------------------------------

Variant TExprParser::Evaluate() {
  // There is no root before the first Parse or after one that failed.
  if (!root_) throw EListError("List index out of bounds (0)");
  return root_->GetValue();
}

// The word null wins over a variable of that name, then the table over the event. With neither a
// variable nor an event the name raises.
Variant TExprParser::GetVariable(const std::string& name) {
  if (CompareTextAscii(name, "null") == 0) return Variant::Null();
  if (auto found = variables_.find(Upper(name)); found != variables_.end()) return found->second;
  if (OnGetVariable) {
    Variant value;
    OnGetVariable(*this, name, value);
    return value;
  }
  throw Exception("Could not evaluate variable " + name + ". It is not declared or avaliable.");
}

// The modules come first, so the event cannot replace a function that a module answers. The call
// is passed on as a tree with its arguments not yet evaluated; whoever answers it decides which of
// them to compute.
Variant TExprParser::InvokeFunction(TExprFunc& func) {
  Variant value;
  if (GetExprFunctionModuleManager().Invoke(*this, func, value)) return value;
  if (OnInvokeFunction) {
    OnInvokeFunction(*this, func, value);
    return value;
  }
  throw Exception("Could not invoke function");
}

Variant TExprFunc::GetValue() { return parser_.InvokeFunction(*this); }

Variant TExprVar::GetValue() { return parser_.GetVariable(name_); }

Variant TExprBlock::GetValue() {
  if (items_.empty()) throw EListError("List index out of bounds (0)");
  std::size_t reached = 0;
  // The limit 255 is above the level of any operator, so the outermost run never stops because of
  // precedence.
  return EvaluateItems(0, 255, reached);
}

Variant TExprBlock::OperandValue(const TExprItem& item) {
  Variant value = item.operand->GetValue();
  return item.negate ? Negate(value) : value;
}

// Works from the left, starting at one item, until an operator's level exceeds the limit; reached
// then names the item where it stopped. For "2 + 3 * 4", "*" binds tighter than "+", so a nested
// run from item 1 returns 12 with reached 2, and the outer run adds it to 2 and gives 14.
Variant TExprBlock::EvaluateItems(std::size_t start, uint8_t limit, std::size_t& reached) {
  Variant value = OperandValue(items_[start]);
  Variant result_slot;  // what ":" and "like" leave behind
  std::size_t i = start;
  while (i + 1 < items_.size()) {
    const TExprItem& current = items_[i];
    if (current.code == kNone) break;  // operands without an operator between them
    if (limit < current.precedence) break;
    const TExprItem& next = items_[i + 1];
    Variant right;
    std::size_t after = i + 1;
    // The right side is computed before the operator is looked at, so "and" and "or" do not
    // short-circuit: a function on the right runs even when the left side is false.
    if (next.precedence < current.precedence) {
      right = EvaluateItems(i + 1, current.precedence, after);
    } else {
      right = OperandValue(next);
    }
    const uint8_t code = current.code;
    // Without this branch null < 5 would be true, because Order puts null first. "=" and "<>" are
    // let through so that an expression can still test for null.
    if (parser_.NullSemantics && (IsNullish(value) || IsNullish(right)) && code != kEqual &&
        code != kNotEqual) {
      const bool comparison = code == kLess || code == kGreater || code == kGreaterEqual ||
                              code == kLessEqual || code == kIn || code == kLike;
      value = comparison ? Variant(false) : Variant::Null();
    } else {
      switch (code) {
        case kEqual: value = Variant(Equal(value, right)); break;
        case kNotEqual: value = Variant(!Equal(value, right)); break;
        case kLess: value = Variant(Order(value, right) < 0); break;
        case kGreater: value = Variant(Order(value, right) > 0); break;
        case kGreaterEqual: value = Variant(Order(value, right) >= 0); break;
        case kLessEqual: value = Variant(Order(value, right) <= 0); break;
        case kIn: value = Variant(InSet(value, right)); break;
        case kAnd: case kOr: value = Logical(code, value, right); break;
        case kColon: case kLike: value = result_slot; break;
        default: value = Arithmetic(code, value, right); break;
      }
    }
    result_slot = value;
    // Continues at the item where a nested run stopped, as its operator has not been applied yet.
    i = after;
  }
  reached = i;
  return value;
}

// Function modules --------------------------------------------------------------------

void TExprFunctionModuleManager::RegisterModule(std::unique_ptr<TExprFunctionModule> module) {
  std::lock_guard guard(lock_);
  // The module has to report its names while the local pointer still owns it; after the move below
  // the pointer is null.
  module->RegisterFunctions(names_);
  modules_.push_back(std::move(module));
}

bool TExprFunctionModuleManager::Invoke(TExprParser& parser, TExprFunc& func, Variant& value) {
  std::lock_guard guard(lock_);
  for (const auto& module : modules_) {
    // The first module to answer ends the search, so for a name known to two modules the one
    // registered earlier wins.
    if (module->Invoke(parser, func, value)) return true;
  }
  return false;
}

std::vector<std::string> TExprFunctionModuleManager::FunctionNames() {
  std::lock_guard guard(lock_);
  // Returns a copy made under the lock, so the caller can walk it while other threads register
  // modules.
  return names_;
}

TExprFunctionModuleManager& GetExprFunctionModuleManager() {
  // The manager starts without modules and is initialised once, even if several threads arrive
  // together.
  static TExprFunctionModuleManager manager;
  return manager;
}

}  // namespace qel
