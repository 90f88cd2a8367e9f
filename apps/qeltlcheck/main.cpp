// qeltlcheck: tells whether a transaction log is whole, for an administrator after a crash
// or before trusting a blame:
//   qeltlcheck <log folder | one of its ".tlg" files>
// It reads every part of the log beside the given base name ("translog.tlg" in a folder)
// and changes nothing: every file is opened for reading only, and what the broker's next
// opening would repair (a record cut short at the end, the index's write-ahead log) is
// told as a note and taken into account as that opening would. What it checks is listed in
// server/translog/transaction_log_check.h. It may run beside a broker, which may then be
// in the middle of a write.
//
// Output: one line per fault, "note: " lines, then "PARTS <n> RECORDS <n> LINKS <n> FAULTS <n>".
// Exit code: 0 whole, 1 faults found, 2 wrong use or a log that cannot be read.
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "server/translog/transaction_log_check.h"

namespace {

constexpr int kWhole = 0;
constexpr int kFaults = 1;
constexpr int kTrouble = 2;

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qeltlcheck <log folder | .tlg file>\n");
    return kTrouble;
  }
  namespace fs = std::filesystem;
  const std::string given = argv[1];
  std::string base;
  if (IsFolder(given)) {
    base = (fs::path(given) / "translog.tlg").string();
  } else if (fs::path(given).extension() == ".tlg" && IsFolder(fs::path(given).parent_path().empty()
                                                                     ? std::string(".")
                                                                     : fs::path(given).parent_path().string())) {
    // A part's name leads back to the base name: "<stem>_YYYY-MM[-n].tlg".
    const std::string file = fs::path(given).filename().string();
    const size_t cut = file.rfind('_');
    const std::string stem = cut == std::string::npos ? fs::path(given).stem().string() : file.substr(0, cut);
    base = (fs::path(given).parent_path() / (stem + ".tlg")).string();
  } else {
    std::fprintf(stderr, "qeltlcheck: %s is neither a folder nor a .tlg file\n", given.c_str());
    return kTrouble;
  }
  try {
    const qel::TTranslogCheck check = qel::CheckTransactionLog(base);
    for (const std::string& fault : check.faults) std::printf("%s\n", fault.c_str());
    for (const std::string& note : check.notes) std::printf("note: %s\n", note.c_str());
    std::printf("PARTS %lld RECORDS %lld LINKS %lld FAULTS %zu\n", static_cast<long long>(check.parts),
                static_cast<long long>(check.records), static_cast<long long>(check.chain_links),
                check.faults.size());
    if (check.parts == 0) {
      std::fprintf(stderr, "qeltlcheck: no log parts beside %s\n", base.c_str());
      return kTrouble;
    }
    return check.faults.empty() ? kWhole : kFaults;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qeltlcheck: %s\n", error.what());
    return kTrouble;
  }
}
