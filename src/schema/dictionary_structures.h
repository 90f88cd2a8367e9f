// The field lists of a dictionary's five recordsets and of the nested recordsets of its
// tables. A ".dbd" carries its own definitions in every recordset and nested value, so
// these lists only shape what the system makes from nothing (an empty dictionary, a
// table written back, the text form of the dictionary tool) and read a nested value that
// is empty or null; what a file brings is read as the file defines it.
#pragma once

#include <memory>
#include <string_view>

#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"

namespace qel {

inline constexpr const char* kDicObjects = "dbdic.objects.objects";
inline constexpr const char* kDicViews = "dbdic.objects.views";
inline constexpr const char* kDicStoredProcs = "dbdic.objects.storedprocs";
inline constexpr const char* kDicRelations = "dbdic.objects.relations";
inline constexpr const char* kDicChecks = "dbdic.objects.checks";

// Nested recordsets of a table row (objects) and of a view row (storedprocs: CHECKS).
inline constexpr const char* kDicFields = "FIELDS";
inline constexpr const char* kDicIndexes = "INDEXES";
inline constexpr const char* kDicTriggers = "TRIGGERS";
inline constexpr const char* kDicChecksField = "CHECKS";
inline constexpr const char* kDicDependencies = "DEPENDENCIES";

// The definitions of one of the five structures (by its name); raises for another name.
std::unique_ptr<TQELSymbolDefs> DictionaryDefs(std::string_view structure);
// The definitions of a nested recordset by its field name (FIELDS, INDEXES, TRIGGERS,
// CHECKS, DEPENDENCIES); an empty set for another name.
std::unique_ptr<TQELSymbolDefs> NestedDictionaryDefs(std::string_view field);

// An empty recordset of that structure.
std::unique_ptr<TqelRecordset> NewDictionaryRecordset(std::string_view structure);

// The nested recordset of an R field in the current row, with the definitions its value
// brings (or the field's nested definitions when it is null or brings none).
std::unique_ptr<TqelRecordset> OpenNestedRecordset(TqelRecordset& recordset, int32_t field);
// An empty nested recordset of that field name.
std::unique_ptr<TqelRecordset> NewNestedRecordset(std::string_view field);

// Values of the current row by field name: text (a blob's bytes as they are), integer and
// Boolean; a missing field or a null reads as "", 0 and false.
std::string DicText(TqelRecordset& recordset, std::string_view field);
int32_t DicInteger(TqelRecordset& recordset, std::string_view field);
bool DicBoolean(TqelRecordset& recordset, std::string_view field);
// Sets a field of the current row by name when the recordset has it.
void DicSet(TqelRecordset& recordset, std::string_view field, const Variant& value);

}  // namespace qel
