// The MDQ expression parser bound to a universe: with CheckNames set, every function call
// and every name is checked against the universe while the tree is built, and so are the
// objects and attributes the level and break options of calls and names point at; the
// caller gets a message that says what does not exist.
#pragma once

#include <string>

#include "multidim/expressions/md_expr.h"

namespace qel {

class TMDUniverse;

class TMDExprParser : public md_expr::TExprParser {
 public:
  // default_object qualifies bare attribute names.
  TMDExprParser(TMDUniverse& universe, std::string default_object);

  void DoNode(md_expr::TExprNode& node) override;

  bool CheckNames = false;

 private:
  void CheckCall(const md_expr::TExprFunc& call);
  void CheckName(const md_expr::TExprVar& variable);
  bool IsAttribute(const std::string& path);
  void CheckOptions(const std::string& options);
  void CheckParameter(const std::string& name);
  void CheckObjectName(const std::string& name, bool may_stand_alone);

  TMDUniverse& universe_;
  std::string default_object_;
};

}  // namespace qel
