// The blocks of MDQ statements and conditions over the expression tree: a condition of
// comparisons joined by and/or (in source order, without precedence between them), the
// members of select and serialize lists with their aliases, nested lists, the delete
// target, the where clause, the statement root, and the statement parser.
//
// Written back, a statement reads "select [distinct ]m1, m2 as x where ...",
// "serialize m1, m2" or "delete x where ..."; a member is its expression, then
// " as " and its alias.
#pragma once

#include "multidim/expressions/expr_tree.h"

namespace qel::expr_tree {

// Comparisons (TCompExpr) and nested conditions, each after its and/or.
template <class D>
class TCondExpr : public TExprBlock<D> {
 public:
  using TExprBlock<D>::TExprBlock;
  std::string GetText() const override;
  const char* ClassName() const override { return "TCondExpr"; }
  std::unique_ptr<TExprBlock<D>> ParseSameKind(TCustomExprParser<D>& parser) override {
    return ParseNode<TCondExpr>(parser, this);
  }

 protected:
  void Parse() override;
};

// One comparison: one to three TMathExpr operands, each after its operator.
template <class D>
class TCompExpr : public TExprBlock<D> {
 public:
  using TExprBlock<D>::TExprBlock;
  const char* ClassName() const override { return "TCompExpr"; }
  TExprNode<D>* GetLeft() const { return this->GetChild(0); }
  TExprNode<D>* GetRight() const { return this->GetChild(1); }
  // Raises "Operador não definido para a expressão ..." without a second operand.
  std::string GetOperatorText() const;

 protected:
  void Parse() override;
  std::string OperandText(const TExprNode<D>& node) const override;
};

// The where clause; empty when the statement has none.
template <class D>
class TMDQWhereBlock : public TCondExpr<D> {
 public:
  using TCondExpr<D>::TCondExpr;
  std::string GetText() const override;
  const char* ClassName() const override { return "TMDQWhereBlock"; }

 protected:
  void Parse() override;
};

// One member of a select or serialize list: a flat expression and its alias.
template <class D>
class TMDQMemberBlock : public TGeneralExprBlock<D> {
 public:
  using TGeneralExprBlock<D>::TGeneralExprBlock;
  std::string GetText() const override;
  const char* ClassName() const override { return "TMDQMemberBlock"; }
  std::unique_ptr<TExprBlock<D>> ParseSameKind(TCustomExprParser<D>& parser) override {
    return ParseNode<TMDQMemberBlock>(parser, this);
  }
  const std::string& Alias() const { return alias_; }
  void SetAlias(std::string alias) { alias_ = std::move(alias); }
  // The member's source without its alias, trimmed.
  std::string ExpressionText() const;

 protected:
  void Parse() override;
  virtual void ParseBody() { TGeneralExprBlock<D>::Parse(); }
  std::string AliasSuffix() const;

 private:
  std::string alias_;
  int32_t expression_start_ = 0;
  int32_t expression_end_ = 0;
};

// A list of members (and nested lists).
template <class D>
class TMDQBaseSelectBlock : public TMDQMemberBlock<D> {
 public:
  using TMDQMemberBlock<D>::TMDQMemberBlock;
  const char* ClassName() const override { return "TMDQBaseSelectBlock"; }
  // Raises the invalid-cast error for a child that is no member.
  TMDQMemberBlock<D>* GetMember(int32_t index) const;
  bool Distinct() const;

 protected:
  void ParseBody() override;
  std::string MembersText() const;
};

template <class D>
class TMDQSelectBlock : public TMDQBaseSelectBlock<D> {
 public:
  using TMDQBaseSelectBlock<D>::TMDQBaseSelectBlock;
  std::string GetText() const override;
  const char* ClassName() const override { return "TMDQSelectBlock"; }

 protected:
  void ParseBody() override;
};

// A nested list: the sub-select word, then the list in parentheses.
template <class D>
class TMDQSubSelectBlock : public TMDQBaseSelectBlock<D> {
 public:
  using TMDQBaseSelectBlock<D>::TMDQBaseSelectBlock;
  std::string GetText() const override;
  const char* ClassName() const override { return "TMDQSubSelectBlock"; }

