// Short expressions over named values: the rules of row filters, check rules, calculated
// fields and the script engine's conditions. A text is parsed once into a tree of blocks
// and evaluated as often as needed to a Variant; names are answered by the owner (its
// variable table or OnGetVariable) and functions by the registered function modules or
// OnInvokeFunction.
//
// Precedence: "*", "/", "\", "and" bind tightest, then "+", "-", "or", then the
// comparisons ("=", "<", ">", ">=", "<=", "<>", "in", "like"); equal levels associate to
// the left, so a = b and c = d means a = ((b and c) = d). "not" applies to one operand.
// Set literals are written [a, b, 'c d']; brace comments after a node become its options.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/com.h"
#include "foundation/exception.h"
#include "foundation/scanner.h"
#include "foundation/variant.h"

namespace qel {

inline constexpr TGUID IID_ISet{
    0xE0D7AF5F, 0x8BE6, 0x485E, {0xB8, 0x7B, 0x81, 0xEB, 0x29, 0x0B, 0xE5, 0xC1}};

// The value of a set literal, held in a Variant as an interface.
class ISet : public IUnknown {
 public:
  virtual bool Contains(const std::string& text) = 0;
  virtual int32_t GetCount() = 0;
  virtual Variant GetItem(int32_t index) = 0;

 protected:
  ~ISet() = default;
};

// The set a Variant holds, or none.
ComPtr<ISet> VarToSet(const Variant& value);
// A new set of the members, in order (a member twice raises on the first look-up).
ComPtr<ISet> MakeSet(std::vector<std::string> members);

class TExprParser;
class TExprBlock;

class TExprNode {
 public:
  TExprNode(TExprParser& parser, TExprNode* parent) : parser_(parser), parent_(parent) {}
  virtual ~TExprNode() = default;
  TExprNode(const TExprNode&) = delete;
  TExprNode& operator=(const TExprNode&) = delete;

  virtual std::string GetSourceText() const { return source_text_; }
  virtual std::string GetIdentifier() const { return name_; }
  virtual Variant GetValue() = 0;
  std::string GetValueAsString();

  TExprNode* Parent() const { return parent_; }
  // Texts of the brace comments that follow the node.
  const std::vector<std::string>& Options() const { return options_; }

 protected:
  friend class TExprParser;
  virtual void Parse() = 0;

  TExprParser& parser_;
  TExprNode* parent_;
  std::vector<std::string> options_;
  std::string source_text_;
  std::string name_;
};

struct TExprItem {
  std::unique_ptr<TExprNode> operand;
  std::string operator_text;
  uint8_t precedence = 255;
  uint8_t code = 0;
  bool negate = false;
};

class TExprBlock : public TExprNode {
 public:
  using TExprNode::TExprNode;
  Variant GetValue() override;
  int32_t GetItemCount() const { return static_cast<int32_t>(items_.size()); }
  // The operand of an item, which must be a block (a function's argument).
  TExprBlock& GetItemBlock(int32_t index) const;

 protected:
  void Parse() override;
  void ParseOperand(TExprItem& item);
  Variant EvaluateItems(std::size_t start, uint8_t limit, std::size_t& reached);
  Variant OperandValue(const TExprItem& item);

  std::vector<TExprItem> items_;
};

class TRootBlock final : public TExprBlock {
 public:
  using TExprBlock::TExprBlock;
};

class TExprFunc final : public TExprBlock {
 public:
  using TExprBlock::TExprBlock;
  Variant GetValue() override;
  // The text of the argument list.
  std::string GetSourceText() const override { return arguments_text_; }

 protected:
  void Parse() override;

 private:
  std::string arguments_text_;
};

class TExprVar final : public TExprNode {
 public:
  using TExprNode::TExprNode;
  Variant GetValue() override;

 protected:
  void Parse() override;
};

class TExprConst final : public TExprNode {
 public:
  using TExprNode::TExprNode;
  Variant GetValue() override { return value_; }

 protected:
  void Parse() override;

 private:
  Variant value_;
};

// Functions offered to every parser of the process.
class TExprFunctionModule {
 public:
  virtual ~TExprFunctionModule() = default;
  // True when the module answered the call.
  virtual bool Invoke(TExprParser& parser, TExprFunc& func, Variant& value) = 0;
  virtual void RegisterFunctions(std::vector<std::string>& names) = 0;
};

class TExprFunctionModuleManager {
 public:
  void RegisterModule(std::unique_ptr<TExprFunctionModule> module);
  // Asks the modules in registration order; the lock is held for the whole call.
  bool Invoke(TExprParser& parser, TExprFunc& func, Variant& value);
  std::vector<std::string> FunctionNames();

 private:
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TExprFunctionModule>> modules_;
  std::vector<std::string> names_;
};

TExprFunctionModuleManager& GetExprFunctionModuleManager();

class TExprParser {
 public:
  using TGetVariableEvent = std::function<void(TExprParser& sender, const std::string& name,
                                               Variant& value)>;
  using TInvokeFunctionEvent = std::function<void(TExprParser& sender, TExprFunc& func,
                                                  Variant& value)>;

  TExprParser();
  virtual ~TExprParser();
  TExprParser(const TExprParser&) = delete;
  TExprParser& operator=(const TExprParser&) = delete;

  // With null semantics, a null side makes "<", ">", ">=", "<=", "in" and "like" false and
  // every other operator but "=" and "<>" null.
  bool NullSemantics = false;
  TGetVariableEvent OnGetVariable;
  // Answers the functions that no registered module answers.
  TInvokeFunctionEvent OnInvokeFunction;
  // Names answered before OnGetVariable (without regard to case).
  void SetVariable(const std::string& name, const Variant& value);

  virtual void Parse(std::string_view text);
  virtual Variant Evaluate();
  virtual Variant GetVariable(const std::string& name);
  virtual Variant InvokeFunction(TExprFunc& func);

  const std::string& Text() const { return text_; }
  TRootBlock* Root() const { return root_.get(); }

 protected:
  // Whether any token is left after the last parse.
  bool HasMoreTokens() const;

 private:
  friend class TExprNode;
  friend class TExprBlock;
  friend class TExprFunc;
  friend class TExprVar;
  friend class TExprConst;

  // Token access for the nodes.
  int TokenClass(std::size_t index) const;
  int NextClass() const { return TokenClass(pos_); }
  std::string NextText() const;
  const TScanToken* NextToken() const;
  void Consume() { ++pos_; }
  int32_t NextStart() const;
  void ExpectClass(int token_class);
  template <typename Node>
  std::unique_ptr<TExprNode> MakeNode(TExprNode* parent);

  std::string text_;
  TScanner scanner_;
  std::size_t pos_ = 0;
  std::unique_ptr<TRootBlock> root_;
  std::map<std::string, Variant> variables_;  // keys in upper case (ASCII)
};

// Refuses text left after the expression.
class TConstraintParser : public TExprParser {
 public:
  void Parse(std::string_view text) override;
};

}  // namespace qel
