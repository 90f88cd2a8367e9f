// The patcher behind the data pool's evolution road.
#include "schema/patcher_registration.h"

#include <cstdio>

#include "datapool/database_evolution.h"
#include "foundation/ansi.h"
#include "schema/database_patcher.h"
#include "schema/table_steps.h"

namespace qel {
namespace {

// Plugs two makers into the program and, through them, runs a dictionary file against an alias.
// RegisterDatabasePatcher installs the maker of the table steps and the maker of
// TqelDictionaryPatcher; each evolution request then gets a patcher object of its own. Its Run
// loads the dictionary, lets a TDatabasePatcher execute it, and raises an exception if the run
// failed or recorded errors. The progress callback carries error texts back to Run and, with
// console set, writes lines to stdout.
constexpr const char* kKindNames[] = {"", "", "ERRO", "PERGUNTA"};

class TqelDictionaryPatcher final : public TqelDatabasePatcher {
 public:
  TqelDictionaryPatcher(TqelPatcherRequest request, bool console, bool restructure)
      : request_(std::move(request)), console_(console), restructure_(restructure) {}

  void Run() override {
    TMetadataFilePersister persister;
    persister.LoadFromFile(request_.dictionary_path, false);
    // The text of the exception when no kPatcherError message arrived; otherwise the latest such
    // message replaces it. It is declared before the patcher because the callback refers to it.
    std::string last_error = "see the EVOLVE log";
    TPatcherProgressEvent progress = [&](TDatabasePatcher& sender, const std::string& object,
                                         bool flag, bool& answer, const std::string& message,
                                         uint8_t kind) {
      if (kind == kPatcherError) last_error = message;
      if (console_) ShowProgress(sender, object, flag, answer, message, kind);
    };
    std::unique_ptr<TDatabasePatcher> patcher = TDatabasePatcher::CreateFromPersister(
        persister, request_.alias, request_.table, std::move(progress));
    patcher->SetConsole(console_);
    // The caller learns that the schema was not brought up to its dictionary, also when
    // the run went on past a failure (a refused statement, a view that did not build); the
    // log holds the step, the object and the statement.
    if (!patcher->Execute(restructure_)) {
      throw Exception("Schema evolution of " + request_.alias + " failed: " + last_error);
    }
    if (patcher->Errors() || !patcher->ErrorSummary().empty()) {
      throw Exception("Schema evolution of " + request_.alias + " ended with " +
                      std::to_string(patcher->ErrorSummary().size()) + " errors: " +
                      (patcher->ErrorSummary().empty() ? last_error
                                                       : patcher->ErrorSummary().front()));
    }
  }

 private:
  static void ShowProgress(TDatabasePatcher&, const std::string& object, bool, bool&,
                           const std::string& message, uint8_t kind) {
    // The bound is tested before the array is indexed. Kinds 0, 1 and above 3 get no prefix; kind
    // 2 on object CLIENTES gives "ERRO CLIENTES: " and then the message.
    std::string line = kind < 4 && *kKindNames[kind] ? std::string(kKindNames[kind]) + " " : "";
    if (!object.empty()) line += object + ": ";
    line += message + "\n";
    const std::string text = AnsiToUtf8(line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  TqelPatcherRequest request_;
  bool console_;
  bool restructure_;
};

}  // namespace

void RegisterDatabasePatcher(bool console, bool restructure) {
  SetPatcherTableSteps([] { return std::make_unique<TPatcherTableSteps>(); });
  // Both flags are captured by value, as the maker outlives this call.
  SetDatabasePatcherMaker([console, restructure](const TqelPatcherRequest& request) {
    return std::make_unique<TqelDictionaryPatcher>(request, console, restructure);
  });
}

}  // namespace qel
