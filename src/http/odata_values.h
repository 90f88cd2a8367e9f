// How one field value is written in the OData documents: JSON values, XML element texts,
// the escaping of JSON strings, the case of field keys and the Edm type names.
//
// Dates are local wall-clock values inside the system; the offset to UTC that the JSON
// "\/Date(ms+offset)\/" form and the UTC forms carry is the one in force at that value's
// own moment (the daylight-saving state of its day), not the one of the server's start.
// Times of day without a date take today's offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/variant.h"
#include "http/odata_params.h"
#include "recordset/date_time.h"

namespace qel {

class TQELSymbolDef;

// JSON string escaping of ANSI text: TAB "\t", LF "\n", CR "\r", '"' and '\' with a
// backslash, "'" as "\u0027", "/" as "\/", other control characters as "\u00XX".
std::string EscapeODataText(std::string_view text);

// The field key in the request's identifier case (lower, upper or as it is).
std::string ApplyIdentifierCase(std::string_view name, const TODataParams& params);

// Whether the name can be an identifier of a service document: a letter or "_" first,
// then letters, digits and "_" (letters of Windows-1252 count).
bool IsODataIdentifier(std::string_view name);

// The name a field is written under in every document (JSON, XML, Atom) and declared
// under in the service document: its alias in the request's identifier case, every
// character an identifier cannot hold as "_" (and "_" before a leading digit).
std::string ODataPropertyName(std::string_view alias, const TODataParams& params);

// "Edm.Decimal", "Edm.Int32", "Edm.String", "Edm.Boolean", "Edm.DateTime", "Edm.Binary",
// "Edm.Time" by type letter (and decimals); currency is "Edm.Decimal"; "" for records.
std::string EdmTypeName(const TQELSymbolDef& definition);

// Minutes to add to a local time to get UTC at that moment (-60 for UTC+1).
int32_t LocalTimeBias(TDateTime local);

// The JSON text of a value (ANSI; the caller converts to UTF-8). Texts and dates are
// quoted unless raw; numbers, Booleans and null never.
std::string JSONValueText(const TQELSymbolDef& definition, const Variant& value,
                          const TODataParams& params, bool raw);

// The XML text of a value (UTF-8, ready to stand in an element). Texts are CDATA sections
// unless plain.
std::string XMLValueText(const TODataParams& params, const TQELSymbolDef& definition,
                         const Variant& value, bool plain);

// "&", "<", ">", '"' and "'" as entities, for XML text and attribute values (UTF-8 in,
// UTF-8 out); characters XML cannot hold become U+FFFD.
std::string EscapeXMLText(std::string_view utf8);

// yyyy-mm-ddThh:nn:ss.zzzZ.
std::string IsoDateText(TDateTime value);

// A date a client sent in a JSON body or a query (a Variant date, or Null for an empty
// text and for a text of no known form):
// - "\/Date(ms)\/" and "/Date(ms+offset)/": milliseconds since 1970-01-01 UTC, as the JSON
//   writer makes them, turned into the local time of that moment (the offset is only
//   informative);
// - texts with "-": year-month-day, then after "T" or " " hours, minutes, seconds and
//   the fraction of the second ("2020-03-04T05:06:07.089Z", ".5" being 500 ms); parts
//   that are no number count as 0; with
//   neither year nor month, "-3" is three days before today. Raises EConvertError for a
//   date that does not exist. With `utc` the text is UTC and becomes local time.
Variant ParseODataDate(std::string_view text, bool utc);

}  // namespace qel
