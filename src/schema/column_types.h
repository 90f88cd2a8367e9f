// Column type declarations and default-value texts of dictionary fields, per dialect: the
// texts both the comparison (what a column should be) and the statements (how to declare
// it) use, so that a column made from them compares equal on the next run.
#pragma once

#include <cstdint>
#include <string>

#include "schema/dictionary.h"

namespace qel {

// The dialect's declaration of a field type (size already at its minimum). keep_varchar
// keeps long strings as VARCHAR where they would become text blobs (copy tables). Raises
// "Data type not supported" and "Driver not supported".
std::string ColumnTypeText(const std::string& dialect, int32_t data_type, int32_t size,
                           bool keep_varchar);

// The DEFAULT clause's value of a dictionary field of that data type ("" for none;
// "#blank_key" passes through for the caller to skip).
std::string ColumnDefaultText(const std::string& dialect, const TdicFieldDef& field,
                              int32_t data_type);

// A string literal of the text: a text that is one literal already is taken as written
// (so that '' writes the empty string), any other is put in single quotes with its own
// quotes doubled.
std::string QuotedDefault(const std::string& text);

// Dictionary-default helpers.
bool IsSequenceDefault(const std::string& text);
bool IsBlankKeyDefault(const std::string& text);
// Lower case over the system's character set.
std::string LowerText(const std::string& text);
bool IsFirebird(const std::string& dialect);

}  // namespace qel
