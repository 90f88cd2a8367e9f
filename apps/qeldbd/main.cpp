// qeldbd: the dictionary tool. Dictionaries are kept as readable text (schema/
// dictionary_text.h) and built into ".dbd" files with the program; a ".dbd" prints back
// as that text; and an operator evolves a data source of the folder the tool runs from
// (its "qeldatasources.ini" and "<alias>.dbd") through the same road as the broker,
// with the progress, failed statements and error summary on the console. With
// --restructure a table that ALTER statements cannot change (a column's type on
// PostgreSQL, a change the database refuses) is rebuilt through a copy of its rows.
//   qeldbd build <text file> <dbd file>
//   qeldbd print <dbd file>
//   qeldbd evolve [--restructure] <alias> [table]
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datapool/database_evolution.h"
#include "db/database_start.h"
#include "foundation/ansi.h"
#include "foundation/log_files.h"
#include "schema/dictionary_text.h"
#include "schema/metadata_persister.h"
#include "schema/patcher_registration.h"

namespace {

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s build <text file> <dbd file>\n"
               "       %s print <dbd file>\n"
               "       %s evolve [--restructure] <alias> [table]\n",
               program, program, program);
  return 2;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qel::Exception("Cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Build(const std::string& source, const std::string& target) {
  qel::TMetadataPersister persister;
  qel::ReadDictionaryText(qel::Utf8ToAnsi(ReadFile(source)), persister);
  persister.SaveToFile(target);
  std::printf("%s: %d tables\n", target.c_str(), persister.objects->GetRecordCount());
  return 0;
}

int Print(const std::string& file) {
  qel::TMetadataFilePersister persister;
  persister.LoadFromFile(file, false);
  const std::string text = qel::AnsiToUtf8(qel::WriteDictionaryText(persister));
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int Evolve(const std::string& alias, const std::string& table, bool restructure) {
  // The EVOLVE log (trace/ beside the tool) keeps the steps as the broker's does.
  qel::SetGlobalLogLevel(1);
  qel::StartDatabaseAccess();
  qel::RegisterDatabasePatcher(true, restructure);
  int code = 0;
  try {
    if (qel::FindDictionaryFile(alias).empty()) {
      std::printf("%s: no dictionary file, nothing to evolve\n", alias.c_str());
    } else {
      qel::EvolveDatabase(alias, table);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", qel::AnsiToUtf8(e.what()).c_str());
    code = 1;
  }
  qel::ShutDownDatabaseAccess(5000);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(argv[0]);
  const std::string command = argv[1];
  try {
    if (command == "build" && argc == 4) return Build(argv[2], argv[3]);
    if (command == "print" && argc == 3) return Print(argv[2]);
    if (command == "evolve") {
      std::vector<std::string> names;
      bool restructure = false;
      for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--restructure") restructure = true;
        else names.push_back(argv[i]);
      }
      if (names.size() == 1 || names.size() == 2)
        return Evolve(names[0], names.size() == 2 ? names[1] : "", restructure);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", qel::AnsiToUtf8(e.what()).c_str());
    return 1;
  }
  return Usage(argv[0]);
}

// The client library and the embedded engine keep caches for the life of the process;
// builds with the leak checker must not take them for leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libEngine12.so\nleak:libicuuc.so\nleak:libicui18n.so\n"
         "leak:gconv\nleak:libfbintl.so\nleak:libtommath.so\n";
}
