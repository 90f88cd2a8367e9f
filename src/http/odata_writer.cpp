#include "http/odata_writer.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <set>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "http/deflate_stream.h"
#include "http/odata_values.h"
#include "recordset/blob_stream.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "stream/buffered_temp_stream.h"

namespace qel {

namespace {

constexpr std::string_view kDataNamespace = "http://schemas.microsoft.com/ado/2007/08/dataservices";
constexpr std::string_view kMetadataNamespace =
    "http://schemas.microsoft.com/ado/2007/08/dataservices/metadata";
constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n";
constexpr int32_t kOutputBufferSize = 65536;
constexpr int kDeflateLevel = 1;

std::atomic<TODataDescriptionWriter*> g_description_writer{nullptr};

// The output of one document. A plain document is written into a text while it stays
// within kOutputBufferSize (a one-row reply never sees a stream); past that, and from the
// start when deflated, it goes to a spilling buffer, with the compressor in front.
class TDocument {
 public:
  explicit TDocument(bool deflate) {
    if (deflate) {
      buffer_ = std::make_unique<TqelBufferedTempStream>(kOutputBufferSize);
      deflate_ = std::make_unique<TDeflateStream>(*buffer_, kDeflateLevel);
    }
  }

  void Write(std::string_view text) {
    if (!buffer_) {
      if (text_.size() + text.size() <= static_cast<size_t>(kOutputBufferSize)) {
        text_.append(text);
        return;
      }
      buffer_ = std::make_unique<TqelBufferedTempStream>(kOutputBufferSize);
      buffer_->WriteBuffer(text_.data(), static_cast<int64_t>(text_.size()));
      text_ = std::string();
    }
    TStream& target = deflate_ ? static_cast<TStream&>(*deflate_) : *buffer_;
    target.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }

  // Windows-1252 text, written as UTF-8; plain ASCII goes as it is.
  void WriteAnsi(std::string_view text) {
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return Write(EncodeUTF8FromAnsi(text));
    }
    Write(text);
  }

  TODataDocument Finish() {
    TODataDocument document;
    if (!buffer_) {
      document.text = std::move(text_);
      return document;
    }
    if (deflate_) {
      deflate_->Finish();
      deflate_.reset();
    }
    buffer_->SetPosition(0);
    document.stream = std::move(buffer_);
    return document;
  }

