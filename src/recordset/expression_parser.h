// Short expressions as rules and computed values: row filters, calculated fields, the
// transaction-log filter and the script engine's conditions all parse a text once into a
// tree of nodes and evaluate it as often as they need, reading variables through the
// owner (a table of values or an event) and calling functions of the registered function
// modules.
//
// Three precedence levels: "*", "/", "\" (remainder) and "and" bind tightest, then "+",
// "-", "||" and "or", then the comparisons "=", "<>", "<", ">", "<=", ">=", "in", "like";
// equal levels associate to the left, except that the right side of a comparison whose
// next operator binds tighter takes in the comparisons after it: x = 1 and y = 2 is
// x = ((1 and y) = 2), as stored expressions have always read. "not" negates one
// operand; a "-" where an operand is expected negates it ("not -x" is not (-x)). Literals: numbers, hex numbers, 'texts' and "texts", true and
// false, sets [a, b, 'c']. A brace comment {...} after a node becomes one of its options.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/hash_list.h"
#include "foundation/scanner.h"
#include "foundation/variant.h"

namespace qel {

class TExprParser;
class TExprBlock;
class TExprItem;

// Nesting of parentheses, set literals and function calls beyond this raises.
inline constexpr int32_t kMaxExprNesting = 200;

class TExprNode {
 public:
  TExprNode(TExprParser& parser, TExprNode* parent) : parser_(parser), parent_(parent) {}
  virtual ~TExprNode() = default;
  TExprNode(const TExprNode&) = delete;
  TExprNode& operator=(const TExprNode&) = delete;

  // The text this node was parsed from.
  virtual std::string GetSourceText() const { return source_text_; }
  virtual std::string GetIdentifier() const { return name_; }
  virtual Variant GetValue() = 0;
  std::string GetValueAsString();

  TExprParser& Parser() const { return parser_; }
  TExprNode* Parent() const { return parent_; }
  // The texts of the brace comments that follow the node.
  const std::vector<std::string>& Options() const { return options_; }
  std::vector<std::string>& Options() { return options_; }
  const std::string& Name() const { return name_; }

  // Makes a node of type T under parent: parses it from the parser's next tokens, takes
  // the brace comments after it and keeps its source text.
  template <typename T>
  static std::unique_ptr<T> Make(TExprParser& parser, TExprNode* parent) {
    auto node = std::make_unique<T>(parser, parent);
    node->Build();
    return node;
  }

 protected:
  virtual void Parse() = 0;
  void Build();

  TExprParser& parser_;
  TExprNode* parent_;
  std::vector<std::string> options_;
  std::string source_text_;
  std::string name_;
};

// One operand and the operator that joins it to the next.
class TExprItem {
 public:
  std::unique_ptr<TExprNode> operand;
  std::string operator_text;
  uint8_t precedence = 255;  // smaller binds tighter; 255: no operator
  uint8_t operator_code = 0;
  bool not_flag = false;
  bool negate = false;  // a "-" stood before the operand
};

class TExprBlock : public TExprNode {
 public:
  using TExprNode::TExprNode;

  Variant GetValue() override;
  int32_t GetItemCount() const { return static_cast<int32_t>(items_.size()); }
  const TExprItem& GetItem(int32_t index) const;
  // The operand of the item at index, which must be a block (a function's argument).
  TExprBlock* GetItemBlock(int32_t index) const;

 protected:
  void Parse() override;
  void ParseOperand(TExprItem& item);
  Variant OperandValue(const TExprItem& item);
  Variant EvaluateItems(size_t& index, int limit);
  Variant Apply(const TExprItem& item, const Variant& left, const Variant& right);

  std::vector<std::unique_ptr<TExprItem>> items_;
};

class TRootBlock : public TExprBlock {
 public:
  using TExprBlock::TExprBlock;
};

// A function call: its items are the argument blocks.
class TExprFunc : public TExprBlock {
 public:
  using TExprBlock::TExprBlock;
  Variant GetValue() override;
  // The text of the argument list.
  std::string GetSourceText() const override { return arguments_text_; }
  std::string GetIdentifier() const override { return name_; }

 protected:
  void Parse() override;

 private:
  std::string arguments_text_;
};

class TExprVar : public TExprNode {
 public:
  using TExprNode::TExprNode;
  Variant GetValue() override;

