/*
 * Builds a zip file with libzip, replacing any file at that path, and throws std::runtime_error
 * when it cannot be created, filled or written.
 */
#include "wire/zip_pack_fixture.h"

#include <zip.h>

#include <stdexcept>

namespace qel::test {

void WriteZipPack(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) throw std::runtime_error("cannot create " + path);
  for (const auto& [name, bytes] : entries) {
    zip_int64_t added = -1;
    if (!name.empty() && name.back() == '/') {
      added = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The archive keeps its own copy until it is written.
      zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
      if (source) added = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
      // The archive takes over the source only when the add succeeds, so after a failure it must
      // be freed here.
      if (added < 0 && source) zip_source_free(source);
    }
    if (added < 0) {
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name + " to " + path);
    }
  }
  // Entry bytes are read only now, so `entries` must stay alive until this call; a failed close
  // leaves the archive open, hence the discard.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace qel::test
