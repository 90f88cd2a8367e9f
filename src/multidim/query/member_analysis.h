// What the analysis of both kinds of query member shares: the parser of member
// expressions, constants as SQL text, the type a literal's constant gives and the field
// text whose "${name}" references a member depends on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "multidim/model/name_check_parser.h"

namespace qel {

class TMDOAttribute;
class TMDQueryDef;
class TMDQueryMember;
class TMDUniverse;

// The universe of the query; raises without one.
TMDUniverse& MemberUniverse(TMDQueryDef& query);
// The expression parsed by the universe's parser, checking names when check_names.
std::unique_ptr<TMDExprParser> ParseMemberExpression(TMDUniverse& universe, const std::string& text,
                                                     bool check_names);
// The root's only item, or null when the root holds none or more than one, or when an
// operator, "not" or "exists" stands before it ("-quantity" is an expression over it).
const md_expr::TExprNode* OnlyItem(const TMDExprParser& parser);
// A constant as SQL reads it: a text in single quotes (inner quotes doubled), anything
// else as written.
std::string ConstantSqlText(const md_expr::TExprConst& constant);
// An argument's text: a lone constant as SQL reads it, else the text trimmed; "" when
// the call has no such argument.
std::string ArgumentSqlText(const md_expr::TExprFunc& call, int32_t index);
// The lone constant of a call's argument, or null.
const md_expr::TExprConst* ConstantArgument(const md_expr::TExprFunc& call, int32_t index);
// The data type of a literal's constant (texts also get size 1024).
uint8_t LiteralDataType(const md_expr::TExprConst& constant, int32_t& size);
// A literal or prompt call: a constant member whose inner expression is the first
// argument (a constant, else "Literal() function must have a constant parameter"; a
// call without arguments passes unless argument_required); a prompt takes type, size and
// caption from the call.
void ReadLiteralCall(TMDQueryMember& member, const md_expr::TExprFunc& call, bool argument_required);
// The text the member reads the attribute with: the member's outrigger text for types
// that cannot be grouped, the field name otherwise.
std::string MemberFieldText(TMDQueryMember& member, TMDOAttribute& attribute);

}  // namespace qel
