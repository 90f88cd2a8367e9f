#include "multidim/bound/broker_universe.h"

#include "foundation/exception.h"
#include "multidim/bound/universe_answers.h"
#include "multidim/bound/universe_functions.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/storage/meta_storage_broker.h"
#include "recordset/recordset.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

bool ByName(const TStringArray& names) {
  return names.size() > 1 || (names.size() == 1 && !names.front().empty());
}

// The row's text of a field, or "" when the answer has no such field.
std::string TextOf(TqelRecordset& rows, int32_t index) {
  return index < 0 ? std::string() : VarToText(rows.GetFieldValue(index));
}

// Whether the call asks what every universe of the same documents would be told: a read
// of the documents, or a script the universe writes to learn its data source (the
// capability test, a description). Queries never are.
bool Shared(const std::string& method, const std::vector<Variant>& values) {
  if (method == kMdmetaRead || method == kMdmetaReadHeader || method == kMdmetaListExtensions) return true;
  if (method != kDirectPassthrough || values.size() != 2) return false;
  const std::string script = VarToText(values[1]);
  return script == kAggregateSubqueryTest || script.rfind("describe ", 0) == 0;
}

// The call as one text: every part preceded by its length, so that no value's text can
// make two calls look alike.
std::string QuestionOf(const std::string& address, const std::string& method, const TStringArray& names,
                       const std::vector<Variant>& values) {
  std::string question;
  const auto add = [&question](const std::string& part) {
    question += std::to_string(part.size());
    question += ':';
    question += part;
  };
  add(address);
  add(method);
  for (const std::string& name : names) add(name);
  question += '|';
  for (const Variant& value : values) add(VarToText(value));
  return question;
}

int32_t IntegerOf(TqelRecordset& rows, int32_t index) {
  if (index < 0 || rows.IsFieldNull(index)) return 0;
  return VarToInteger(rows.GetFieldValue(index));
}

}  // namespace

TqelMDUniverse::TqelMDUniverse() {
  UseMetaStorage(*this, TMDOMetaStorage::Create(ComPtr<ICallProvider>(this)));
  RegisterBoundUniverseFunctions(GetFunctions());
}

// The loader's storage holds this universe as its call provider; dropping the loader
// first leaves no call into a universe being destroyed.
// The prepared queries go first: they read the model.
TqelMDUniverse::~TqelMDUniverse() {
  PreparedQueries.Clear();
  SetLoader(nullptr);
}

HRESULT TqelMDUniverse::QueryInterface(const TGUID& iid, void** object) {
  return QueryOneInterface<ICallProvider>(this, IID_ICallProvider, iid, object);
}

std::unique_ptr<TqelRecordset> TqelMDUniverse::Call(const std::string& method,
                                                    const TStringArray& names,
                                                    const std::vector<Variant>& values,
                                                    const std::string&) {
  if (ByName(names) && names.size() != values.size())
    throw Exception("Parameter list and names don't match");
  if (answers_ == nullptr || !Shared(method, values)) return RunMethod(method, names, values);
  // The capability test's rejection is its answer: every copy would be refused alike.
  const bool capability_test = method == kDirectPassthrough && VarToText(values[1]) == kAggregateSubqueryTest;
  return answers_->Answer(
      DocumentsGeneration, QuestionOf(ServerAddress, method, names, values),
      [&] { return RunMethod(method, names, values); }, capability_test);
}

std::unique_ptr<TqelRecordset> TqelMDUniverse::RunMethod(const std::string& method,
                                                         const TStringArray& names,
                                                         const std::vector<Variant>& values) {
  return TDefaultCallProvider::Create()->Call(method, names, values, ServerAddress);
}

std::string TqelMDUniverse::DataSourceName() const {
  std::string name = FileName();
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  const std::size_t bang = name.find('!');
  if (bang != std::string::npos) name.erase(bang);
  return name;
}

std::unique_ptr<TqelRecordset> TqelMDUniverse::Passthrough(const std::string& script) {
  return Call(kDirectPassthrough, {"DATASOURCE", "SCRIPT"},
              {Variant(DataSourceName()), Variant(script)}, std::string());
}

void TqelMDUniverse::GetTableNames(std::vector<std::string>& names) {
  const std::unique_ptr<TqelRecordset> rows = Passthrough("describe objects");
  const int32_t name = rows->GetFieldIndex("NAME");
  for (rows->First(); !rows->GetEof(); rows->Next()) names.push_back(TextOf(*rows, name));
}

void TqelMDUniverse::GetTableFields(const std::string& table_name, TFieldsList& fields) {
  const std::unique_ptr<TqelRecordset> rows = Passthrough("describe table " + table_name);
  const int32_t name = rows->GetFieldIndex("NAME");
  // The script language's describe answers the type code as "DATATYPE".
  int32_t type = rows->GetFieldIndex("TYPE");
  if (type < 0) type = rows->GetFieldIndex("DATATYPE");
  const int32_t size = rows->GetFieldIndex("SIZE");
  const int32_t caption = rows->GetFieldIndex("CAPTION");
  const int32_t description = rows->GetFieldIndex("DESCRIPTION");
  const int32_t visible = rows->GetFieldIndex("VISIBLE");
  for (rows->First(); !rows->GetEof(); rows->Next()) {
    TFieldsSchema& field = fields.emplace_back();
    field.Name = TextOf(*rows, name);
    field.DataType = static_cast<uint8_t>(IntegerOf(*rows, type));
    field.Size = IntegerOf(*rows, size);
    field.Text1 = TextOf(*rows, caption);
    field.Text2 = TextOf(*rows, description);
    if (visible >= 0 && !rows->IsFieldNull(visible))
      field.Flag = VarToBoolean(rows->GetFieldValue(visible)) ? 1 : 0;
  }
}

void TqelMDUniverse::LoadFromFile(const std::string& file_name) {
  if (file_name == FileName()) return;
  PreparedQueries.Clear();
  TMDUniverse::LoadFromFile(file_name);
  TestCapabilities();
}

void TqelMDUniverse::TestCapabilities() {
  try {
    Passthrough(kAggregateSubqueryTest);
  } catch (const std::exception&) {
    GetCapabilities().Restrictions |= 1;
  }
}

}  // namespace qel
