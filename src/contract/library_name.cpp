/*
 * Cuts a method name into its parts and reduces the library part to a bare file name. A name has a
 * library part only when it holds two or more dots; the first dot ends that part and the last one
 * starts the method, so dots in between stay in the object. Splitting checks nothing: the library
 * text has to go through CleanLibraryNameView before it names a file.
 */
#include "contract/library_name.h"

#include "foundation/ansi_case.h"
#include "recordset/interface_error.h"

namespace qel {

TQELQualifiedName SplitQualifiedName(std::string_view name) {
  TQELQualifiedName q;
  const std::size_t first = name.find('.');
  const std::size_t last = name.rfind('.');
  if (first == std::string_view::npos || first == last) {
    q.interface = std::string(name);
    SplitInterfaceName(name, q.object, q.method);
    return q;
  }
  // "a.b.c.d" gives library "a", interface "b.c.d", object "b.c" and method "d".
  q.library = std::string(name.substr(0, first));
  q.interface = std::string(name.substr(first + 1));
  q.object = std::string(name.substr(first + 1, last - first - 1));
  q.method = std::string(name.substr(last + 1));
  return q;
}

void SplitInterfaceName(std::string_view name, std::string& object, std::string& method) {
  const std::size_t last = name.rfind('.');
  if (last == std::string_view::npos) {
    object.clear();
    method = std::string(name);
    return;
  }
  object = std::string(name.substr(0, last));
  method = std::string(name.substr(last + 1));
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, the cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing
    // as negative and being refused as control characters.
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

void SplitLibraryPart(std::string_view name, std::string_view& library,
                      std::string_view& interface) {
  const std::size_t first = name.find('.');
  if (first == std::string_view::npos || first == name.rfind('.')) {
    library = {};
    interface = name;
    return;
  }
  library = name.substr(0, first);
  interface = name.substr(first + 1);
}

std::string CleanLibraryName(std::string_view name) {
  return std::string(CleanLibraryNameView(name));
}

std::string_view CleanLibraryNameView(std::string_view name) {
  std::string_view clean = name;
  // A name with a folder is left whole, so that its slash makes the check below fail. Otherwise
  // "db:Orders.qel" becomes "Orders", and ".qel" alone becomes empty and is refused.
  if (clean.find('\\') == std::string_view::npos && clean.find('/') == std::string_view::npos) {
    const std::size_t colon = clean.rfind(':');
    if (colon != std::string_view::npos) clean.remove_prefix(colon + 1);
    if (clean.size() >= 4 && AnsiSameText(clean.substr(clean.size() - 4), ".qel")) {
      clean.remove_suffix(4);
    }
  }
  if (!IsPlainFileName(clean))
    throw TQELInterfaceError("Invalid library name: " + std::string(name));
  return clean;
}

}  // namespace qel
