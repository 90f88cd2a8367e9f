/*
 * Runs methods registered in-process under their name without the library. The constructor refuses
 * a name that has no implementation, so Execute can call the dispatcher directly and turn a
 * failing result code into an exception.
 */
#include "server/method_invoker.h"

#include "contract/lib_entry.h"
#include "contract/library_method.h"

namespace qel {

std::string TqelMethod::NameWithoutLibrary(const std::string& full_name) {
  // "sample.customers.list" becomes "customers.list": only the part before the first dot goes.
  const size_t dot = full_name.find('.');
  return dot == std::string::npos ? full_name : full_name.substr(dot + 1);
}

bool TqelMethod::Exists(const std::string& full_name) {
  return LibraryMethodExists(NameWithoutLibrary(full_name));
}

TqelMethod::TqelMethod(const std::string& full_name)
    : full_name_(full_name), short_name_(NameWithoutLibrary(full_name)) {
  if (!LibraryMethodExists(short_name_)) {
    throw Exception("Can not find qel extension to " + full_name_);
  }
  kind_ = Kind::kInProcess;
}

void TqelMethod::Execute(IqelInput* input, IqelOutput* output, IqelDataPool* data_pool) {
  char error_text[kLibErrorBufferSize];
  // Leaves an empty error text if a failing method writes none.
  error_text[0] = '\0';
  const int32_t result =
      InvokeLibraryMethod(short_name_.c_str(), input, output, data_pool, error_text);
  if (result != kLibResultOk) throw EqelMethodError(error_text);
}

}  // namespace qel
