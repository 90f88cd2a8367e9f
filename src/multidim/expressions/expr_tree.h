// The expression tree of the MDQ language and of its OData copy: nodes (variables,
// constants, function calls, blocks of operands joined by operators), the flat expression
// that fills a block, and the parser base that owns the scanner, the tokens and the root.
// Every node writes itself back as text that parses again into the same tree.
//
// The classes are templates over a dialect type D (see expr_dialect.h); md_expr.h and
// odata_parser.h name them for their dialect, so the two families never mix. A parse
// is bounded in text length and nesting depth: past either it raises a parse error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/scanner.h"
#include "foundation/variant.h"
#include "multidim/expressions/expr_dialect.h"
#include "multidim/expressions/token_classes.h"

namespace qel::expr_tree {

template <class D>
class TCustomExprParser;
template <class D>
class TExprBlock;

// Operator codes of the items of a block.
enum TOperatorCode : uint8_t {
  kOpNone = 0,
  kOpColon = 1,
  kOpEqual = 2,
  kOpLess = 3,
  kOpGreater = 4,
  kOpGreaterEqual = 5,
  kOpLessEqual = 6,
  kOpNotEqual = 7,
  kOpIn = 8,
  kOpNotIn = 9,
  kOpAdd = 10,
  kOpSubtract = 11,
  kOpDivide = 12,
  kOpModulo = 13,
  kOpMultiply = 14,
  kOpAnd = 15,
  kOpOr = 16,
  kOpIs = 19,
  kOpIsNot = 20,
  kOpBetween = 21,
  kOpExists = 22,
};

// Precedence rank of an operator code: 0 binds tightest, 127 is the first operand.
uint8_t PrecedenceOf(uint8_t code);

// Constant kinds.
enum TConstKind : uint8_t {
  kConstString = 0,
  kConstFloat = 1,
  kConstInteger = 2,
  kConstBoolean = 3,
  kConstNull = 6,
  kConstSet = 7,
};

template <class D>
class TExprNode {
 public:
  using Parser = TCustomExprParser<D>;
  using Block = TExprBlock<D>;

  // A node of a parse (parser given) or an empty one (parser null). Build() parses it.
  TExprNode(Parser* parser, Block* parent) : parser_(parser), parent_(parent) {}
  virtual ~TExprNode() = default;
  TExprNode(const TExprNode&) = delete;
  TExprNode& operator=(const TExprNode&) = delete;

  // Parses the node at the parser's current token, then takes the brace options that
  // follow it. Called once, right after construction, by ParseNode.
  virtual void Build();

  virtual std::string GetSourceText() const;
  virtual std::string GetText() const { return GetSourceText() + GetOptionsText(); }
  virtual std::string GetName() const { return name_; }
  virtual void SetName(std::string name) { name_ = std::move(name); }
  virtual Variant GetValue() const;
  virtual int32_t GetCount() const { return 0; }
  virtual TExprNode* GetChild(int32_t) const { return nullptr; }
  virtual void SetChild(int32_t, std::unique_ptr<TExprNode>) {}
  virtual void AddChild(std::unique_ptr<TExprNode>) {}
  virtual void DeleteChild(int32_t) {}
  virtual void ClearChildren() {}
  // The class's own name, as the tree dumps of tests and logs show it.
  virtual const char* ClassName() const { return "TExprNode"; }

  std::vector<std::string>& GetOptions() { return options_; }
  const std::vector<std::string>& GetOptions() const { return options_; }
  std::string GetOptionsText() const;

  Parser* GetParser() const { return parser_; }
  Block* ParentBlock() const { return parent_; }

 protected:
  virtual void Parse() = 0;

  Parser* parser_;
  Block* parent_;
  std::vector<std::string> options_;
  std::string name_;
  // The node's source as offsets into the parser's text, 0-based [start, end).
  int32_t source_start_ = 0;
  int32_t source_end_ = 0;
};

// Makes a node of class T under parent and parses it at the parser's current token.
template <class T, class D>
std::unique_ptr<T> ParseNode(TCustomExprParser<D>& parser, std::type_identity_t<TExprBlock<D>>* parent) {
  auto node = std::make_unique<T>(&parser, parent);
  node->Build();
  return node;
}

// An empty node of class T beside other (same parser and parent block), not parsed.
template <class T, class D>
std::unique_ptr<T> CreateFrom(const TExprNode<D>& other) {
  return std::make_unique<T>(other.GetParser(), other.ParentBlock());
}

template <class D>
struct TExprItem {
  std::unique_ptr<TExprNode<D>> node;
  std::string operator_text;
  uint8_t operator_code = kOpNone;
  uint8_t precedence = 127;
  bool not_flag = false;
  bool exists_flag = false;
};

template <class D>
class TExprBlock : public TExprNode<D> {
 public:
  using Node = TExprNode<D>;
  using Item = TExprItem<D>;
  using TExprNode<D>::TExprNode;

