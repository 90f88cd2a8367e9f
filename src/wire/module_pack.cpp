/*
 * Unpacks a zip archive into a folder in two passes over its entries. The first resolves each name
 * to a path through ConfinedModulePath and throws on a refusal; the second creates folders and
 * streams file contents to disk. Only the first pass is all or nothing: an error during the second
 * leaves the entries already written in place.
 */
#include "wire/module_pack.h"

#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "foundation/byte_stream.h"
#include "wire/module_update_names.h"

namespace qel {
namespace fs = std::filesystem;
namespace {

// Closes by discarding, since the archive is opened read-only and has no changes to write back.
struct PackArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct PackEntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Carries one entry from the checking pass to the writing pass. The name stays as stored, trailing
// separator included; the path is the resolved one.
struct PackEntry {
  zip_uint64_t index = 0;
  std::string name;
  std::string path;
  bool folder = false;
};

void WritePackEntry(zip_t* archive, const PackEntry& entry) {
  std::unique_ptr<zip_file_t, PackEntryCloser> file(zip_fopen_index(archive, entry.index, 0));
  if (!file)
    throw EModuleUpdateError("Can not read " + entry.name + " of the pack: " +
                             zip_strerror(archive));
  const std::string temp = entry.path + ".~unz";
  // The stream lives inside the try block, so it is closed before the handler removes the
  // temporary file and before the rename below.
  try {
    TFileStream out(temp, TFileStream::Mode::kCreate);
    char buffer[65536];
    for (;;) {
      const zip_int64_t read = zip_fread(file.get(), buffer, sizeof buffer);
      if (read < 0)
        throw EModuleUpdateError("Can not read " + entry.name + " of the pack: " +
                                 zip_file_strerror(file.get()));
      if (read == 0) break;
      out.WriteBuffer(buffer, read);
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  std::error_code error;
  fs::rename(temp, entry.path, error);
  if (error) {
    fs::remove(temp, error);
    throw EModuleUpdateError("Can not write " + entry.name + ": " + error.message());
  }
}

}  // namespace

std::vector<std::string> UnzipModulePack(const std::string& pack_path,
                                         const std::string& base_folder) {
  // When zip_open fails there is no archive to ask for the reason, so the message is built from
  // this code.
  int code = 0;
  std::unique_ptr<zip_t, PackArchiveCloser> archive(zip_open(pack_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw EModuleUpdateError("Can not open the pack " + pack_path + ": " + text);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<PackEntry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) throw EModuleUpdateError("Can not read the names of the pack " + pack_path);
    PackEntry entry;
    entry.index = static_cast<zip_uint64_t>(i);
    entry.name = raw;
    std::string name = entry.name;
    // A trailing separator marks a folder: "lib/" is resolved as "lib". The empty test must come
    // first, because back() needs a character.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      entry.folder = true;
      name.pop_back();
    }
    entry.path = ConfinedModulePath(base_folder, name);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> written;
  for (const PackEntry& entry : entries) {
    std::error_code error;
    const fs::path target(entry.path);
    // A pack may hold "lib/a.qel" without an entry for "lib/", so a file's parent folder is
    // created too.
    fs::create_directories(entry.folder ? target : target.parent_path(), error);
    if (error) throw EModuleUpdateError("Can not create dir " + entry.name);
    // A link planted by an earlier entry must not lead the next one out of the folder.
    ConfinedModulePath(base_folder, entry.folder ? entry.name.substr(0, entry.name.size() - 1)
                                                 : entry.name);
    // Folders are finished here and are left out of the returned names.
    if (entry.folder) continue;
    WritePackEntry(archive.get(), entry);
    written.push_back(entry.name);
  }
  return written;
}

}  // namespace qel