 private:
  std::string text_;
  std::unique_ptr<TqelBufferedTempStream> buffer_;
  std::unique_ptr<TDeflateStream> deflate_;
};

// The document as a stream at position 0.
std::unique_ptr<TStream> AsStream(TODataDocument document) {
  if (document.stream) return std::move(document.stream);
  auto stream = std::make_unique<TqelBufferedTempStream>(kOutputBufferSize);
  stream->WriteBuffer(document.text.data(), static_cast<int64_t>(document.text.size()));
  stream->SetPosition(0);
  return stream;
}

std::string Replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// A name as an XML element name: letters, digits, "_", "-" and "." kept, others "_".
std::string XmlName(std::string_view name) {
  std::string safe;
  for (char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
    safe += keep ? c : '_';
  }
  if (safe.empty() || !((safe[0] >= 'A' && safe[0] <= 'Z') || (safe[0] >= 'a' && safe[0] <= 'z') ||
                        safe[0] == '_'))
    safe.insert(0, "_");
  return safe;
}

std::string XmlAttribute(std::string_view ansi) { return EscapeXMLText(EncodeUTF8FromAnsi(ansi)); }

std::string LibraryOf(TqelRecordset& recordset) {
  const TQELSymbolDefs* defs = recordset.GetFieldDefs();
  return defs ? defs->GetLibraryName() : std::string();
}

std::string NameOf(TqelRecordset& recordset) {
  if (!recordset.GetName().empty()) return recordset.GetName();
  const TQELSymbolDefs* defs = recordset.GetFieldDefs();
  return defs ? defs->GetFullName() : std::string();
}

// The value of a field of the current row; long texts and binary values not read with
// the row are read from their blob stream.
Variant FieldValue(TqelRecordset& recordset, int32_t index) {
  if (recordset.IsFieldNull(index)) return Variant::Null();
  Variant value = recordset.GetFieldValue(index);
  const TQELSymbolDef& def = recordset.GetFieldDef(index);
  if (!value.IsEmpty() || (def.Format() != 'A' && def.Format() != 'I')) return value;
  auto blob = CreateBlobStream(recordset, def.Name(), TqelBlobStream::kReadMode);
  if (!blob) return Variant::Null();
  std::string bytes(static_cast<size_t>(blob->Size()), '\0');
  blob->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return Variant(std::move(bytes));
}

const TODataParams::TNestedNames* DeclaredNestedNames(const TQELSymbolDef& def, const TODataParams& params) {
  if (params.NestedNames.empty()) return nullptr;
  const auto found = params.NestedNames.find(AnsiUpperCase(def.Name()));
  return found == params.NestedNames.end() ? nullptr : &found->second;
}

// The rows nested in a field, their fields named as the answer's document declares them
// where it does (only the names written change: the columns are read by their own).
std::unique_ptr<TqelRecordset> NestedOf(TqelRecordset& recordset, int32_t index, const TODataParams& params) {
  if (recordset.IsFieldNull(index)) return nullptr;
  const TQELSymbolDef& def = recordset.GetFieldDef(index);
  std::unique_ptr<TqelRecordset> nested = GetNestedRecordset(recordset, def.Name());
  const TODataParams::TNestedNames* declared = DeclaredNestedNames(def, params);
  TQELSymbolDefs* defs = nested ? nested->GetFieldDefs() : nullptr;
  if (declared == nullptr || defs == nullptr) return nested;
  for (int32_t i = 0; i < defs->GetCount(); ++i) {
    TQELSymbolDef& field = defs->GetItem(i);
    const auto name = declared->Fields.find(AnsiUpperCase(field.Name()));
    if (name != declared->Fields.end()) field.SetAlias(name->second);
  }
  return nested;
}

bool IsSelected(const TQELSymbolDef& def, const TODataParams& params, bool full_metadata_counts) {
  return (def.Flags() & kSymbolVisible) != 0 || (params.Select.empty() && params.VisibleOnly == 0) ||
         (full_metadata_counts && params.MetadataMode == 1);
}

bool IsArrayResult(TqelRecordset& recordset) {
  return AnsiUpperCase(NameOf(recordset)).find("ARRAY") != std::string::npos &&
         AnsiSameText(LibraryOf(recordset), "qelsystem");
}

bool BringsOwnStructure(const TQELSymbolDef& def, const TqelRecordset& nested) {
  const TQELSymbolDefs* defs = nested.GetFieldDefs();
  return (defs && defs->OwnDefinitions()) ||
         AnsiSameText(def.RecordTypeName(), "qelsystem.internaltypes.void") ||
         AnsiSameText(def.RecordTypeName(), "qelsystem.direct.PassThrough");
}

std::string FieldsJSON(const TQELCustomSymbolDefs* defs, const TODataParams& params,
                       TqelHTTPSession* session, bool utf8) {
  TODataDescriptionWriter* writer = g_description_writer.load();
  return writer && defs ? writer->FieldsJSON(*defs, params, session, utf8) : "[]";
}

std::string GroupsJSON(const TQELCustomSymbolDefs* defs, const TODataParams& params) {
  TODataDescriptionWriter* writer = g_description_writer.load();
  return writer && defs ? writer->GroupsJSON(*defs, params) : "[]";
}

// JSON rows from the first (at level 0 after "$skip" rows), each an object in a collection (members only for one entity,
// bare values for an array result). At level 0 each row goes to the document as soon as
// it is complete; nested rows are appended to `text`.
void WriteJSONRows(TqelRecordset& recordset, const TODataParams& params, TqelHTTPSession* session,
                   int32_t level, bool collection, TDocument* document, std::string& text) {
  const bool array = IsArrayResult(recordset);
  const std::string indent(static_cast<size_t>(level), ' ');
  int32_t written = 0;
  recordset.First();
  // The rows "$skip" leaves out are left out here too, not only by the XML and Atom forms.
  for (int32_t skipped = 0; level == 0 && skipped < params.Skip && !recordset.GetEof(); ++skipped)
    recordset.Next();
  while (!recordset.GetEof()) {
    if (level == 0 && params.Top != 0 && written >= params.Top) break;
    if (written > 0) text += ',';
    std::string row;
    if (collection && !array) {
      row += indent;
      row += '{';
    }
    bool first = true;
    for (int32_t i = 0; i < recordset.GetFieldCount(); ++i) {
      const TQELSymbolDef& def = recordset.GetFieldDef(i);
      // $select picks the fields of the rows; the rows nested in a picked field come whole,
      // as the XML and Atom documents write them.
      if (level == 0 && !IsSelected(def, params, true)) continue;
      if (!first) {
        row += ',';
        row += indent;
      }
      first = false;
      const std::string key = ODataPropertyName(def.GetAlias(), params);
      if (def.Format() == 'R') {
        row += '"';
        row += EscapeODataText(key);
        row += "\":[";
        const auto nested = NestedOf(recordset, i, params);
        if (nested) WriteJSONRows(*nested, params, session, level + 1, true, nullptr, row);
        row += indent + "]";
        if (nested && BringsOwnStructure(def, *nested) && DeclaredNestedNames(def, params) == nullptr) {
          row += ", \"$" + EscapeODataText(key) + ".metadata\":" +
                 FieldsJSON(nested->GetFieldDefs(), params, session, false);
          row += ", \"$" + EscapeODataText(key) + ".metadata.groups\":" +
                 GroupsJSON(nested->GetFieldDefs(), params);
        }
        continue;
      }
      if (!array) {
        row += '"';
        row += EscapeODataText(key);
        row += "\":";
      }
      row += JSONValueText(def, FieldValue(recordset, i), params, false);
    }
    if (collection && !array) row += '}';
    // One entity continues the object that holds the metadata member.
    if (!collection && !row.empty() && params.MetadataMode != 2) row.insert(0, ",");
    text += row;
    ++written;
    if (document) {
      document->WriteAnsi(text);
      text.clear();
    }
    if (!collection) break;
    recordset.Next();
  }
}

// The field elements of the current row. Record collections are named as the library's
// document declares them: the library and the upper-cased record type.
std::string FieldElements(TqelRecordset& recordset, const TODataParams& params,
                          bool every_field, const std::string& library) {
  std::string text;
  for (int32_t i = 0; i < recordset.GetFieldCount(); ++i) {
    const TQELSymbolDef& def = recordset.GetFieldDef(i);
    if (!every_field && !IsSelected(def, params, false)) continue;
    const std::string element = "d:" + ODataPropertyName(def.GetAlias(), params);
    if (def.Format() == 'R') {
      const TODataParams::TNestedNames* declared = DeclaredNestedNames(def, params);
      const std::string type = declared != nullptr && !declared->Type.empty()
                                   ? declared->Type
                                   : library + "." + Replaced(AnsiUpperCase(def.RecordTypeName()), '.', '_');
      text += "<" + element + " m:type=\"Collection(" + XmlAttribute(type) + ")\">";
      if (const auto nested = NestedOf(recordset, i, params)) {
        for (nested->First(); !nested->GetEof(); nested->Next()) {
          text += "<d:element m:type=\"" + XmlAttribute(type) + "\">";
          text += FieldElements(*nested, params, true, library);
          text += "</d:element>";
        }
      }
      text += "</" + element + ">";
      continue;
    }
    const Variant value = FieldValue(recordset, i);
    const std::string type = EdmTypeName(def);
    if (VarIsEmptyOrNull(value)) {
      text += "<" + element + " m:type=\"" + type + "\" m:null=\"true\"/>";
      continue;
    }
    text += "<" + element + " m:type=\"" + type + "\">" + XMLValueText(params, def, value, false) +
            "</" + element + ">";
  }
  return text;
}

// Only a plain name may stand before the document: anything else would let the request
// put script of its own into the reply.
bool HasCallback(const TODataParams& params) { return IsPlainCallbackName(params.Callback); }

std::string WrapCallback(const std::string& text, const TODataParams& params) {
  if (!HasCallback(params)) return text;
  return params.Callback + "(" + text + ")";
}

// Text as it may stand in an IRI: what an IRI cannot hold percent-encoded (the text is
// Windows-1252; letters beyond ASCII go as their UTF-8 bytes, encoded).
std::string IriText(std::string_view ansi) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : EncodeUTF8FromAnsi(ansi)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
    if (keep) {
      text += c;
    } else {
      text += '%';
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
  }
  return text;
}