  void Build() override;
  std::string GetText() const override;
  int32_t GetCount() const override { return static_cast<int32_t>(items_.size()); }
  Node* GetChild(int32_t index) const override { return GetItem(index).node.get(); }
  void SetChild(int32_t index, std::unique_ptr<Node> node) override;
  void AddChild(std::unique_ptr<Node> node) override;
  void DeleteChild(int32_t index) override;
  void ClearChildren() override { items_.clear(); }
  const char* ClassName() const override { return "TExprBlock"; }

  Item& AddItem(std::unique_ptr<Node> node, std::string operator_text, uint8_t code,
                bool not_flag, bool exists_flag);
  // Raises the list's index error outside 0 to GetCount() - 1.
  Item& GetItem(int32_t index);
  const Item& GetItem(int32_t index) const;
  TTokenClasses Terminators() const { return terminators_; }
  void SetTerminators(TTokenClasses classes) { terminators_ = classes; }

  // A new block of this block's own kind under it, parsed at the current token: what the
  // statement parser makes for a parenthesised operand.
  virtual std::unique_ptr<TExprBlock> ParseSameKind(TCustomExprParser<D>& parser);
  // The items one after another, each after its operator, "not" and "exists" words,
  // without the parentheses and options of the block itself.
  std::string ItemsText() const;
  // Written without parentheses of its own, the block reads back as one operand: a chain
  // of blocks of one item each, without operator, "not", "exists" or options, that ends
  // in a variable, constant or call.
  bool SinglePlainOperand() const;

 protected:
  void Parse() override {}
  // How one item's node is written among the items.
  virtual std::string OperandText(const Node& node) const { return node.GetText(); }
  // The items' text, put in parentheses with the options as a nested operand needs it.
  std::string Wrapped(const std::string& items) const;

  std::vector<Item> items_;
  TTokenClasses terminators_ = 0;
};

// A flat expression: operands and operators read alternately into the items.
template <class D>
class TGeneralExprBlock : public TExprBlock<D> {
 public:
  using TExprBlock<D>::TExprBlock;
  const char* ClassName() const override { return "TGeneralExprBlock"; }
  std::unique_ptr<TExprBlock<D>> ParseSameKind(TCustomExprParser<D>& parser) override {
    return ParseNode<TGeneralExprBlock>(parser, this);
  }

 protected:
  void Parse() override;
  // One identifier or value: a constant, a function call or a variable.
  std::unique_ptr<TExprNode<D>> ParseOperand();
};

// A flat expression that ends at a boolean or comparison operator.
template <class D>
class TMathExpr : public TGeneralExprBlock<D> {
 public:
  using TGeneralExprBlock<D>::TGeneralExprBlock;
  const char* ClassName() const override { return "TMathExpr"; }
  std::unique_ptr<TExprBlock<D>> ParseSameKind(TCustomExprParser<D>& parser) override {
    return ParseNode<TMathExpr>(parser, this);
  }

 protected:
  void Parse() override;
};

template <class D>
class TExprVar : public TExprNode<D> {
 public:
  using TExprNode<D>::TExprNode;
  std::string GetText() const override { return this->name_ + this->GetOptionsText(); }
  const char* ClassName() const override { return "TExprVar"; }

 protected:
  void Parse() override;
};

template <class D>
class TExprFunc : public TExprBlock<D> {
 public:
  using TExprBlock<D>::TExprBlock;
  std::string GetText() const override;
  const char* ClassName() const override { return "TExprFunc"; }
  TExprBlock<D>* GetArgument(int32_t index) const;
  // The source between the parentheses, as written.
  std::string ArgumentText() const;

 protected:
  void Parse() override;

 private:
  int32_t arguments_start_ = 0;
  int32_t arguments_end_ = 0;
};

// The members of a set constant.
template <class D>
class ISet {
 public:
  virtual ~ISet() = default;
  virtual bool Contains(std::string_view text) const = 0;
  virtual int32_t GetCount() const = 0;
  virtual const std::string& GetItem(int32_t index) const = 0;
  // The set came from a literal with at least one string member.
  virtual bool IsQuoted() const = 0;
};

template <class D>
class TSetImpl;

template <class D>
class TExprConst : public TExprNode<D> {
 public:
  using TExprNode<D>::TExprNode;
  std::string GetText() const override;
  Variant GetValue() const override { return value_; }
  const char* ClassName() const override { return "TExprConst"; }
  uint8_t Kind() const { return kind_; }
  // The members of a set constant (kind 7); null for every other kind.
  const std::shared_ptr<const ISet<D>>& GetSet() const { return set_; }

