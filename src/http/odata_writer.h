// The bodies of the gateway's OData replies, written from the recordset a method
// returned: the JSON "light" document (a collection or one entity), a plain XML document,
// an Atom feed, the error documents and the list of a universe's entity sets.
//
// Documents are UTF-8 and written row by row: into a text while they stay within 64 KB,
// then into a stream that keeps 64 KB in memory and spills to a temporary file, deflated
// on the way when the request allows it, so no large reply is held whole in memory. Texts are Windows-1252 inside and converted where they are
// written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_stream.h"
#include "http/odata_params.h"

namespace qel {

class TqelHTTPSession;
class TqelRecordset;
class TQELCustomSymbolDefs;

// The service-metadata writer describes field definitions as JSON for the "full" metadata
// mode and for nested results that bring their own structure. It registers itself; until
// it does, descriptions are empty arrays.
class TODataDescriptionWriter {
 public:
  virtual ~TODataDescriptionWriter() = default;
  // The array of field descriptions, UTF-8 when asked.
  virtual std::string FieldsJSON(const TQELCustomSymbolDefs& definitions,
                                 const TODataParams& params, TqelHTTPSession* session,
                                 bool utf8) = 0;
  // The array of the definitions' groups.
  virtual std::string GroupsJSON(const TQELCustomSymbolDefs& definitions,
                                 const TODataParams& params) = 0;
};
// Null removes it.
void SetODataDescriptionWriter(TODataDescriptionWriter* writer);

// A "$callback" wraps a JSON document only when it is a plain name: identifiers of
// letters, digits, "_" and "$" joined by dots ("cb", "app.handlers.done"); other texts are
// ignored and the document goes out unwrapped.
bool IsPlainCallbackName(std::string_view name);

// A written document: its text while it stayed within what is kept in memory and was not
// deflated, otherwise a stream at position 0 with the whole of it (and the text empty).
struct TODataDocument {
  std::string text;
  std::unique_ptr<TStream> stream;
};

// The documents of the writers below, as the reply takes them: a small document is
// written straight into its text, never through a stream.
TODataDocument WriteJSONDocument(TqelRecordset& recordset, const TODataParams& params,
                                 TqelHTTPSession* session, bool collection);
TODataDocument WriteXMLDocument(TqelRecordset& recordset, const TODataParams& params);
// A feed of the rows, or with entry the one entry of the current row.
TODataDocument WriteAtomDocument(TqelRecordset& recordset, const TODataParams& params, bool entry = false);

// Every writer answers a stream at position 0 that the caller owns. A recordset that
// carries an error message gives the JSON error document (code 400).
std::unique_ptr<TStream> WriteJSONResult(TqelRecordset& recordset, const TODataParams& params,
                                         TqelHTTPSession* session, bool collection);
// From the current row on, every row.
std::unique_ptr<TStream> WriteXMLResult(TqelRecordset& recordset, const TODataParams& params);
// From the current row on, at most `Top` rows (0: every row).
std::unique_ptr<TStream> WriteAtomFeed(TqelRecordset& recordset, const TODataParams& params);

// The language a message is written in, as error documents tag it: "pt-BR" for the
// system's own Portuguese texts, "en-US" otherwise.
std::string ODataMessageLanguage(std::string_view message);

// The error documents as UTF-8 text (the message is Windows-1252), tagged with the
// message's language.
std::string ODataErrorJSON(std::string_view message, int32_t code);
std::string ODataErrorXML(std::string_view message, int32_t code);

// {"d":{"EntitySets":[...]}} with the object names, wrapped in the callback when given.
std::string WriteEntitySetsJSON(const std::vector<std::string>& names, const TODataParams& params);

}  // namespace qel
