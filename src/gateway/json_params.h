// A method's parameter rows from what a REST client sent: the members of a JSON body (an
// object is one row, a list one row per item) and the values of the query string.
//
// Per field type: dates ("D", "H", "T") are read by ParseODataDate, Booleans by
// JsonToBoolean, pictures ("I") by LoadImageValue; a nested record ("R") is filled from a
// list or an object like a parameter recordset of its own record type; a free-form
// nested value (record type "qelsystem.internaltypes.void", or a list or object sent to
// a text of no fixed size) gets field definitions made from the JSON itself, or from a
// "$<name>.metadata" list beside it; a "qelsystem" record type whose name holds "ARRAY"
// takes a JSON list of plain values, one row per value in its field "item". A new row
// starts with its fields' defaults (wire/field_defaults.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/variant.h"
#include "http/odata_params.h"
#include "wire/field_defaults.h"

namespace qel {

class TJSONbase;
class TQELSymbolDef;
class TQELSymbolDefs;
class TqelRecordset;

// What filling a parameter recordset needs of its request.
struct TJsonFillContext {
  const TODataParams& options;
  // The method's name, for the messages.
  std::string method;
  // Where defaults that call a method are run ("host:port").
  std::string address;
  // Runs a method a default names; without one such defaults read an empty result.
  TDefaultCallProvider provider;
};

// Fills the recordset from a JSON value. An object fills the current row, or a new one
// when the current row number is below row_index or the recordset stands after its last
// row (a new row first takes its defaults, and is written at the end; a changed existing
// row is rewritten). A list fills one row per item (a recordset of several rows is
// emptied first). A plain value becomes a row's "item" in an array record type. A member
// that names no field raises "Attribute "<name>" not found in <method>" unless lenient,
// or the name begins with "$" or holds ".", or the metadata mode is "none"; an error in a
// member's value gets "Error in parameter <name>:" before its text.
void FillParamsFromJson(TqelRecordset& recordset, const TJSONbase& element, bool lenient,
                        const TJsonFillContext& context, bool entity_mode, int32_t row_index);

// Field definitions of a free-form value: one per item of the metadata list (members
// "name", "format", "size", "decimals", "record"), or, without a list, one per member of
// the element (of its first item when it is a list) typed by its JSON kind.
std::unique_ptr<TQELSymbolDefs> BuildFieldDefs(const TJSONbase& element, const TJSONbase* metadata);

// The member "$<NAME>.METADATA" of the object (upper case, lower case, then any case),
// or null.
const TJSONbase* FindFieldMetadata(const TJSONbase& object, std::string_view name);

// A query-string or entity-key value for its field: "null" is Null, Booleans from
// "T"/"true"/an integer, dates through ParseODataDate; a text for a nested record raises
// (rows go in a body); other values as they are.
Variant ConvertKeyValue(const Variant& value, const TQELSymbolDef& definition,
                        const TODataParams& options);

// A JSON Boolean: a string is true when it is "T" or "true", a number when it is not 0;
// any other element keeps its value.
Variant JsonToBoolean(const TJSONbase& element);

// A record type of the system's own plain-value lists ("qelsystem.internaltypes.*array").
bool IsArrayStructure(std::string_view name);

}  // namespace qel
