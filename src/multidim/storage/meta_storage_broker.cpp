/*
 * Answers a universe's document requests by calling broker methods and turning the answered rows
 * into streams, headers and name lists. The storage sends its calls through one provider, adding
 * its target to each; the default provider uses the method's interface when the process has it and
 * otherwise builds a parameter row from the types of the values. Prefetch replaces the row cache,
 * while Open searches it first and adds to it what it had to fetch. The streams Open returns hold
 * their own bytes, so they outlive any change of the cache.
 */
#include "multidim/storage/meta_storage_broker.h"

#include <algorithm>

#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"
#include "multidim/storage/meta_document.h"
#include "multidim/storage/meta_rows.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "wire/client_recordset.h"

namespace qel {
namespace {

// One positional parameter: a single empty name.
const TStringArray kByPosition{""};

// Tells whether values pair up with names. An empty list and the list {""} mean by position,
// {"objnames"} means by name, and two or more names count as named even when one of them is empty.
bool ByName(const TStringArray& names) {
  return names.size() > 1 || (names.size() == 1 && !names.front().empty());
}

// The parameter row with definitions of its own, for a method whose contract this process
// does not have: the broker reads the parameters by name, or by place.
std::unique_ptr<TqelRecordset> OwnParameterRow(const TStringArray& names,
                                               const std::vector<Variant>& values) {
  auto row = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  auto defs = std::make_unique<TQELSymbolDefs>();
  const bool by_name = ByName(names);
  std::vector<Variant> row_values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // By name, names must be at least as long as values, which Call has checked before. By
    // position, the fields are numbered from 1, so two values become PARAM1 and PARAM2.
    TQELSymbolDef& def = defs->AddSymbol(by_name ? names[i] : "PARAM" + std::to_string(i + 1));
    const Variant& value = values[i];
    if (value.IsInteger()) {
      def.SetFormat('N');
      def.SetSize(4);
      row_values.push_back(value);
    } else if (value.IsFloat()) {
      def.SetFormat('N');
      def.SetDecimals(8);
      row_values.push_back(value);
    } else {
      // Whatever is neither integer nor float travels as text of unlimited size (0), and an empty
      // text is sent as null.
      def.SetFormat('A');
      def.SetSize(0);
      const std::string text = value.IsString() ? value.AsString() : VarToText(value);
      row_values.push_back(text.empty() ? Variant::Null() : Variant(text));
    }
  }
  row->SetFieldDefs(std::move(defs));
  row->AppendValues(row_values);
  return row;
}

std::unique_ptr<TqelRecordset> CallWithOwnParameters(const std::string& method,
                                                     const TStringArray& names,
                                                     const std::vector<Variant>& values,
                                                     const std::string& target) {
  const std::unique_ptr<TqelRecordset> row = OwnParameterRow(names, values);
  auto call = std::make_unique<TqelClientRecordset>();
  try {
    call->SetStructure(target.empty() ? method : target + "@" + method);
  } catch (const std::exception&) {
    // No contract here: the answer brings its fields.
  }
  if (!target.empty()) call->SetAddress(target);
  call->SetLoadBlobs(true);
  call->SetRaiseErrors(true);
  call->Execute(row.get());
  return call;
}

// The lines "name=value" of a header text; lines without "=" are skipped.
TMDOHeaderInfoAttributeArray HeaderAttributes(std::string_view text) {
  // Splits at the first "=" only, so "caption=a=b" gives the name "caption" and the value "a=b".
  // Lines may end in "\n" or "\r\n", and the last one needs no line end.
  TMDOHeaderInfoAttributeArray attributes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    attributes.push_back(
        {std::string(line.substr(0, equals)), std::string(line.substr(equals + 1))});
  }
  return attributes;
}

// Names that differ only in case count as one, and the spelling that came first is kept.
void AddOnce(TStringArray& names, const std::string& name) {
  const bool known = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& held) { return AnsiSameText(held, name); });
  if (!known) names.push_back(name);
}

}  // namespace

ComPtr<ICallProvider> TDefaultCallProvider::Create() {
  return ComPtr<ICallProvider>(new TDefaultCallProvider());
}

HRESULT TDefaultCallProvider::QueryInterface(const TGUID& iid, void** object) {
  return QueryOneInterface<ICallProvider>(this, IID_ICallProvider, iid, object);
}

std::unique_ptr<TqelRecordset> TDefaultCallProvider::Call(const std::string& method,
                                                          const TStringArray& names,
                                                          const std::vector<Variant>& values,
                                                          const std::string& target) {
  // OwnParameterRow indexes names by the position of each value, so unequal counts must be stopped
  // here. Values passed by position are not counted.
  if (ByName(names) && names.size() != values.size())
    throw Exception("Parameter list and names don't match");
  if (QELInterfaces().InterfaceExists(method)) return CallMethod(method, names, target, values);
  return CallWithOwnParameters(method, names, values, target);
}

TMetaStream::TMetaStream(std::unique_ptr<TqelRecordset> rows, std::string_view field)
    : rows_(std::move(rows)) {
  // Takes the field from the current row, so the caller must place the recordset on the wanted row
  // first. A missing field raises.
  const std::string bytes = FieldBytes(*rows_, field);
  bytes_.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing left the position at the end; readers expect to start at the first byte.
  bytes_.SetPosition(0);
}

int64_t TMetaStream::Write(const void*, int64_t) {
  throw EStreamError("TMetaStream is read-only");
}

void TMetaStream::SetSize(int64_t) {
  throw EStreamError("TMetaStream is read-only");
}

ComPtr<IMDOMetaStorage> TMDOMetaStorage::Create(ComPtr<ICallProvider> provider) {
  return ComPtr<IMDOMetaStorage>(new TMDOMetaStorage(std::move(provider)));
}

