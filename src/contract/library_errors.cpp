/*
 * Turns each kind of library failure into an exception with fixed wording, adding the file name
 * where one is known. Accented texts are prepared on first use and then kept for later calls.
 */
#include "contract/library_errors.h"

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/assertion.h"

namespace qel {

namespace {

const std::string& FileNotFoundText() {
  // The language runs this initialiser once, even if several threads make the first call together.
  static const std::string& text = LastingAnsi("Não foi possível acessar arquivo ");
  return text;
}

const std::string& NotOpenedText() {
  static const std::string& text = LastingAnsi("Não foi possível abrir o arquivo ");
  return text;
}

}  // namespace

const std::string& InterfaceNotFoundText() {
  static const std::string& text = LastingAnsi("Interface não encontrada:");
  return text;
}

void RaiseCorruptLibrary() {
  throw TQELInterfaceError("Bad string size.The qel file can be corrupt");
}

void RaiseLibraryAssertion() {
  // The declaration promises not to return, so AssertionFailure must not return either.
  AssertionFailure("qelintf");
}

void RaiseLibraryNotFound(const std::string& file_name) {
  throw TQELInterfaceError(FileNotFoundText() + file_name);
}

void RaiseLibraryNotOpened(const std::string& file_name) {
  throw TQELInterfaceError(NotOpenedText() + file_name);
}

}  // namespace qel
