// The folder that holds the files behind named objects (mutexes and the like) shared by
// the broker, its workers and the guard. There is one per user and machine, created
// owner-only; "Global\" and "Local\" names map into it alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

class RuntimeFolder {
 public:
  // The folder, ending in '/': the first of $XDG_RUNTIME_DIR/qel (when that variable
  // names a folder), /dev/shm/qel-<uid> and /tmp/qel-<uid> that is, or can be created
  // as, a real folder (no link) owned by the user; its mode is made 0700. Raises
  // std::system_error when none is.
  static const std::string& Path();
  // The rule behind Path(): the first candidate that is, or can be created as, a real
  // folder of this user, made 0700 and answered with a trailing '/'.
  static std::string FirstUsable(const std::vector<std::string>& candidates);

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