TMDOMetaStorage::TMDOMetaStorage(ComPtr<ICallProvider> provider)
    : row_cache_(NewMetaDocumentRows()),
      provider_(provider ? std::move(provider) : TDefaultCallProvider::Create()) {}

HRESULT TMDOMetaStorage::QueryInterface(const TGUID& iid, void** object) {
  return QueryOneInterface<IMDOMetaStorage>(this, IID_IMDOMetaStorage, iid, object);
}

std::unique_ptr<TqelRecordset> TMDOMetaStorage::Call(const std::string& method,
                                                     const TStringArray& names,
                                                     const std::vector<Variant>& values) {
  return provider_->Call(method, names, values, target_);
}

TStringArray TMDOMetaStorage::ListExtensions(const std::string& name) {
  const std::unique_ptr<TqelRecordset> answer =
      Call(kMdmetaListExtensions, kByPosition, {Variant(name)});
  TStringArray names;
  if (answer->GetFieldCount() == 0) return names;
  for (answer->First(); !answer->GetEof(); answer->Next()) names.push_back(FieldBytes(*answer, 0));
  return names;
}

TMDOHeaderInfoArray TMDOMetaStorage::ReadHeaders(const TStringArray& object_names,
                                                 const TStringArray& element_names) {
  // An empty list still travels as a recordset with definitions and no rows, not as an empty text,
  // so the broker receives both parameters in the same form.
  const std::unique_ptr<TqelRecordset> answer =
      Call(kMdmetaReadHeader, {kMdmetaObjNames, kMdmetaHeaderElementNames},
           {Variant(StringArrayForm(object_names)), Variant(StringArrayForm(element_names))});
  TMDOHeaderInfoArray headers;
  if (answer->GetFieldCount() == 0) return headers;
  for (answer->First(); !answer->GetEof(); answer->Next()) {
    headers.push_back({WithoutExtension(FieldBytes(*answer, kMdmetaObjName)),
                       FieldBytes(*answer, kMdmetaElementName),
                       HeaderAttributes(FieldBytes(*answer, kMdmetaData))});
  }
  return headers;
}

void TMDOMetaStorage::Prefetch(const TStringArray& names) {
  // The old rows go before the call is made: if it raises, the cache is left empty and Open asks
  // the broker for each document.
  row_cache_ = NewMetaDocumentRows();
  const std::unique_ptr<TqelRecordset> answer =
      Call(kMdmetaRead, {kMdmetaObjNames}, {Variant(StringArrayForm(names))});
  if (answer->GetFieldCount() == 0) return;
  for (answer->First(); !answer->GetEof(); answer->Next()) {
    AppendMetaDocument(*row_cache_, FieldBytes(*answer, kMdmetaObjName),
                       FieldBytes(*answer, kMdmetaData));
  }
}

std::unique_ptr<TStream> TMDOMetaStorage::Open(const std::string& name, TStringArray* extensions) {
  const std::string prefix = ExtensionPrefix(name);
  std::unique_ptr<TStream> result;
  // The walk goes on after the document is found, because its extension documents may stand
  // anywhere in the cache. Of several rows with the same name the first one is used.
  for (row_cache_->First(); !row_cache_->GetEof(); row_cache_->Next()) {
    const std::string object_name = FieldBytes(*row_cache_, 0);
    if (AnsiSameText(object_name, name)) {
      if (!result) {
        // The bytes are copied, so the stream stays valid when a later Prefetch replaces the
        // cache.
        auto copy = std::make_unique<TMemoryStream>();
        const std::string bytes = FieldBytes(*row_cache_, 1);
        copy->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        copy->SetPosition(0);
        result = std::move(copy);
      }
    } else if (extensions && AnsiStartsText(object_name, prefix)) {
      AddOnce(*extensions, object_name);
    }
  }
  if (result) return result;

  // Extension names already gathered from the cache stay in the list; AddOnce keeps the answer
  // from adding them twice.
  std::unique_ptr<TqelRecordset> answer = Call(kMdmetaRead, kByPosition, {Variant(name)});
  if (answer->GetFieldCount() == 0) return nullptr;
  answer->Refresh();
  int32_t found = -1;
  for (answer->First(); !answer->GetEof(); answer->Next()) {
    const std::string object_name = FieldBytes(*answer, kMdmetaObjName);
    // Each answered row is cached, extension documents included, so a later Open of any of them
    // needs no call. A name the broker does not hold leaves nothing behind and is asked for again.
    AppendMetaDocument(*row_cache_, object_name, FieldBytes(*answer, kMdmetaData));
    if (found < 0 && AnsiSameText(object_name, name)) {
      // The loop has to reach the end to cache the remaining rows, so only the record number is
      // kept. The other rows count as extensions without a prefix check, as just one document was
      // asked for.
      found = answer->GetRecNo();
    } else if (extensions) {
      AddOnce(*extensions, object_name);
    }
  }
  if (found < 0) return nullptr;
  // TMetaStream reads the current row, so the recordset must return to the found one before it is
  // handed over.
  answer->SetRecNo(found);
  return std::make_unique<TMetaStream>(std::move(answer), kMdmetaData);
}

void TMDOMetaStorage::Save(const std::string& name, TStream& stream) {
  std::string bytes(static_cast<std::size_t>(stream.Size()), '\0');
  // The whole content is sent wherever the stream stood before; afterwards the stream stands at
  // its end.
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  Call(kMdmetaWrite, kByPosition, {Variant(name), Variant(bytes)});
}

void TMDOMetaStorage::Delete(const std::string&) {}

}  // namespace qel
