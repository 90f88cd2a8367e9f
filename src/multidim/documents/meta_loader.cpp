// The loader over a metadata storage; see meta_loader.h.
#include "multidim/documents/meta_loader.h"

#include "foundation/exception.h"
#include "multidim/documents/object_reader.h"
#include "multidim/documents/universe_reader.h"
#include "multidim/model/universe.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel {

namespace {

// Runs read; a failure that does not name the document yet is raised again naming it.
template <typename Read>
void Reading(const std::string& document, Read&& read) {
  const std::string prefix = "Erro carregando " + document + ":";
  try {
    read();
  } catch (const Exception& error) {
    if (std::string_view(error.what()).starts_with(prefix)) throw;
    throw Exception(prefix + error.what(), error.ClassName());
  }
}

}  // namespace

void TMDMetaLoader::LoadUniverse(TMDUniverse& universe, const std::string& file_name, bool merge) {
  Reading(file_name, [&] { ReadUniverseDocument(universe, file_name, merge, *storage_); });
}

void TMDMetaLoader::LoadNamespace(TMDUniverse& universe, const std::string& file_name, bool merge) {
  Reading(file_name, [&] { ReadNamespaceDocument(universe, file_name, merge, *storage_); });
}

void TMDMetaLoader::LoadObject(TMDO& mdo, const std::string& file_name, bool merge) {
  Reading(file_name, [&] { ReadObjectDocument(mdo, file_name, merge, *storage_); });
}

void TMDMetaLoader::LoadClass(TMDO& mdo, const std::string& file_name, bool merge) {
  Reading(file_name, [&] { ReadClassDocument(mdo, file_name, merge, *storage_); });
}

std::shared_ptr<const TFieldsList> TMDMetaLoader::FindColumns(const std::string& key) {
  const TCacheHold hold(key);
  return hold.As<const TFieldsList>();
}

void TMDMetaLoader::KeepColumns(const std::string& key, std::shared_ptr<const TFieldsList> columns) {
  TCacheHold hold(key);
  if (!hold.Object()) hold.Keep(std::const_pointer_cast<TFieldsList>(std::move(columns)));
}

std::vector<TMDObjectHeader> TMDMetaLoader::ReadHeaders(const std::string& kind) {
  std::vector<TMDObjectHeader> headers;
  for (const TMDOHeaderInfo& info : storage_->ReadHeaders({}, {kind})) {
    TMDObjectHeader& header = headers.emplace_back();
    header.ObjectName = info.object_name;
    for (const TMDOHeaderInfoAttribute& attribute : info.attributes) {
      header.Attributes.emplace_back(attribute.name, attribute.value);
    }
  }
  return headers;
}

void UseMetaStorage(TMDUniverse& universe, ComPtr<IMDOMetaStorage> storage) {
  universe.SetLoader(std::make_shared<TMDMetaLoader>(std::move(storage)));
}

}  // namespace qel
