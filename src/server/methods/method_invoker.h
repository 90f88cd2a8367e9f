// Runs a method that is not a script. The request pipeline makes one TqelMethod per call:
// it resolves the implementation when it is made and runs it with the call's input,
// output and data pool. In order: a method registered in-process under its whole name
// (the system's own), or under its name without the library; a JavaScript module beside the program ("library.object.js", or
// "library.object.method.pp"), run by the JavaScript bridge; an extension library beside
// the program ("lib<library>.so", entry qelLibEntry), loaded once and kept for the life of
// the process. A "!" in the name stands for "_" in file names. Method names come from
// clients: a name whose parts could reach outside the program's folder is refused before
// any file is looked at. A failure comes back as EqelMethodError with the text the method
// gave.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"
#include "recordset/server_objects.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelMethodError, Exception);

class TqelMethod {
 public:
  enum class Kind : uint8_t { kExtensionLibrary = 0, kJavaScript = 1, kInProcess = 2 };

  // Raises "Can not find qel extension to " and the full name when nothing implements it,
  // "Can not load qellibrary " and the path when an extension library does not load, and
  // "Invalid method name: " for a name that could name a file outside the folder.
  explicit TqelMethod(const std::string& full_name);

  void Execute(IqelInput* input, IqelOutput* output, IqelDataPool* data_pool);

  Kind GetKind() const { return kind_; }
  const std::string& FullName() const { return full_name_; }
  // The text after the first "." (the whole name when it has none).
  const std::string& ShortName() const { return short_name_; }
  // The module file that implements the method (empty for an in-process one).
  const std::string& ModulePath() const { return module_path_; }

  // The name a method of the full name is registered under in-process.
  static std::string NameWithoutLibrary(const std::string& full_name);
  // True when a method of the name is registered in-process (no file is looked at).
  static bool Exists(const std::string& full_name);
  // True when a module beside the program implements the name; false for a name that
  // is not safe to look up.
  static bool ModuleExists(const std::string& full_name);
  // The module file of the name in the folder (ending in "/"), empty when none; raises
  // "Invalid method name: " for an unsafe name.
  static std::string FindModule(const std::string& folder, const std::string& full_name);

 private:
  Kind kind_ = Kind::kInProcess;
  std::string full_name_;
  std::string short_name_;
  std::string module_path_;
  std::string in_process_name_;  // the name it is registered under in-process
  void* entry_ = nullptr;  // qelLibEntry of an extension library
};

// The value of a named command-line parameter: "name=value", or "name" followed by its
// value, or by "=" and the value; compared without case; empty when absent.
std::string CommandLineValue(const std::vector<std::string>& parameters, std::string_view name);

// The JavaScript debugger argument of the command line ("--inspect=<value>" from
// "--inspect-brk", else "--inspect"; empty when neither has a value).
std::string JavaScriptDebuggerArgument(const std::vector<std::string>& parameters);

// Start-up of the method runner: with a debugger argument, or the switch
// "singleprocess", the JavaScript bridge is made at once.
void StartMethodInvoker(const std::vector<std::string>& parameters);

}  // namespace qel
