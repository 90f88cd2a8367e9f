/*
 * Checks how captions are looked up for words, for whole identifiers and for backslash-separated
 * paths. The fixture writes a small dictionary to a temporary folder and loads it before each of
 * its tests, which then compare tables of inputs and captions. Expected texts are written in UTF-8
 * and converted around each call. The remaining tests cover word normalization, an absent
 * dictionary file and the process-wide dictionary.
 */
#include "foundation/macro_caption.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/ansi.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A dictionary file as users write it (Windows-1252, CR LF line ends), with the lines
// that must be skipped: no ";", three fields, and a second entry of a known word.
std::string DictionaryText() {
  return Ansi(
      "CODIGO;Código\r\n"
      "NOME;Nome do cliente\r\n"
      "DATA;Data\r\n"
      " VALOR ;  Valor total \r\n"
      "ação;Operação\r\n"
      "LIXO\r\n"
      "A;B;C\r\n"
      "codigo;Outro\r\n"
      "\r\n");
}

class CaptionFolder {
 public:
  CaptionFolder() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "qel_caption_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~CaptionFolder() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }
  fs::path Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps the CR LF bytes as given.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

class MacroCaption : public ::testing::Test {
 protected:
  void SetUp() override {
    dictionary_ = TQelMacroCaption(folder_.Write("words.bin", DictionaryText()).string());
  }
  std::string Caption(const std::string& utf8, CaptionMode mode) {
    return AnsiToUtf8(dictionary_.Caption(Ansi(utf8), mode));
  }

  CaptionFolder folder_;
  TQelMacroCaption dictionary_;
};

struct Case {
  const char* text;  // UTF-8 here, Windows-1252 on the way in
  const char* caption;
};

TEST_F(MacroCaption, SkipsMalformedLinesAndKeepsTheFirstEntry) {
  // Of the nine lines, CODIGO, NOME, DATA, VALOR and ação count; LIXO, A;B;C, the second codigo
  // and the empty line do not.
  EXPECT_EQ(dictionary_.Count(), 5u);
  EXPECT_EQ(Caption("codigo", CaptionMode::kIdentifier), "Código");
  EXPECT_EQ(Caption("lixo", CaptionMode::kIdentifier), "lixo");
  // Had the three-field line been accepted, "a" would have come back as a caption.
  EXPECT_EQ(Caption("a", CaptionMode::kIdentifier), "a");
}

TEST_F(MacroCaption, RendersIdentifiersWordByWord) {
  // Words are matched without regard to case or accents, so ACAO finds the entry written ação.
  // Runs of blanks shrink to one and outer blanks go: "  codigo   outro " gives "Código outro",
  // where the unknown word stays as typed.
  const Case cases[] = {
      {"codigo", "Código"},
      {"Código", "Código"},
      {"CODIGO", "CÓDIGO"},  // no lower-case letter: the caption is upper-cased
      {"codigo nome", "Código Nome do cliente"},
      {"CODIGO NOME", "CÓDIGO NOME DO CLIENTE"},
      {"  codigo   outro ", "Código outro"},
      {"valor", "Valor total"},
      {"Ação", "Operação"},
      {"ACAO", "OPERAÇÃO"},
      {"xyz", "xyz"},
      {"123", "123"},
      {"", ""},
      {"   ", "   "},  // an empty result gives the text back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Caption(c.text, CaptionMode::kIdentifier), c.caption) << c.text;
  }
}

TEST_F(MacroCaption, RendersPathsPartByPart) {
  // Upper-casing is decided for each part, so CODIGO\nome raises only its first part. An empty
  // last part keeps its backslash, while one made of blanks loses it.
  const Case cases[] = {
      {"codigo\\nome\\data", "Código\\Nome do cliente\\Data"},
      {"codigo\\ nome\\", "Código\\Nome do cliente\\"},
      {"CODIGO\\nome", "CÓDIGO\\Nome do cliente"},
      {"codigo\\   ", "Código"},
      {"\\codigo", "\\Código"},
      {"codigo", "Código"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Caption(c.text, CaptionMode::kPath), c.caption) << c.text;
  }
}

TEST(MacroCaptionWords, NormalizationDropsAccentsAndCase) {
  EXPECT_EQ(TQelMacroCaption::NormalizeWord(Ansi("àâêôûãõáéíóúçü,ÀÂÊÔÛÃÕÁÉÍÓÚÇÜ")),
            "AAEOUAOAEIOUCU AAEOUAOAEIOUCU");
  // Letters outside the folded set pass through: ï keeps both its accent and its lower case while
  // its neighbours are raised.
  EXPECT_EQ(TQelMacroCaption::NormalizeWord(Ansi("naïve Ñ")), Ansi("NAïVE Ñ"));
}

TEST(MacroCaptionFile, MissingFileGivesAnEmptyDictionary) {
  CaptionFolder folder;
  const TQelMacroCaption dictionary((folder.Path() / "absent.bin").string());
  EXPECT_EQ(dictionary.Count(), 0u);
  EXPECT_EQ(dictionary.Caption("codigo x", CaptionMode::kIdentifier), "codigo x");
  EXPECT_EQ(dictionary.Caption("ABC", CaptionMode::kIdentifier), "ABC");
}

// The process-wide dictionary is read from the current folder on first use.
TEST(MacroCaptionFile, ProcessDictionaryComesFromTheCurrentFolder) {
  CaptionFolder folder;
  folder.Write(TQelMacroCaption::kFileName, DictionaryText());
  const fs::path previous = fs::current_path();
  // The current folder must change before the call below, since a dictionary loaded earlier in
  // this process would have come from elsewhere. It is put back before the temporary folder is
  // removed.
  fs::current_path(folder.Path());
  std::string caption;
  TQelMacroCaption::GetCaption(Ansi("codigo\\data"), CaptionMode::kPath, caption);
  fs::current_path(previous);
  EXPECT_EQ(AnsiToUtf8(caption), "Código\\Data");
}

}  // namespace
}  // namespace qel
