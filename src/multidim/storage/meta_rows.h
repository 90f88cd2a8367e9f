// The recordsets that carry universe documents between the broker's "qelsystem.mdmeta.*"
// methods and the broker storage: documents (objname, data), headers (objname,
// elementname, data) and lists of names. Both sides build them here, so that what one
// writes the other reads. A list of names travels as a text holding a one-field recordset
// with its definitions, one row per name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "multidim/storage/meta_storage.h"
#include "recordset/recordset.h"

namespace qel {

// Empty recordsets of the three shapes.
std::unique_ptr<TqelRecordset> NewMetaDocumentRows();
std::unique_ptr<TqelRecordset> NewMetaHeaderRows();
std::unique_ptr<TqelRecordset> NewMetaNameRows();

// One row of the document shape.
void AppendMetaDocument(TqelRecordset& rows, const std::string& name, std::string_view bytes);

// The list as a text and back (an empty text is an empty list).
std::string StringArrayForm(const TStringArray& names);
TStringArray StringArrayOf(std::string_view form);

// A text or binary field of the current row as bytes (empty when null).
std::string FieldBytes(TqelRecordset& rows, int32_t index);
std::string FieldBytes(TqelRecordset& rows, std::string_view name);

}  // namespace qel
