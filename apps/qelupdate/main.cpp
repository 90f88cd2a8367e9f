// qelupdate: brings module files of its own folder up to date from the broker that
// publishes them, as a client program does before it uses them.
//   qelupdate module [module ...]
//   qelupdate -L library [library ...]
// Module names are relative to the program's folder ("sales.qel", "lib\tools.so"). With
// -L the names are interface libraries, opened through the interface repository as a
// client program opens them: each is brought up to date first, with the extension
// libraries the broker publishes for it. The broker is the one the locator finds for
// "castelwyn" (FORCEADDRESS of "qelclient.ini", else a broadcast). Prints the local file
// of each module or library; on the first failure (a module the broker does not publish
// among them) prints the error and ends with exit code 1.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "contract/interface_lib.h"
#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/log_files.h"
#include "wire/library_updater.h"
#include "wire/module_loader.h"

namespace {

void FetchModules(int first, int argc, char** argv) {
  qel::TqelLoader loader;
  for (int i = first; i < argc; ++i) {
    const std::string local = loader.FetchFile(qel::Utf8ToAnsi(argv[i]));
    // The broker answers a module it does not publish with nothing to fetch.
    std::error_code error;
    if (!std::filesystem::is_regular_file(local, error))
      throw std::runtime_error(std::string("The broker publishes no module ") + argv[i]);
    std::printf("%s\n", qel::AnsiToUtf8(local).c_str());
  }
}

void OpenLibraries(int first, int argc, char** argv) {
  qel::InstallLibraryUpdater();
  for (int i = first; i < argc; ++i) {
    qel::TQELInterfaceLib& library = qel::QELInterfaces().GetLibrary(qel::Utf8ToAnsi(argv[i]));
    std::printf("%s\n", qel::AnsiToUtf8(library.FilePath()).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool libraries = argc > 1 && std::strcmp(argv[1], "-L") == 0;
  const int first = libraries ? 2 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: qelupdate module [module ...]\n"
                         "       qelupdate -L library [library ...]\n");
    return 2;
  }
  int status = 0;
  try {
    if (libraries)
      OpenLibraries(first, argc, argv);
    else
      FetchModules(first, argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", qel::AnsiToUtf8(e.what()).c_str());
    status = 1;
  }
  qel::CloseAllLogs();
  return status;
}
