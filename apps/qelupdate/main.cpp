// qelupdate: brings module files of its own folder up to date from the broker that
// publishes them, as a client program does before it uses them.
//   qelupdate module [module ...]
// Module names are relative to the program's folder ("sales.qel", "lib\tools.so"). The
// broker is the one the locator finds for "castelwyn" (FORCEADDRESS of "qelclient.ini",
// else a broadcast). Prints the local file of each module; on the first failure prints
// the error and ends with exit code 1.
#include <cstdio>
#include <exception>
#include <string>

#include "foundation/ansi.h"
#include "foundation/log_files.h"
#include "wire/module_loader.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qelupdate module [module ...]\n");
    return 2;
  }
  int status = 0;
  try {
    qel::TqelLoader loader;
    for (int i = 1; i < argc; ++i) {
      const std::string local = loader.FetchFile(qel::Utf8ToAnsi(argv[i]));
      std::printf("%s\n", qel::AnsiToUtf8(local).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", qel::AnsiToUtf8(e.what()).c_str());
    status = 1;
  }
  qel::CloseAllLogs();
  return status;
}