// A key value as a URL's key literal: a text quoted ('' for a quote), a date or a moment
// as datetime'2026-01-05T00:00:00', a time as time'10:30:00', a number as written.
std::string KeyLiteral(const TQELSymbolDef& def, const Variant& value, const TODataParams& params) {
  const char letter = def.Format();
  if (letter == 'D' || letter == 'H' || letter == 'T') {
    TODataParams local = params;
    local.IsoTzDates = 0;
    const std::string text = XMLValueText(local, def, value, true);
    return letter == 'T' ? "time'" + text + "'" : "datetime'" + text.substr(0, 19) + "'";
  }
  std::string literal = JSONValueText(def, value, params, true);
  if (letter == 'A') {
    literal = VarToText(value);
    for (size_t at = 0; (at = literal.find('\'', at)) != std::string::npos; at += 2) literal.insert(at, "'");
    literal = "'" + literal + "'";
  }
  return literal;
}

// The row's key as the path of a URL names it: "(2)", "('Porto')", or "(id=2,city='Porto')"
// for more than one key field; a method's row without a key goes by its number ("#3").
// A universe's row goes by the one key its set declares, or has none (""): then the entry
// has no id.
std::string EntryKey(TqelRecordset& recordset, const TODataParams& params) {
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (int32_t i = 0; i < recordset.GetFieldCount(); ++i) {
    const TQELSymbolDef& def = recordset.GetFieldDef(i);
    if (params.IdByKeyField != 0) {
      if (params.KeyField.empty() || !AnsiSameText(def.GetAlias(), params.KeyField) || !IsSelected(def, params, false))
        continue;
    } else if ((def.Flags() & kSymbolAutoIncrement) == 0 && def.Format() != '+') {
      continue;
    }
    const Variant value = FieldValue(recordset, i);
    if (VarIsEmptyOrNull(value)) continue;
    names.push_back(ODataPropertyName(def.GetAlias(), params));
    values.push_back(KeyLiteral(def, value, params));
    if (params.IdByKeyField != 0) break;
  }
  if (values.empty()) return params.IdByKeyField != 0 ? std::string() : "#" + std::to_string(recordset.GetRecNo());
  if (values.size() == 1) return "(" + values[0] + ")";
  std::string key;
  for (size_t i = 0; i < values.size(); ++i) key += (i == 0 ? "" : ",") + names[i] + "=" + values[i];
  return "(" + key + ")";
}

