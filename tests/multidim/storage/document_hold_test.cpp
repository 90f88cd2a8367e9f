// Documents as the loaders take them: parsed once per process through the parsed-file
// cache, with the extension list the storage gave, from real files through both storages.
#include "multidim/storage/document_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/scratch_folder.h"
#include "multidim/storage/folder_call_provider.h"
#include "multidim/storage/meta_storage_broker.h"
#include "multidim/storage/meta_storage_direct.h"

namespace qel::test {
namespace {

// Every test starts with an empty cache and a scratch folder with one universe document and one
// extension of it, tied to it by the "vendas!" prefix. The cache outlives the fixture, so it is
// cleared before and after each test; otherwise the entry counts would depend on what ran earlier.
class DocumentHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Valid());
    CacheClear();
    folder_.WriteFile("vendas.mdu", "<cube><objects/></cube>");
    folder_.WriteFile("vendas!extra.mdu", "<cube><measures/></cube>");
  }
  void TearDown() override { CacheClear(); }

  std::string Path() const { return folder_.Path().string() + "/"; }
  // A broker storage of its own over the folder, and the provider that counts its calls.
  std::pair<ComPtr<IMDOMetaStorage>, ComPtr<FolderCallProvider>> BrokerStorage() const {
    // The pair keeps its own reference beside the one given to the storage, so a test can still
    // read the recorded calls after loading.
    ComPtr<FolderCallProvider> provider(new FolderCallProvider(Path()));
    return {TMDOMetaStorage::Create(ComPtr<ICallProvider>(provider.Get())), provider};
  }

  ScratchFolder folder_;
};

TEST_F(DocumentHoldTest, SixteenLoadersAskTheStorageOnce) {
  constexpr int kThreads = 16;
  std::atomic<int> calls{0};
  std::atomic<int> ready{0};
  // Both vectors get their full size before any thread starts, and each thread writes only its own
  // slot, so they need no lock.
  std::vector<const TxpObjModelEx*> documents(kThreads);
  std::vector<TStringArray> extensions(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has a storage and a provider of its own, so a total of one call can only come
      // from sharing across the process.
      const auto [storage, provider] = BrokerStorage();
      // A start gate: each thread spins until all sixteen have arrived, so that the loads overlap
      // instead of running one after another.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      const TDocumentHold hold(*storage, "vendas.mdu", "uext.");
      documents[i] = &hold.Document();
      extensions[i] = hold.Extensions();
      calls += static_cast<int>(provider->calls.size());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Fifteen loaders made no call, and the extension list came without a second one.
  EXPECT_EQ(calls.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    // Equal addresses mean one parsed object was shared. The holds are gone by now, so the
    // pointers are compared but not followed.
    EXPECT_EQ(documents[i], documents[0]);
    EXPECT_EQ(extensions[i], TStringArray{"vendas!extra.mdu"});
  }
  EXPECT_EQ(CacheEntryCount(), 2);
}

TEST_F(DocumentHoldTest, TheFolderStorageGivesTheSameDocument) {
  const ComPtr<IMDOMetaStorage> storage = TMDOMetaStorageDirect::CreateOn(Path());
  const TDocumentHold hold(*storage, "vendas.mdu", "uext.");
  EXPECT_STREQ(hold.Document().DocumentElement().name(), "cube");
  // The extension file is in the folder here too, but this storage lists none, unlike the broker
  // storage above.
  EXPECT_TRUE(hold.Extensions().empty());
}

struct FailedLoad {
  const char* label;
  std::string name;
  std::string bytes;  // empty: no such file
  std::string message;
  std::string class_name;
};

void PrintTo(const FailedLoad& c, std::ostream* os) { *os << c.name; }

// DocumentHoldTest is already a googletest Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FailedLoadTest : public DocumentHoldTest, public ::testing::WithParamInterface<FailedLoad> {};

TEST_P(FailedLoadTest, NamesTheDocumentAndLeavesNothing) {
  if (!GetParam().bytes.empty()) folder_.WriteFile(GetParam().name, GetParam().bytes);
  const ComPtr<IMDOMetaStorage> direct = TMDOMetaStorageDirect::CreateOn(Path());
  const auto broker = BrokerStorage();
  // The second storage loads the same name after the first has failed, so a leftover of the first
  // failure would show in the second pass.
  for (IMDOMetaStorage* storage : {direct.Get(), broker.first.Get()}) {
    try {
      TDocumentHold hold(*storage, GetParam().name, "mext.");
      ADD_FAILURE() << "loaded";
    } catch (const Exception& error) {
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the document's name.
      EXPECT_EQ(std::string(error.what()).rfind("Erro carregando " + GetParam().name + ":", 0), 0u)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
          << error.what();
      EXPECT_EQ(error.ClassName(), GetParam().class_name);
    }
    EXPECT_EQ(CacheEntryCount(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, FailedLoadTest,
    ::testing::Values(FailedLoad{"Missing", "cliente.mdo", "", "cliente.mdo", "EFOpenError"},
                      FailedLoad{"Malformed", "cliente.mdo", "<dimension><tables></dimension>",
                                 "XML parse error", "EXMLError"},
                      FailedLoad{"Deep", "cliente.mdo",
                                 [] {
                                   // One hundred levels, properly closed, so depth is the only
                                   // thing wrong with the text.
                                   std::string text;
                                   for (int i = 0; i < 100; ++i) text += "<a>";
                                   for (int i = 0; i < 100; ++i) text += "</a>";
                                   return text;
                                 }(),
                                 "nested deeper than 64 levels", "EXMLError"},
                      FailedLoad{"EntityExpansion", "cliente.mdo",
                                 "<!DOCTYPE d [<!ENTITY a \"aaaa\">]><dimension caption=\"&a;\"/>",
                                 "document type declarations", "EXMLError"}),
    [](const ::testing::TestParamInfo<FailedLoad>& info) { return std::string(info.param.label); });

// A document that draws in itself would wait for its own hold: it fails instead.
TEST_F(DocumentHoldTest, ADocumentThatIncludesItselfFails) {
  const ComPtr<IMDOMetaStorage> storage = TMDOMetaStorageDirect::CreateOn(Path());
  // This hold must stay in scope: the next line asks for the same document on the same thread
  // while it is held.
  const TDocumentHold outer(*storage, "vendas.mdu", "uext.");
  EXPECT_THROW(TDocumentHold(*storage, "vendas.mdu", "uext."), ECacheReentryError);
  // A different document can still be loaded under the outer hold, so the refusal goes by document
  // and not by thread.
  const TDocumentHold extension(*storage, "vendas!extra.mdu", "uext.");
  EXPECT_STREQ(extension.Document().DocumentElement().first_child().name(), "measures");
}

}  // namespace
}  // namespace qel::test