 protected:
  void Parse() override;
};

class TExprConst : public TExprNode {
 public:
  using TExprNode::TExprNode;
  Variant GetValue() override { return value_; }
  const Variant& Value() const { return value_; }

 protected:
  void Parse() override;

 private:
  Variant value_;
};

// Name -> value, without case; the parser looks names up here before asking its event.
class TExprVariables {
 public:
  TExprVariables();
  void Set(std::string_view name, Variant value);
  bool Find(std::string_view name, Variant& value) const;
  bool Remove(std::string_view name) { return list_.Remove(name); }
  void Clear() { list_.Clear(); }
  int32_t Count() const { return list_.Count(); }

 private:
  THashList list_;
};

class TExprParser {
 public:
  using GetVariableEvent =
      std::function<void(TExprParser& sender, const std::string& name, Variant& value)>;
  using InvokeFunctionEvent =
      std::function<void(TExprParser& sender, TExprFunc& func, Variant& value)>;

  TExprParser();
  virtual ~TExprParser();
  TExprParser(const TExprParser&) = delete;
  TExprParser& operator=(const TExprParser&) = delete;

  // Replaces the tree with one parsed from text.
  virtual void Parse(std::string_view text);
  // Evaluates the last tree. An empty tree raises "List index out of bounds (0)".
  virtual Variant Evaluate();
  // "null" (any case) is Null; then the variable table, then OnGetVariable; else raises
  // "Could not evaluate variable <name>. It is not declared or avaliable."
  virtual Variant GetVariable(const std::string& name);
  // The function modules first, then OnInvokeFunction; else "Could not invoke function".
  virtual Variant InvokeFunction(TExprFunc& func);

  bool NullSemantics() const { return null_semantics_; }
  // With Null semantics, a Null or unassigned side makes "<", ">", "<=", ">=", "in" and
  // "like" false and every other operator but "=" and "<>" Null.
  void SetNullSemantics(bool value) { null_semantics_ = value; }
  void SetOnGetVariable(GetVariableEvent event) { on_get_variable_ = std::move(event); }
  void SetOnInvokeFunction(InvokeFunctionEvent event) { on_invoke_function_ = std::move(event); }
  TExprVariables& Variables() { return variables_; }
  const std::string& Text() const { return text_; }
  TRootBlock* Root() const { return root_.get(); }

 protected:
  friend class TExprNode;
  friend class TExprBlock;
  friend class TExprFunc;
  friend class TExprVar;
  friend class TExprConst;

  // Token classes the grammar sorts the next token into.
  enum TokenClass : uint8_t {
    kOther = 0,
    kIdent = 1,
    kOpenBlock = 2,
    kCloseBlock = 3,
    kValue = 4,
    kBoolOp = 5,
    kCompareOp = 6,
    kEndOfExpr = 7,
    kSemicolon = 8,
    kBegin = 9,
    kEnd = 10,
    kColon = 11,
    kExprOp = 12,
    kComment = 13,
    kComma = 14,
  };

  // The next token without taking it; kind kEnd at the end of the text.
  const TScanToken& Peek();
  // Takes the next token; at the end of the text sets the end flag.
  TScanToken Consume();
  TokenClass PeekClass();
  std::string PeekText();
  std::string TokenText(const TScanToken& token) const { return scanner_.TokenText(&token); }
  // Offset in the text where the next token begins (its quote or marker included).
  int32_t NextPosition();
  // Raises "Esperado <caption> mas encontrado "<token>"" unless the next token is of cls.
  void ExpectTokenClass(TokenClass cls);
  void EnterNesting();
  void LeaveNesting() { --nesting_; }
  bool AtEnd() const { return end_flag_; }

 private:
  bool null_semantics_ = false;
  std::string text_;
  TSequentialScanner scanner_;
  std::unique_ptr<TRootBlock> root_;
  GetVariableEvent on_get_variable_;
  InvokeFunctionEvent on_invoke_function_;
  TExprVariables variables_;
  TScanToken next_;
  bool has_next_ = false;
  bool end_flag_ = false;
  int32_t nesting_ = 0;
};

// An expression that must use its whole text: anything left after it raises
// "Expressão incompleta: " and the text.
class TConstraintParser : public TExprParser {
 public:
  void Parse(std::string_view text) override;
};

}  // namespace qel