// The entry's id under the service root: the rows' path and the row's key, as IRI text;
// "" for a row that names no entity.
std::string EntryIdPath(TqelRecordset& recordset, const TODataParams& params, bool entry) {
  // One entity of a method read by its key: the path names it already.
  if (entry && params.IdByKeyField == 0 && !params.EntityPath.empty() && params.EntityPath.back() == ')')
    return IriText(params.EntityPath);
  if (params.IdByKeyField != 0 && params.KeySet.empty()) return {};
  const std::string key = EntryKey(recordset, params);
  if (key.empty()) return {};
  if (params.IdByKeyField != 0) return IriText(params.KeySet) + IriText(key);
  return IriText(params.EntityPath) + (key.front() == '#' ? key : IriText(key));
}

std::string UtcNowText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

bool IsPlainCallbackName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  bool start = true;
  for (char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.' && !start) {
      start = true;
      continue;
    }
    if (!letter && !(digit && !start)) return false;
    start = false;
  }
  return !start;
}

void SetODataDescriptionWriter(TODataDescriptionWriter* writer) { g_description_writer = writer; }

TODataDocument WriteJSONDocument(TqelRecordset& recordset, const TODataParams& params,
                                 TqelHTTPSession* session, bool collection) {
  TDocument document(params.Deflate != 0);
  if (recordset.GetError()) {
    document.Write(WrapCallback(ODataErrorJSON(recordset.GetErrorMessage(), 400), params));
    return document.Finish();
  }
  std::string head;
  if (HasCallback(params)) head = params.Callback + "(";
  head += "{";
  const TQELSymbolDefs* defs = recordset.GetFieldDefs();
  if (params.MetadataMode == 1) {
    head += "\"odata.metadata\":" + FieldsJSON(defs, params, session, true);
  } else if (params.MetadataMode == 0 && !params.ContextUrl.empty()) {
    head += "\"odata.metadata\":\"";
    head += EncodeUTF8FromAnsi(EscapeODataText(params.ContextUrl));
    head += '"';
  } else if (params.MetadataMode == 0) {
    const std::string library = defs ? defs->GetLibraryName() : std::string();
    const std::string full_name = defs ? defs->GetFullName() : std::string();
    std::string url = params.BaseUrl;
    url += '/';
    url += library;
    url += "/$metadata#";
    url += library;
    url += '.';
    url += Replaced(AnsiUpperCase(full_name), '.', '_');
    head += "\"odata.metadata\":\"";
    head += EncodeUTF8FromAnsi(EscapeODataText(url));
    head += '"';
  }
  if (collection) {
    if (params.MetadataMode != 2) {
      const int64_t count = params.CountTotal != 0 ? recordset.GetRecordCount()
                                                   : std::min<int64_t>(params.Top, recordset.GetRecordCount());
      head += ",\"odata.count\":";
      head += std::to_string(count);
      head += ',';
    }
    head += "\"value\":[";
  }
  document.Write(head);
  if (recordset.GetRecordCount() > 0) {
    std::string text;
    WriteJSONRows(recordset, params, session, 0, collection, &document, text);
  }
  document.Write(collection ? "]}" : "} ");
  if (HasCallback(params)) document.Write(")");
  return document.Finish();
}

