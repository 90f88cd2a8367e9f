// Runs a method that is not a script. The request pipeline makes one TqelMethod per call:
// it resolves the implementation when it is made and runs it with the call's input,
// output and data pool. A method registered in-process under its name without the
// library runs through the in-process dispatcher; a failure comes back as EqelMethodError
// with the text the method gave.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/exception.h"
#include "recordset/server_objects.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelMethodError, Exception);

class TqelMethod {
 public:
  enum class Kind : uint8_t { kExtensionLibrary = 0, kJavaScript = 1, kInProcess = 2 };

  // Raises "Can not find qel extension to " and the full name when nothing implements it.
  explicit TqelMethod(const std::string& full_name);

  void Execute(IqelInput* input, IqelOutput* output, IqelDataPool* data_pool);

  Kind GetKind() const { return kind_; }
  const std::string& FullName() const { return full_name_; }
  // The text after the first "." (the whole name when it has none).
  const std::string& ShortName() const { return short_name_; }

  // The name a method of the full name is registered under in-process.
  static std::string NameWithoutLibrary(const std::string& full_name);
  // True when an implementation exists that this class can run.
  static bool Exists(const std::string& full_name);

 private:
  Kind kind_ = Kind::kInProcess;
  std::string full_name_;
  std::string short_name_;
};

}  // namespace qel
