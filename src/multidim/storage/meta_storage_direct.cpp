/*
 * Serves documents as read streams straight from one folder, with nothing cached and nothing
 * written. Open does the work; listing, headers, prefetching and the target are empty answers,
 * while Save and Delete raise an error, so callers of the common interface must expect a refusal
 * there.
 */
#include "multidim/storage/meta_storage_direct.h"

#include <filesystem>

#include "foundation/ansi_case.h"
#include "multidim/storage/meta_document.h"
#include "platform/file_lookup.h"
#include "platform/program.h"

namespace qel {

std::string MetaFolderPath() {
  return platform::ProgramFolder() + "mdmeta/";
}

ComPtr<IMDOMetaStorage> TMDOMetaStorageDirect::Create() {
  return CreateOn(MetaFolderPath());
}

ComPtr<IMDOMetaStorage> TMDOMetaStorageDirect::CreateOn(std::string folder) {
  // "docs" becomes "docs/" and "docs/" stays as it is; an empty folder stays empty instead of
  // turning into the root "/".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return ComPtr<IMDOMetaStorage>(new TMDOMetaStorageDirect(std::move(folder)));
}

HRESULT TMDOMetaStorageDirect::QueryInterface(const TGUID& iid, void** object) {
  return QueryOneInterface<IMDOMetaStorage>(this, IID_IMDOMetaStorage, iid, object);
}

TStringArray TMDOMetaStorageDirect::ListExtensions(const std::string&) {
  return {};
}

TMDOHeaderInfoArray TMDOMetaStorageDirect::ReadHeaders(const TStringArray&, const TStringArray&) {
  return {};
}

void TMDOMetaStorageDirect::Prefetch(const TStringArray&) {}

std::unique_ptr<TStream> TMDOMetaStorageDirect::Open(const std::string& name, TStringArray*) {
  // Tested before the name check and the folder look-up, so a file of either name in the folder
  // has no effect.
  if (AnsiSameText(name, "kpigroups") || AnsiSameText(name, "kpis")) {
    return std::make_unique<TMemoryStream>();
  }
  CheckDocumentName(name);
  const std::optional<std::string> path = platform::FindEntryNoCase(folder_, name);
  std::error_code error;
  // The error_code overload keeps a file system failure from raising its own exception; a folder
  // bearing the document's name counts as missing too.
  if (!path || !std::filesystem::is_regular_file(*path, error)) throw MissingDocumentError(name);
  try {
    return std::make_unique<TFileStream>(*path, TFileStream::Mode::kOpenRead);
  } catch (const EFOpenError&) {
    // The file can vanish or be unreadable after the test above, and callers then get the same
    // error as for a missing document.
    throw MissingDocumentError(name);
  }
}

void TMDOMetaStorageDirect::Save(const std::string&, TStream&) {
  throw EMDOMetaStorageError("Save() not implemented in TMDOMetaStorageDirect");
}

void TMDOMetaStorageDirect::Delete(const std::string&) {
  throw EMDOMetaStorageError("Delete() not implemented in TMDOMetaStorageDirect");
}

void TMDOMetaStorageDirect::SetTarget(const std::string&) {}

std::string TMDOMetaStorageDirect::GetTarget() {
  return {};
}

}  // namespace qel
