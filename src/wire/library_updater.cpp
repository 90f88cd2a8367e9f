/*
 * Brings one library of the program's folder up to date and, when it is a whole library, its
 * extensions too. The repository calls the installed hook with a path, which is reduced to a name
 * relative to the folder and fetched through a TqelLoader. The loader's remote listing then offers
 * candidates, and a name is fetched only after it has proved plain, carries the extension and
 * serves the library.
 */
#include "wire/library_updater.h"

#include <string>
#include <string_view>

#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/confined_path.h"
#include "foundation/log_files.h"
#include "wire/module_loader.h"

namespace qel {
namespace {

constexpr char kUpdateLog[] = "QELCLIENT";
constexpr std::string_view kLibraryExtension = ".qel";

// The text must be strictly longer than the tail, so a bare ".qel" does not match.
bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && AnsiSameText(text.substr(text.size() - tail.size()), tail);
}

// Whether the extension file serves the library: its name cut at its last "!", again and
// again, meets the library's name ("lib!a!b.qel" serves lib!a and lib).
bool ServesLibrary(std::string_view file, std::string_view library) {
  std::string_view cut = file.substr(0, file.size() - kLibraryExtension.size());
  for (std::size_t bang; (bang = cut.rfind('!')) != std::string_view::npos;) {
    cut = cut.substr(0, bang);
    if (AnsiSameText(cut, library)) return true;
  }
  return false;
}

void UpdateLibrary(const std::string& path) {
  const std::string base = QELInterfaces().Folder();
  // A library outside the program's folder is used as it lies.
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return;
  const std::string name = path.substr(base.size());
  TqelLoader loader(base);
  loader.FetchFile(name);
  // Split parts and files in subfolders are already fetched by now and stop here; only a plain
  // "lib.qel" goes on to look for extensions.
  if (!EndsWithNoCase(name, kLibraryExtension) || name.find('!') != std::string::npos ||
      name.find('/') != std::string::npos)
    return;
  const std::string library = name.substr(0, name.size() - kLibraryExtension.size());
  for (const std::string& file : loader.RemoteFolder("apps\\*!*.qel")) {
    const auto plain = PlainRelativeName(file);
    if (!plain || plain->find('/') != std::string::npos) {
      std::string shown = file;
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
      WriteLog(0, "UPDATE_NAME_REFUSED " + shown, kUpdateLog);
      continue;
    }
    // The extension test must come first: ServesLibrary cuts four characters off the name without
    // looking at them.
    if (EndsWithNoCase(file, kLibraryExtension) && ServesLibrary(file, library))
      loader.FetchFile(file);
  }
}

}  // namespace

void InstallLibraryUpdater() {
  SetLibraryUpdater(UpdateLibrary);
}

}  // namespace qel
