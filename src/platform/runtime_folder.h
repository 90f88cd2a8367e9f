// The folder that holds the files behind named objects (mutexes and the like) shared by
// the broker, its workers and the guard. There is one per user and machine, created
// owner-only; "Global\" and "Local\" names map into it alike.
#pragma once

#include <string>
#include <string_view>

namespace qel::platform {

class RuntimeFolder {
 public:
  // The folder, ending in '/': $XDG_RUNTIME_DIR/qel when that variable names a folder,
  // else /dev/shm/qel-<uid>, else /tmp/qel-<uid>. Created 0700 on first use and checked
  // to be a real folder owned by the user; raises std::system_error when it is not.
  static const std::string& Path();

  // The file of a named object: the name without its "Global\" or "Local\" prefix, made
  // into a safe file name, followed by "." and the kind ("mutex", ...), so that objects
  // of different kinds never share a file.
  static std::string ObjectPath(std::string_view name, std::string_view kind);

  // The name as a file name: letters, digits, '_' and '-' stay, '.' stays except at the
  // start, every other byte becomes "%XX". Distinct names give distinct file names;
  // very long names are cut and end in a hash of the whole name.
  static std::string FileNameOf(std::string_view name);
};

}  // namespace qel::platform
