// A scratch "mdmeta" folder of small documents and universes reading it through the folder
// storage or, for the storage documents "kpigroups" and "kpis", through the broker storage
// answered from the same folder. The parsed-file cache is process-wide: each test starts
// and ends with it empty, so documents of the same name never leak between tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/scratch_folder.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/model/universe.h"
#include "multidim/storage/folder_call_provider.h"
#include "multidim/storage/meta_storage_broker.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::test {

using TDocuments = std::vector<std::pair<std::string, std::string>>;

inline TFieldsSchema Column(std::string name) {
  TFieldsSchema column;
  column.Name = std::move(name);
  return column;
}

// A universe whose data source has the columns given per table.
class TColumnsUniverse : public TMDUniverse {
 public:
  std::map<std::string, TFieldsList> Columns;
  void GetTableFields(const std::string& table_name, TFieldsList& fields) override {
    const auto found = Columns.find(table_name);
    if (found != Columns.end()) fields = found->second;
  }
};

class DocumentsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Valid());
    CacheClear();
  }
  void TearDown() override { CacheClear(); }

  void Write(const TDocuments& documents) {
    for (const auto& [name, text] : documents) folder_.WriteFile(name, text);
  }
  std::string Folder() const { return folder_.Path().string() + "/"; }

  // The universe reading the folder (through_methods: through the broker storage).
  void Use(TMDUniverse& universe, bool through_methods = false) {
    if (through_methods) {
      ComPtr<ICallProvider> provider(new FolderCallProvider(Folder()));
      UseMetaStorage(universe, TMDOMetaStorage::Create(provider));
    } else {
      UseMetaStorage(universe, TMDOMetaStorageDirect::CreateOn(Folder()));
    }
  }
  std::unique_ptr<TMDUniverse> Load(const std::string& document, bool through_methods = false) {
    auto universe = std::make_unique<TMDUniverse>();
    Use(*universe, through_methods);
    universe->LoadFromFile(document);
    return universe;
  }

  ScratchFolder folder_;
};

}  // namespace qel::test