 protected:
  void ParseBody() override;
};

template <class D>
class TMDQSerializeBlock : public TExprBlock<D> {
 public:
  using TExprBlock<D>::TExprBlock;
  std::string GetText() const override;
  const char* ClassName() const override { return "TMDQSerializeBlock"; }

 protected:
  void Parse() override;
};

template <class D>
class TMDQDeleteBlock : public TExprBlock<D> {
 public:
  using TExprBlock<D>::TExprBlock;
  std::string GetText() const override;
  const char* ClassName() const override { return "TMDQDeleteBlock"; }

 protected:
  void Parse() override;
};

// The statement: its parts in order; a text that starts with no statement word leaves
// it empty.
template <class D>
class TMDQRootBlock : public TExprBlock<D> {
 public:
  using TExprBlock<D>::TExprBlock;
  std::string GetText() const override;
  const char* ClassName() const override { return "TMDQRootBlock"; }
  TMDQSelectBlock<D>* SelectBlock() const { return select_; }
  TMDQWhereBlock<D>* WhereBlock() const { return where_; }
  TMDQSerializeBlock<D>* SerializeBlock() const { return serialize_; }
  TMDQDeleteBlock<D>* DeleteBlock() const { return delete_; }

 protected:
  void Parse() override;

 private:
  template <class T>
  T* AddPart();

  TMDQSelectBlock<D>* select_ = nullptr;
  TMDQWhereBlock<D>* where_ = nullptr;
  TMDQSerializeBlock<D>* serialize_ = nullptr;
  TMDQDeleteBlock<D>* delete_ = nullptr;
};

template <class D>
class TMDQParser : public TCustomExprParser<D> {
 public:
  std::unique_ptr<TExprBlock<D>> CreateBlock(TExprBlock<D>* parent) override;
  TMDQRootBlock<D>* GetRoot() const { return static_cast<TMDQRootBlock<D>*>(this->Root()); }
};

// Whether parent is a call of the function named lower_name (compared without case).
template <class D>
bool IsCallNamed(const TExprBlock<D>* parent, std::string_view lower_name);

}  // namespace qel::expr_tree

// Names every class of the tree for one dialect, inside that dialect's namespace.
#define QEL_EXPR_TREE_CLASSES(Dialect)                                          \
  using TExprNode = ::qel::expr_tree::TExprNode<Dialect>;                       \
  using TExprItem = ::qel::expr_tree::TExprItem<Dialect>;                       \
  using TExprBlock = ::qel::expr_tree::TExprBlock<Dialect>;                     \
  using TGeneralExprBlock = ::qel::expr_tree::TGeneralExprBlock<Dialect>;       \
  using TMathExpr = ::qel::expr_tree::TMathExpr<Dialect>;                       \
  using TExprVar = ::qel::expr_tree::TExprVar<Dialect>;                         \
  using TExprFunc = ::qel::expr_tree::TExprFunc<Dialect>;                       \
  using TExprConst = ::qel::expr_tree::TExprConst<Dialect>;                     \
  using ISet = ::qel::expr_tree::ISet<Dialect>;                                 \
  using TCustomExprParser = ::qel::expr_tree::TCustomExprParser<Dialect>;       \
  using TCondExpr = ::qel::expr_tree::TCondExpr<Dialect>;                       \
  using TCompExpr = ::qel::expr_tree::TCompExpr<Dialect>;                       \
  using TMDQWhereBlock = ::qel::expr_tree::TMDQWhereBlock<Dialect>;             \
  using TMDQMemberBlock = ::qel::expr_tree::TMDQMemberBlock<Dialect>;           \
  using TMDQBaseSelectBlock = ::qel::expr_tree::TMDQBaseSelectBlock<Dialect>;   \
  using TMDQSelectBlock = ::qel::expr_tree::TMDQSelectBlock<Dialect>;           \
  using TMDQSubSelectBlock = ::qel::expr_tree::TMDQSubSelectBlock<Dialect>;     \
  using TMDQSerializeBlock = ::qel::expr_tree::TMDQSerializeBlock<Dialect>;     \
  using TMDQDeleteBlock = ::qel::expr_tree::TMDQDeleteBlock<Dialect>;           \
  using TMDQRootBlock = ::qel::expr_tree::TMDQRootBlock<Dialect>;               \
  using TMDQParser = ::qel::expr_tree::TMDQParser<Dialect>