TODataDocument WriteXMLDocument(TqelRecordset& recordset, const TODataParams& params) {
  TDocument document(params.Deflate != 0);
  const std::string name = NameOf(recordset);
  const std::string root = "d:" + XmlName(name.substr(name.rfind('.') + 1));
  const std::string library = LibraryOf(recordset);
  // The rows' type as the service document declares it: the set's or the import's.
  const std::string type = !params.RowType.empty() ? params.RowType
                                                   : library + "." + Replaced(AnsiUpperCase(name), '.', '_');
  const std::string typed = params.UndeclaredRows != 0 ? std::string() : " m:type=\"" + XmlAttribute(type) + "\"";
  document.Write(kXmlDeclaration);
  document.Write("<" + root + " xmlns:d=\"" + std::string(kDataNamespace) + "\" xmlns:m=\"" +
                 std::string(kMetadataNamespace) + "\"> \r\n");
  if (recordset.GetRecNo() < 0) recordset.First();
  int32_t written = 0;
  for (; !recordset.GetEof(); recordset.Next()) {
    if (params.Top != 0 && written >= params.Top) break;
    ++written;
    // Fields the rows carry for the query's own use (a join's key) stay out, as in JSON.
    document.Write("<d:element" + typed + ">" +
                   FieldElements(recordset, params, params.VisibleOnly == 0, library) + "</d:element>");
  }
  document.Write("</" + root + ">");
  return document.Finish();
}

TODataDocument WriteAtomDocument(TqelRecordset& recordset, const TODataParams& params, bool entry) {
  TDocument document(params.Deflate != 0);
  document.Write(kXmlDeclaration);
  const std::string namespaces = " xmlns:d=\"" + std::string(kDataNamespace) + "\" \r\nxmlns:m=\"" +
                                 std::string(kMetadataNamespace) + "\" xmlns=\"" + std::string(kAtomNamespace) + "\"";
  const std::string base = XmlAttribute(params.ServiceRoot);
  const std::string updated = UtcNowText();
  if (!entry) {
    document.Write("<feed xml:base=\"" + base + "\"" + namespaces + ">\r\n<id>" + base +
                   XmlAttribute(IriText(params.EntityPath)) + "</id><title type=\"text\">" +
                   XmlAttribute(params.EntityPath) + "</title><updated>" + updated + "</updated>");
    // The number of all the rows, whatever "$skip" and "$top" leave out.
    if (params.CountTotal != 0) document.Write("<m:count>" + std::to_string(recordset.GetRecordCount()) + "</m:count>");
  }
  const std::string library = LibraryOf(recordset);
  int32_t written = 0;
  if (recordset.GetRecNo() < 0) recordset.First();
  for (; !recordset.GetEof(); recordset.Next()) {
    if ((params.Top != 0 && written >= params.Top) || (entry && written > 0)) break;
    ++written;
    const std::string id = EntryIdPath(recordset, params, entry);
    document.Write(std::string(entry ? "<entry xml:base=\"" + base + "\"" + namespaces + ">" : "<entry>") +
                   "<title type=\"text\"></title>" + (id.empty() ? "" : "<id>" + base + XmlAttribute(id) + "</id>") +
                   "<author><name></name></author><updated>" + updated +
                   "</updated><content type=\"application/xml\"><m:properties>" +
                   FieldElements(recordset, params, false, library) + "</m:properties></content></entry>");
  }
  if (!entry) document.Write("</feed>");
  return document.Finish();
}

