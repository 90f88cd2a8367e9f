// qelmklib: makes an interface library file from a folder of method sources (see
// contract/library_source.h), so that a library is kept as readable text and built with
// the program: qelmklib <library file> <source folder>.
#include <cstdio>
#include <exception>

#include "contract/library_source.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <library file> <source folder>\n", argv[0]);
    return 2;
  }
  try {
    const int methods = qel::WriteLibraryFromFolder(argv[2], argv[1]);
    std::printf("%s: %d methods\n", argv[1], methods);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
}
