/*
 * Checks a field's value by asking a component object made by a separately loaded shared library.
 * ValidateFieldConstraint turns the constraint and the field texts it names into a record and a
 * value text; Validate then splits the library from the function, makes the object and turns its
 * answer into a plain return or an exception. Library factories are kept in one process-wide map
 * under a mutex, while the validation object is made anew for each check.
 */
#include "client/field_validation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "client/dataset.h"
#include "foundation/ansi.h"
#include "foundation/com_string.h"
#include "foundation/qcom_library.h"
#include "foundation/scanner.h"
#include "foundation/trimmed.h"
#include "platform/dynamic_library.h"
#include "recordset/symbol_def.h"

namespace qel {
namespace {

bool IsPlainLibraryName(const std::string& name) {
  if (name.empty()) return false;
  // The ranges are spelled out, so the locale has no say; "../x" already fails on its first
  // character.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The validation libraries loaded so far, by name; they stay loaded, as the objects they
// made may live on.
COMCreateObjectFromFileProc ValidationFactory(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, COMCreateObjectFromFileProc> factories;
  // Held through the load as well, so two threads asking for the same library cannot both load it.
  const std::lock_guard lock(mutex);
  const auto found = factories.find(file);
  if (found != factories.end() && found->second != nullptr) return found->second;
  platform::DynamicLibrary library = platform::DynamicLibrary::OpenByName(file);
  auto factory = reinterpret_cast<COMCreateObjectFromFileProc>(library.Symbol("COMCreateObjectFromFile"));
  // A failure is not stored, so the next check tries to load the library again.
  if (factory == nullptr) return nullptr;
  library.Pin();
  factories[file] = factory;
  return factory;
}

ComPtr<IqelValidation> MakeValidation(const std::string& library) {
  const std::string file = "vlib" + library;
  const COMCreateObjectFromFileProc factory = ValidationFactory(file);
  if (factory == nullptr) return {};
  // Stays null when the factory makes nothing; the caller then gets an empty pointer, which
  // Validate reports.
  void* object = nullptr;
  factory(file.c_str(), IID_IqelValidation, IID_IqelValidation, &object);
  return ComPtr<IqelValidation>::Attach(static_cast<IqelValidation*>(object));
}

}  // namespace

TValidationFieldRecord MakeValidationFieldRecord(const std::string& name, int32_t size, char type) {
  TValidationFieldRecord record{};
  const size_t length = std::min(name.size(), sizeof record.name - 1);
  std::memcpy(record.name, name.data(), length);
  // Keeps the low 16 bits: 70000 becomes 4464.
  record.size = static_cast<int32_t>(static_cast<uint16_t>(size));
  record.type = type;
  return record;
}

void Validate(const std::string& function_name, TValidationFieldRecord& field,
              const std::string& value_text) {
  const size_t dot = function_name.find('.');
  // "money.Check" gives library "money" and function "Check"; without a dot the whole text is the
  // library and the function is empty.
  const std::string library = Trimmed(function_name.substr(0, dot));
  const std::string function = dot == std::string::npos ? std::string() : function_name.substr(dot + 1);
  if (!IsPlainLibraryName(library))
    throw EValidationError("The validation library \"" + library + "\" is not a plain name");
  const ComPtr<IqelValidation> validation = MakeValidation(library);
  if (!validation) throw Exception(Ansi("Não foi possível localizar função de validação"));
  const ComPtr<IString> message = StrToIString("");
  if (validation->Validate(function.c_str(), &field, message.Get(), value_text.c_str())) return;
  const std::string text = IStringToStr(message.Get());
  if (text.empty()) Abort();
  throw EValidationError(text);
}

void ValidateFieldConstraint(TDataSet& dataset, TField& field, const TQELSymbolDef& definition) {
  const std::string constraint = Trimmed(field.custom_constraint);
  if (constraint.empty()) return;
  TScanner scanner;
  scanner.SetIdentChars("._");
  scanner.SetOperatorChars("()");
  scanner.SetText(constraint);
  std::vector<std::string> arguments;
  // An identifier is an argument when it follows "(" or ",": "vat.Check(STATE, CODE)" gives STATE
  // and CODE, and "vat.Check" stays one token because the dot is an identifier character.
  for (int32_t i = 1; i < scanner.TokenCount(); ++i) {
    const std::string before = scanner.TokenTextAt(i - 1);
    const TScanToken* token = scanner.TokenAt(i);
    if ((before == "," || before == "(") && token->kind == TTokenKind::kIdentifier)
      arguments.push_back(scanner.TokenTextAt(i));
  }
  TValidationFieldRecord record =
      MakeValidationFieldRecord(definition.Name(), definition.Size(), definition.Format());
  if (arguments.empty()) {
    Validate(constraint, record, field.AsString());
    return;
  }
  std::string value_text;
  for (const std::string& name : arguments) {
    TField* argument = dataset.FindField(name);
    if (argument == nullptr) throw Exception("Validation Parameter not Found " + name);
    // After the first argument the text holds at least its name and quotes, so an empty value
    // still gets its comma.
    if (!value_text.empty()) value_text += ",";
    value_text += name + "=\"" + argument->AsString() + "\"";
  }
  Validate(constraint.substr(0, constraint.find('(')), record, value_text);
}

}  // namespace qel
