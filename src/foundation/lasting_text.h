// Texts kept by function-local statics for the program's whole life.
#pragma once

#include <string>
#include <string_view>

#include "foundation/ansi.h"

namespace qel {

// A message text from the source (as Ansi makes it), made once and never destroyed: what
// runs while the program ends, such as the destructor of another static that raises an
// error, may still use it.
inline const std::string& LastingAnsi(std::string_view utf8) {
  return *new std::string(Ansi(utf8));
}

}  // namespace qel
