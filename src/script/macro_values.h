// How values of a script's names enter a statement's text: as bind parameters, as typed
// SQL literals and as the caller's user texts. A value never changes what the statement
// does: text literals and user texts double the quote that delimits them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/variant.h"

namespace qel {

// Field kinds of resolved values (the data layer's numbering).
inline constexpr int32_t kKindString = 1;
inline constexpr int32_t kKindInteger = 3;
inline constexpr int32_t kKindBoolean = 5;
inline constexpr int32_t kKindFloat = 6;
inline constexpr int32_t kKindCurrency = 7;
inline constexpr int32_t kKindDate = 9;
inline constexpr int32_t kKindDateTime = 11;
inline constexpr int32_t kKindBlob = 15;
inline constexpr int32_t kKindMemo = 16;

// text between single quotes, each single quote inside doubled.
std::string QuotedSqlText(std::string_view text);

// The value as a typed SQL literal: null (or unassigned) as "cast(null as varchar(1))" for
// a text field kind, else "cast(null as integer)"; numbers with "." decimals; dates as
// 'mm/dd/yyyy hh:nn:ss'; texts quoted; Booleans 'T' or 'F'. Raises EqelScriptError
// "Type of variable <name> not supported in #REPLACE" for a value without a text form.
std::string TypedSqlLiteral(const Variant& value, int32_t field_kind, std::string_view name);

// The SQL type a bind parameter of the field kind is cast to (#REPLACET).
std::string BindParameterType(int32_t field_kind, std::string_view dialect);

// "COALESCE(CAST(:name AS <type>),NULL)".
std::string CastBindParameter(std::string_view name_with_colon, int32_t field_kind,
                              std::string_view dialect);

}  // namespace qel
