/*
 * Serves universe documents straight from one folder on disk: it lists them, appends their
 * contents or root attributes to a recordset, and replaces them. Reads resolve a requested name to
 * the folder's own spelling first, then load the bytes by that spelling. A write parses the text
 * before touching the disk, puts it in a temporary file and renames that over the target, then
 * notes the change for the parsed-file caches. The object holds nothing but the folder path, so
 * each call sees the folder as it is then.
 */
#include "multidim/storage/meta_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/directories.h"
#include "foundation/log_files.h"
#include "multidim/storage/meta_document.h"
#include "multidim/storage/meta_generation.h"
#include "multidim/storage/meta_rows.h"
#include "multidim/storage/meta_storage_direct.h"
#include "platform/file_lookup.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// One "name=value" line per root attribute: name="A" type="B" gives "name=A", CR LF, "type=B", CR
// LF. Line breaks inside a value become blanks, since they would otherwise read as the start of
// another attribute.
std::string HeaderText(pugi::xml_node root) {
  std::string text;
  for (pugi::xml_attribute attribute : root.attributes()) {
    std::string value = Utf8ToAnsi(attribute.value());
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    text += Utf8ToAnsi(attribute.name()) + "=" + value + "\r\n";
  }
  return text;
}

// An empty list filters nothing out. The comparison is exact, so case counts here, unlike in file
// names.
bool Listed(const TStringArray& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Writes all bytes to the descriptor; false on an error.
bool WriteAll(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the loop drops what was taken and goes on; a call
  // interrupted by a signal is repeated.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Flushing the directory makes the rename itself last through a crash, as the file's own fsync
// covers only its contents. A folder that cannot be opened is passed over, for the document is
// already in place.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

TMDOMetaFolder::TMDOMetaFolder(std::string folder) : folder_(std::move(folder)) {
  // The other methods join folder and file name by plain concatenation, so the separator must be
  // there. An empty path stays empty and does not become "/".
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

TMDOMetaFolder::TMDOMetaFolder() : TMDOMetaFolder(MetaFolderPath()) {}

TStringArray TMDOMetaFolder::Documents() const {
  TStringArray names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    // Skipping names with a leading dot also hides the temporary files of a write in progress.
    if (name.empty() || name.front() == '.' || !entry.is_regular_file(error)) continue;
    names.push_back(name);
  }
  // Directory order is unspecified; sorting gives callers the same order each time.
  std::sort(names.begin(), names.end());
  return names;
}

std::string TMDOMetaFolder::Existing(const std::string& name) const {
  const std::optional<std::string> path = platform::FindEntryNoCase(folder_, name);
  std::error_code error;
  if (!path || !fs::is_regular_file(*path, error)) return {};
  return fs::path(*path).filename().string();
}

// Takes a name from Existing or Documents; the name is not checked again here.
std::string TMDOMetaFolder::Load(const std::string& file_name) const {
  TFileStream file(folder_ + file_name, TFileStream::Mode::kOpenRead);
  return ReadMetaStream(file);
}

// Appends each named document followed by its extensions. A name the folder lacks is skipped, a
// malformed one raises, and an empty list reads nothing.
void TMDOMetaFolder::Read(const TStringArray& names, TqelRecordset& rows) const {
  std::set<std::string> sent;
  const auto send = [&](const std::string& file_name) {
    // An extension may be both named and found through its main document: for "vendas.mdu" and
    // "vendas!extra.mdu" the second name adds no further row.
    if (!sent.insert(AnsiUpperCase(file_name)).second) return;
    AppendMetaDocument(rows, file_name, Load(file_name));
  };
  for (const std::string& name : names) {
    CheckDocumentName(name);
    const std::string file_name = Existing(name);
    if (file_name.empty()) continue;
    send(file_name);
    for (const std::string& extension : ListExtensions(file_name)) send(extension);
  }
}

void TMDOMetaFolder::ReadHeaders(const TStringArray& names, const TStringArray& element_names,
                                 TqelRecordset& rows) const {
  TStringArray files;
  for (const std::string& name : names) {
    CheckDocumentName(name);
    const std::string file_name = Existing(name);
    if (!file_name.empty()) files.push_back(file_name);
  }
  // Decided by the request, not by the files found: names that all turn out missing give no rows,
  // not the whole folder.
  const bool every = names.empty();
  if (every) files = Documents();
  for (const std::string& file_name : files) {
    TxpObjModelEx model;
    try {
      ParseMetaDocument(Load(file_name), model);
    } catch (const Exception& error) {
      // A document asked for by name must not fail silently, but one bad file must not spoil a
      // listing of the whole folder.
      if (!every) throw EXMLError("Erro carregando " + file_name + ":" + error.what());
      WriteLog(1, "MDMETA_HEADER_SKIPPED " + file_name + ": " + error.what());
      continue;
    }
    const pugi::xml_node root = model.DocumentElement();
    const std::string element = Utf8ToAnsi(root.name());
    if (!Listed(element_names, element)) continue;
    rows.AppendValues({Variant(file_name), Variant(element), Variant(HeaderText(root))});
  }
}

TStringArray TMDOMetaFolder::ListExtensions(const std::string& name) const {
  CheckDocumentName(name);
  const std::string prefix = ExtensionPrefix(name);
  TStringArray extensions;
  // For "vendas.mdu" the prefix is "vendas!", which "vendas!a!b.mdu" meets too, so one pass finds
  // nested extensions.
  for (const std::string& file_name : Documents()) {
    if (AnsiStartsText(file_name, prefix) && !AnsiSameText(file_name, name))
      extensions.push_back(file_name);
  }
  return extensions;
}

void TMDOMetaFolder::Write(const std::string& name, std::string_view text) const {
  CheckDocumentName(name);
  std::string bytes;
  try {
    bytes = EncodeMetaDocument(text);
    TxpObjModelEx model;
    ParseMetaDocument(bytes, model);
  } catch (const EXMLError& error) {
    throw EXMLError("Erro gravando " + name + ":" + error.what());
  }
  CreateDirectoryPath(folder_);
  const std::string existing = Existing(name);
  // Keeping the existing spelling makes a write under another case replace the document instead of
  // adding a second one beside it.
  const std::string target = folder_ + (existing.empty() ? name : existing);
  // The temporary file lies in the same folder because rename replaces a file in one step only
  // within a file system; readers meet the old document or the new one, never half of either.
  std::string temporary = folder_ + ".mdmeta-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw EWriteError("Erro gravando " + name + ": " + std::strerror(errno));
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // Saved at once, as close may overwrite errno before the message is made.
  const int saved_errno = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = written ? errno : saved_errno;
    ::unlink(temporary.c_str());
    throw EWriteError("Erro gravando " + name + ": " + std::strerror(error));
  }
  SyncFolder(folder_);
  // Every process that parsed the document before reads it again at its next use.
  NoteMetaDocumentWritten(folder_);
}

}  // namespace qel
