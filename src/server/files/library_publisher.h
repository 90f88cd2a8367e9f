// The broker's interface libraries, published in "files/apps/" for the client programs that
// bring their copies up to date before use (wire/module_loader.h): a copy of every "*.qel"
// and "*.qelo" of the library folder, its update descriptor "<file>.upd" and
// "_version.ini", whose GlobalVersion changes whenever any descriptor there does (those an
// administrator writes by hand included). Every file is written beside its place and
// renamed into it, so a client never reads half of one, and several broker processes may
// publish at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qel {

class TqelLibraryPublisher {
 public:
  // Both folders end in '/'.
  TqelLibraryPublisher(std::string library_folder, std::string files_folder);

  // Publishes the libraries that changed since the last call (all of them on the first)
  // and takes back those that went; then brings "_version.ini" up to date. Failures are
  // logged: what was published stays as it was.
  void Refresh();

  std::string AppsFolder() const { return files_folder_ + "apps/"; }

 private:
  struct Stamp {
    int64_t size = -1;
    int64_t modified_ns = -1;
    bool operator==(const Stamp&) const = default;
  };

  void Publish(const std::string& name);
  void Withdraw(const std::string& name);
  void WriteGlobalVersion();

  std::string library_folder_;
  std::string files_folder_;
  std::mutex lock_;
  bool first_ = true;
  std::map<std::string, Stamp> published_;
};

// When the broker's setting publish_libraries is on, refreshes what the process publishes
// from the program folder into its "files/" (a publisher made on first use).
void RefreshPublishedLibraries();

}  // namespace qel
