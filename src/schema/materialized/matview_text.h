// The small text rules of materialized-view definitions: how a field line splits into
// expression, kind and name, and the rewrites the trigger generators apply to field
// expressions (requalifying, stripping the aggregate, the column an expression reads).
// Names that go into generated DDL pass CheckedIdentifier: a definition can name tables
// and columns, never smuggle other SQL in their place.
#pragma once

#include <string>
#include <vector>

#include "foundation/exception.h"
#include "schema/column_types.h"
#include "schema/patcher_owned_objects.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelMatViewError, Exception);

// The line break of generated SQL.
inline constexpr const char* kCrLf = "\r\n";

struct TMatViewField {
  std::string Expression;
  std::string Kind;  // lower case; empty for a plain column
  std::string Name;
  std::string Line;  // the line as written
};

// "expression;kind;name": quoted stretches keep their ";", empty items are dropped, "_"
// is an empty kind; without a name, the text after the expression's first ".".
TMatViewField ParseFieldLine(const std::string& line);

// Whether the expression takes the next value of a sequence ("#SEQUENCE(name)").
bool IsSequenceExpression(const std::string& expression);
// The sequence a "#SEQUENCE" expression names, or "seq_" + the lower-cased base + "_" +
// the field's name; always a checked name.
std::string SequenceOf(const TMatViewField& field, const std::string& base);

// Every run of characters before a "." back to a blank or line break becomes the prefix.
std::string Requalify(const std::string& prefix, const std::string& expression);
// Without the kind's first three letters (for aggregating kinds), and with the flag
// without parentheses.
std::string StripAggregate(const std::string& expression, const std::string& kind,
                           bool drop_parentheses = false);
// The column an expression reads: sum(t.v) gives v.
std::string ColumnPart(const std::string& expression);
// The first 19 characters.
std::string ShortName(const std::string& name);
// The names of the variables of an expression, added to the list (sorted, each once).
void CollectVariables(const std::string& expression, std::vector<std::string>& list);
// The checksum of a definition that marks it as applied: CRC-32 without the final
// inversion, in decimal.
std::string DefinitionChecksum(const std::string& body);
// The qelsys_upd name that marks the view's definition applied: the checksum and the
// view's name, so that a run that changes the view can forget its other definitions.
std::string AppliedMarkOf(const std::string& view, const std::string& body);

// The items joined by the separator.
std::string JoinText(const std::vector<std::string>& items, const std::string& separator);

}  // namespace qel
