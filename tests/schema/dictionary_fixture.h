// Dictionaries for the schema tests, written in the dictionary's text form, and files of
// them in a scratch folder.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "foundation/scratch_folder.h"
#include "schema/dictionary_text.h"
#include "schema/metadata_persister.h"

namespace qel::test {

inline std::unique_ptr<TMetadataPersister> DictionaryOf(const std::string& text) {
  auto persister = std::make_unique<TMetadataPersister>();
  ReadDictionaryText(text, *persister);
  return persister;
}

// Writes the text's dictionary as a ".dbd" file and answers its path.
inline std::string WriteDictionaryFile(const std::string& path, const std::string& text) {
  DictionaryOf(text)->SaveToFile(path);
  return path;
}

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace qel::test