 protected:
  void Parse() override;

 private:
  void ParseSet();
  void Convert(const std::string& text, TTokenKind token_kind);

  Variant value_;
  std::shared_ptr<const ISet<D>> set_;
  uint8_t kind_ = kConstNull;
};

template <class D>
class TCustomExprParser {
 public:
  using Node = TExprNode<D>;
  using Block = TExprBlock<D>;
  using NodeEvent = std::function<void(TCustomExprParser& sender, Node& node)>;

  // Bounds of one parse; the defaults leave room for any expression a person writes.
  static constexpr int32_t kDefaultMaxDepth = 128;
  static constexpr int32_t kDefaultMaxTextLength = 1 << 20;

  TCustomExprParser() = default;
  virtual ~TCustomExprParser() = default;
  TCustomExprParser(const TCustomExprParser&) = delete;
  TCustomExprParser& operator=(const TCustomExprParser&) = delete;

  // Replaces the tree with that of text. A failed parse leaves no tree.
  virtual void Parse(std::string_view text);
  Block* Root() const { return root_.get(); }
  const std::string& Text() const { return text_; }

  void SetOnNode(NodeEvent event) { on_node_ = std::move(event); }
  // Called for every operand node right after it is made; a throw refuses the node.
  virtual void DoNode(Node& node);
  // A new block under parent (null for the root), parsed at the current token.
  virtual std::unique_ptr<Block> CreateBlock(Block* parent) = 0;

  void SetMaxDepth(int32_t depth) { max_depth_ = depth; }
  void SetMaxTextLength(int32_t length) { max_text_length_ = length; }
  // The texts this parser reads come from a client: see CheckClientText.
  void SetClientText(bool value) { client_text_ = value; }

  // ---- the current token ----
  int32_t TokenIndex() const { return token_index_; }
  const TScanToken* CurrentToken() const { return scanner_.TokenAt(token_index_); }
  std::string CurrentTokenText() const { return scanner_.TokenTextAt(token_index_); }
  // The current token's text in lower case (ASCII), empty at the end.
  const std::string& CurrentLower() const;
  // The lower-case text of the token offset places from the current one, empty outside.
  const std::string& LowerAt(int32_t offset) const;
  const TScanToken* TokenAtOffset(int32_t offset) const { return scanner_.TokenAt(token_index_ + offset); }
  std::string PeekTokenText(int32_t offset) const {
    return scanner_.TokenTextAt(token_index_ + offset);
  }
  void Skip() { ++token_index_; }
  std::string NextTokenText() {
    std::string text = CurrentTokenText();
    Skip();
    return text;
  }
  bool IsToken(TTokenClasses classes) const { return (ClassesAt(token_index_) & classes) != 0; }
  // The token offset places from the current one is of one of the classes (past the last
  // token, the end).
  bool IsTokenAt(int32_t offset, TTokenClasses classes) const {
    return (ClassesAt(token_index_ + offset) & classes) != 0;
  }
  void Expect(TTokenClasses classes) const;
  // The current token is the operator character c.
  bool IsOperator(char c) const;
  // 1-based position of the current token (its opening quote or brace); length + 1 at the end.
  int32_t TokenStartPos() const;
  // 1-based position just after the last consumed token; length + 1 before the first.
  int32_t PrevTokenEndPos() const;

  // Counts one more level of nesting for as long as it lives.
  class TDepthGuard {
   public:
    explicit TDepthGuard(TCustomExprParser& parser);
    ~TDepthGuard() { --parser_.depth_; }
    TDepthGuard(const TDepthGuard&) = delete;
    TDepthGuard& operator=(const TDepthGuard&) = delete;

   private:
    TCustomExprParser& parser_;
  };

 private:
  void Configure();
  void Classify();
  TTokenClasses ClassesAt(int32_t index) const;
  TTokenClasses ClassesOf(const TScanToken& token, const std::string& lower) const;
  void CheckTextEnd() const;
  // A client's text is data for the script engine its query's script goes to. Outside a
  // quoted text (where a character is a character) it may hold no "#", which starts a
  // macro of that engine, and no ":", which names one of its variables; options in braces
  // are read the same way. It may call only the functions the dialect declares for
  // clients. Refused with the reason otherwise.
  void CheckClientText(std::string_view text, int32_t depth) const;

  TScanner scanner_;
  std::string text_;
  std::vector<TTokenClasses> classes_;
  std::vector<std::string> lower_;
  std::unique_ptr<Block> root_;
  NodeEvent on_node_;
  int32_t token_index_ = 0;
  int32_t depth_ = 0;
  int32_t max_depth_ = kDefaultMaxDepth;
  int32_t max_text_length_ = kDefaultMaxTextLength;
  bool client_text_ = false;
};

}  // namespace qel::expr_tree