std::unique_ptr<TStream> WriteJSONResult(TqelRecordset& recordset, const TODataParams& params,
                                         TqelHTTPSession* session, bool collection) {
  return AsStream(WriteJSONDocument(recordset, params, session, collection));
}

std::unique_ptr<TStream> WriteXMLResult(TqelRecordset& recordset, const TODataParams& params) {
  return AsStream(WriteXMLDocument(recordset, params));
}

std::unique_ptr<TStream> WriteAtomFeed(TqelRecordset& recordset, const TODataParams& params) {
  return AsStream(WriteAtomDocument(recordset, params));
}

std::string ODataMessageLanguage(std::string_view message) {
  // The words of each language that carry a sentence, lower case; letters with accents
  // belong to words. A message quoting a client's text ("São João", "CIDADÃO") is in the
  // language of its own words, whatever letters the quoted text holds.
  static const std::set<std::string> kPortuguese = [] {
    std::set<std::string> words;
    for (const char* word : {"nao", "não", "de", "do", "da", "dos", "das", "em", "para", "com", "um", "uma", "erro",
                             "objeto", "campo", "valor", "tabela", "encontrado", "encontrada", "invalido", "inválido",
                             "inválida", "sem", "ao", "os", "são", "é", "por", "métodos", "permissão", "negada",
                             "parâmetro", "sessão", "usuário", "senha", "falha", "já", "está"})
      words.insert(Ansi(word));
    return words;
  }();
  static const std::set<std::string> kEnglish = {"the", "of", "to", "is", "not", "in", "for", "an", "with",
                                                 "cannot", "can", "found", "error", "invalid", "no", "by",
                                                 "be", "are", "has", "was", "must", "only", "from", "names", "takes"};
  const auto letter = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  };
  int portuguese = 0;
  int english = 0;
  bool accented = false;
  std::string word;
  for (size_t i = 0; i <= message.size(); ++i) {
    const auto c = static_cast<unsigned char>(i < message.size() ? message[i] : ' ');
    if (letter(c)) {
      accented = accented || c >= 0xC0;
      // Windows-1252's capitals with accents lie 32 below their small letters.
      word += static_cast<char>((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE) ? c + 32 : c);
      continue;
    }
    if (word.empty()) continue;
    portuguese += kPortuguese.count(word) != 0 ? 1 : 0;
    english += kEnglish.count(word) != 0 ? 1 : 0;
    word.clear();
  }
  if (portuguese != english) return portuguese > english ? "pt-BR" : "en-US";
  // No word tells: the system's texts with accents are its Portuguese ones.
  return portuguese == 0 && accented ? "pt-BR" : "en-US";
}

std::string ODataErrorJSON(std::string_view message, int32_t code) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":{\"lang\":\"" +
         ODataMessageLanguage(message) + "\",\"value\":\"" +
         EncodeUTF8FromAnsi(EscapeODataText(message)) + "\"}}}";
}

std::string ODataErrorXML(std::string_view message, int32_t code) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><error xmlns=\"" +
         std::string(kMetadataNamespace) + "\"> <code>" + std::to_string(code) +
         "</code><message xml:lang=\"" + ODataMessageLanguage(message) + "\">" +
         EscapeXMLText(EncodeUTF8FromAnsi(message)) + "</message></error>";
}

std::string WriteEntitySetsJSON(const std::vector<std::string>& names, const TODataParams& params) {
  std::string text = "{\"d\":{\"EntitySets\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ',';
    text += "\"" + EncodeUTF8FromAnsi(EscapeODataText(names[i])) + "\"";
  }
  return WrapCallback(text + "]}}", params);
}

}  // namespace qel
