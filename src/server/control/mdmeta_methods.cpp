/*
 * Serves the universe document folder as in-process library methods. Four handlers share one path:
 * MetaInput turns the call's input into the broker's own type, MetaParam and RequiredName pull out
 * the arguments, TMDOMetaFolder does the folder work, and Answer hands a recordset to the output.
 * Nothing is kept between calls, since a new folder object is made for each one. The write handler
 * alone asks for an administrator. RegisterMetaStorageMethods ties the handlers to their method
 * names.
 */
#include "server/control/mdmeta_methods.h"

#include <memory>
#include <string>

#include "contract/library_method.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "multidim/storage/meta_folder.h"
#include "multidim/storage/meta_rows.h"
#include "recordset/recordset_adapter.h"
#include "server/pipeline/input.h"
#include "server/control/system_library.h"

namespace qel {
namespace {

// The cast gives null for a null input as well as for an input of another type, so both end in the
// exception.
TqelInput& MetaInput(IqelInput* input) {
  auto* server_input = dynamic_cast<TqelInput*>(input);
  if (server_input == nullptr) throw Exception("System methods run only inside the broker");
  return *server_input;
}

// The parameter by name, else the one at place (sent without a contract's names); empty
// when neither exists.
std::string MetaParam(TqelInput& input, const char* name, int32_t place) {
  TqelRecordset& params = input.Params();
  int32_t index = params.GetFieldIndex(name);
  // A place of -1 asks by name alone. For place 1, a row of two fields without the expected name
  // gives field 1, while a row of one field leaves index at -1 and the answer empty.
  if (index < 0 && place >= 0 && place < params.GetFieldCount()) index = place;
  if (index < 0 || params.GetRecordCount() == 0) return {};
  params.First();
  return FieldBytes(params, index);
}

std::string RequiredName(TqelInput& input, const char* method) {
  const std::string name = MetaParam(input, kMdmetaObjName, 0);
  if (name.empty()) throw Exception(std::string(method) + " needs a document name");
  return name;
}

void Answer(IqelOutput* output, std::unique_ptr<TqelRecordset> rows) {
  ComPtr<TqelRecordsetAdapter> adapter(new TqelRecordsetAdapter(std::move(rows)));
  output->SetKeepStructure(true);
  output->AddResult(adapter->AsWriteData());
}

// "objnames" (a name list), or one document name by place.
void ReadMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = MetaInput(input);
  TStringArray names;
  // The field's presence decides, not its content: an empty name list does not fall back to the
  // document name by place.
  if (caller.Params().GetFieldIndex(kMdmetaObjNames) >= 0) {
    names = StringArrayOf(MetaParam(caller, kMdmetaObjNames, -1));
  } else {
    names.push_back(RequiredName(caller, kMdmetaRead));
  }
  auto rows = NewMetaDocumentRows();
  TMDOMetaFolder().Read(names, *rows);
  Answer(output, std::move(rows));
}

void ReadHeaderMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = MetaInput(input);
  const TStringArray names = StringArrayOf(MetaParam(caller, kMdmetaObjNames, -1));
  const TStringArray elements = StringArrayOf(MetaParam(caller, kMdmetaHeaderElementNames, -1));
  auto rows = NewMetaHeaderRows();
  TMDOMetaFolder().ReadHeaders(names, elements, *rows);
  Answer(output, std::move(rows));
}

void ListExtensionsMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = MetaInput(input);
  auto rows = NewMetaNameRows();
  for (const std::string& name :
       TMDOMetaFolder().ListExtensions(RequiredName(caller, kMdmetaListExtensions)))
    rows->AppendValues({Variant(name)});
  Answer(output, std::move(rows));
}

// The document name and its bytes, by name or by place.
void WriteMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = MetaInput(input);
  // Stands before the parameters are read, so a caller without the right is refused whatever was
  // sent.
  RequireSystemAdministrator(caller);
  const std::string name = RequiredName(caller, kMdmetaWrite);
  const std::string bytes = MetaParam(caller, kMdmetaData, 1);
  TMDOMetaFolder().Write(name, bytes);
  // Logged after Write returns; a write that throws leaves no such line.
  WriteLog(1, "MDMETA_WRITE " + name + " BY:" + caller.UserName());
  // A write has nothing to list, so the answer is a recordset with fields but no rows.
  Answer(output, NewMetaNameRows());
}

}  // namespace

void RegisterMetaStorageMethods() {
  RegisterLibraryMethod(kMdmetaRead, ReadMethod);
  RegisterLibraryMethod(kMdmetaReadHeader, ReadHeaderMethod);
  RegisterLibraryMethod(kMdmetaListExtensions, ListExtensionsMethod);
  RegisterLibraryMethod(kMdmetaWrite, WriteMethod);
}

}  // namespace qel
