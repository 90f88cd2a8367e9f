// The two metadata storages and the broker's side of their methods, over real folders:
// the folder storage reads the folder itself; the broker storage reads through a call
// provider that answers from the folder in this process as the broker's methods answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/scratch_folder.h"
#include "multidim/storage/folder_call_provider.h"
#include "multidim/storage/meta_document.h"
#include "multidim/storage/meta_folder.h"
#include "multidim/storage/meta_rows.h"
#include "multidim/storage/meta_storage_broker.h"
#include "multidim/storage/meta_storage_direct.h"

namespace qel::test {
namespace {

// Runs the folder storage, the folder-side reader and writer, and the broker storage against the
// same four files, which the fixture writes into a scratch folder before each test. The direct
// tests go from the storage to the disk, while the broker tests go through a FolderCallProvider
// whose recorded calls show whether a document came from memory or was asked for again. The file
// names mix upper and lower case, so a test can ask in another case and prove that the lookup
// ignores it.
const std::string kUniverse =
    "<cube><objects><object fullname=\"vendas$cliente\"/></objects></cube>";
// Stored as "Vendas!Extra.mdu", this counts as an extension of "vendas.mdu": the part before "!"
// matches the document's name in spite of the capital.
const std::string kExtension =
    "<cube><measures><measure name=\"total\" expression=\"sum(v.x)\"/></measures></cube>";
const std::string kHeader = "<fact implements=\"IVenda\" caption=\"Vendas\"/>";

class MetaFolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Valid());
    // RefusedWriteTest counts exactly four entries in the folder, so a file added to or taken from
    // this set changes that number too.
    folder_.WriteFile("vendas.mdu", kUniverse);
    folder_.WriteFile("Vendas!Extra.mdu", kExtension);
    folder_.WriteFile("pedido.mdo", kHeader);
    folder_.WriteFile("kpis", "<kpis/>");
  }
  // The closing slash lets callers append a name directly, as in Path() + "no-such-folder/".
  std::string Path() const { return folder_.Path().string() + "/"; }

  ScratchFolder folder_;
};

// ---- the folder storage ----

using DirectStorageTest = MetaFolderFixture;

TEST_F(DirectStorageTest, OpensDocumentsWithoutRegardToCase) {
  const ComPtr<IMDOMetaStorage> storage = TMDOMetaStorageDirect::CreateOn(Path());
  // Filled beforehand so that a list left untouched can be told from one that was emptied: this
  // storage does not report extensions when it opens a document.
  TStringArray extensions{"left alone"};
  const std::unique_ptr<TStream> stream = storage->Open("VENDAS.MDU", &extensions);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadMetaStream(*stream), kUniverse);
  EXPECT_EQ(extensions, TStringArray{"left alone"});
  // Both answers are empty although the folder holds "Vendas!Extra.mdu" and a document with a fact
  // root; this storage offers neither listing.
  EXPECT_TRUE(storage->ListExtensions("vendas.mdu").empty());
  EXPECT_TRUE(storage->ReadHeaders({}, {"fact"}).empty());
  EXPECT_EQ(storage->GetTarget(), "");
}

TEST_F(DirectStorageTest, StorageDocumentsOpenEmptyWithoutTheDisk) {
  // The folder does not exist, so a read from disk could not succeed; a stream coming back shows
  // these names are answered before any file is looked for.
  const ComPtr<IMDOMetaStorage> storage =
      TMDOMetaStorageDirect::CreateOn(Path() + "no-such-folder/");
  for (const char* name : {"KPIS", "kpigroups"}) {
    const std::unique_ptr<TStream> stream = storage->Open(name, nullptr);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Size(), 0);
  }
}

TEST_F(DirectStorageTest, RefusesWhatItCannotServe) {
  const ComPtr<IMDOMetaStorage> storage = TMDOMetaStorageDirect::CreateOn(Path());
  // A plain EXPECT_THROW would not do, because the message matters: it must name the document and
  // must not contain the folder's path.
  try {
    storage->Open("missing.mdo", nullptr);
    FAIL() << "opened";
  } catch (const EFOpenError& error) {
    EXPECT_NE(std::string(error.what()).find("missing.mdo"), std::string::npos);
    EXPECT_EQ(std::string(error.what()).find(Path()), std::string::npos)
        << "names the server's folder";
  }
  // A directory with a document's name is refused with the same error as a missing file.
  std::filesystem::create_directory(folder_ / "folder.mdo");
  EXPECT_THROW(storage->Open("folder.mdo", nullptr), EFOpenError);
  // A name with a path in it fails the name check, which has its own error type, and not the
  // attempt to open.
  EXPECT_THROW(storage->Open("../vendas.mdu", nullptr), EMDOMetaNameError);
  TMemoryStream stream;
  EXPECT_THROW(storage->Save("vendas.mdu", stream), EMDOMetaStorageError);
  EXPECT_THROW(storage->Delete("vendas.mdu"), EMDOMetaStorageError);
}

// ---- the broker's side ----

using MetaFolderTest = MetaFolderFixture;

TEST_F(MetaFolderTest, ReadAnswersADocumentWithItsExtensions) {
  auto rows = NewMetaDocumentRows();
  // Three names give two rows: the second repeats the first in another case and adds nothing, the
  // unknown one is passed over without an error, and the extension nobody named follows its
  // document.
  TMDOMetaFolder(Path()).Read({"vendas.mdu", "VENDAS.mdu", "unknown.mdu"}, *rows);
  ASSERT_EQ(rows->GetRecordCount(), 2);
  rows->First();
  EXPECT_EQ(FieldBytes(*rows, kMdmetaObjName), "vendas.mdu");
  EXPECT_EQ(FieldBytes(*rows, kMdmetaData), kUniverse);
  rows->Next();
  EXPECT_EQ(FieldBytes(*rows, kMdmetaObjName), "Vendas!Extra.mdu");
  EXPECT_EQ(FieldBytes(*rows, kMdmetaData), kExtension);
}

TEST_F(MetaFolderTest, HeadersListRootElementsAndAttributes) {
  // The root is never closed. With no names given the listing passes over such a document, and the
  // "fact" filter leaves out the cube and kpis roots, so one row remains.
  folder_.WriteFile("broken.mdo", "<fact>");
  auto rows = NewMetaHeaderRows();
  TMDOMetaFolder(Path()).ReadHeaders({}, {"fact"}, *rows);
  ASSERT_EQ(rows->GetRecordCount(), 1);
  rows->First();
  EXPECT_EQ(FieldBytes(*rows, kMdmetaObjName), "pedido.mdo");
  EXPECT_EQ(FieldBytes(*rows, kMdmetaElementName), "fact");
  // Each attribute becomes an unquoted name=value line ended by CR LF, in document order.
  EXPECT_EQ(FieldBytes(*rows, kMdmetaData), "implements=IVenda\r\ncaption=Vendas\r\n");
  // A document asked for by name must be readable.
  EXPECT_THROW(TMDOMetaFolder(Path()).ReadHeaders({"broken.mdo"}, {}, *rows), EXMLError);
}

TEST_F(MetaFolderTest, WriteReplacesTheDocumentWhole) {
  const TMDOMetaFolder folder(Path());
  // The name differs from the file on disk only in case, so the write must land in the existing
  // "vendas.mdu" and create no second file.
  folder.Write("VENDAS.MDU", kExtension);
  EXPECT_EQ(ReadFileBytes(folder_ / "vendas.mdu"), kExtension);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "VENDAS.MDU"));
  folder.Write("novo.mdo", kHeader);
  EXPECT_EQ(ReadFileBytes(folder_ / "novo.mdo"), kHeader);
  EXPECT_EQ(folder.ListExtensions("vendas.mdu"), TStringArray{"Vendas!Extra.mdu"});
}

struct RefusedWrite {
  // Becomes the test's name suffix, so it must be unique in the list and hold only letters, digits
  // or underscores.
  const char* label;
  std::string name;
  std::string bytes;
};

// GoogleTest finds this by the argument's namespace. It prints the name alone, which keeps the
// 70000-character document out of failure messages.
void PrintTo(const RefusedWrite& c, std::ostream* os) { *os << c.name; }

class RefusedWriteTest : public MetaFolderFixture,
                         public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(RefusedWriteTest, ChangesNothing) {
  const auto before = ReadAllFilesUnder(folder_.Path());
  EXPECT_ANY_THROW(TMDOMetaFolder(Path()).Write(GetParam().name, GetParam().bytes));
  EXPECT_EQ(ReadAllFilesUnder(folder_.Path()), before);
  // Counts entries of every kind, so a folder or extra file left behind by a refused write is
  // noticed as well.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.Path()), {}), 4);
}

// The first three cases pair valid bytes with a bad name, the others a valid name with bad bytes.
// The last two are well-formed XML, so a check for well-formedness alone would let them through.
INSTANTIATE_TEST_SUITE_P(
    Writes, RefusedWriteTest,
    ::testing::Values(RefusedWrite{"ParentFolder", "../vendas.mdu", kUniverse},
                      RefusedWrite{"SubFolder", "x/vendas.mdu", kUniverse},
                      RefusedWrite{"Absolute", "/tmp/vendas.mdu", kUniverse},
                      RefusedWrite{"Malformed", "vendas.mdu", "<cube><objects></cube>"},
                      RefusedWrite{"Empty", "vendas.mdu", ""},
                      RefusedWrite{"EntityExpansion", "vendas.mdu",
                                   "<!DOCTYPE cube [<!ENTITY a \"aaaa\">]><cube caption=\"&a;\"/>"},
                      RefusedWrite{"HugeAttribute", "vendas.mdu",
                                   "<cube caption=\"" + std::string(70000, 'x') + "\"/>"}),
    [](const ::testing::TestParamInfo<RefusedWrite>& info) {
      return std::string(info.param.label);
    });

// ---- the broker storage ----

class BrokerStorageTest : public MetaFolderFixture {
 protected:
  // The base SetUp has to be called here or the folder stays empty. provider_ keeps the concrete
  // type so that tests can read its calls, and the target set last appears after the "@" in a
  // recorded call.
  void SetUp() override {
    MetaFolderFixture::SetUp();
    provider_ = ComPtr<FolderCallProvider>(new FolderCallProvider(Path()));
    storage_ = TMDOMetaStorage::Create(ComPtr<ICallProvider>(provider_.Get()));
    storage_->SetTarget("127.0.0.1:6015");
  }
  // The cast is unchecked and relies on storage_ coming from TMDOMetaStorage::Create.
  TMDOMetaStorage& Storage() { return static_cast<TMDOMetaStorage&>(*storage_); }

  ComPtr<FolderCallProvider> provider_;
  ComPtr<IMDOMetaStorage> storage_;
};

TEST_F(BrokerStorageTest, PrefetchedDocumentsOpenFromMemory) {
  // One call fetches the document and its extension rows together, so the later Open can fill the
  // extension list without a second call.
  storage_->Prefetch({"vendas.mdu"});
  ASSERT_EQ(provider_->calls.size(), 1u);
  TStringArray extensions;
  const std::unique_ptr<TStream> stream = storage_->Open("vendas.mdu", &extensions);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadMetaStream(*stream), kUniverse);
  EXPECT_EQ(extensions, TStringArray{"Vendas!Extra.mdu"});
  EXPECT_EQ(provider_->calls.size(), 1u) << "asked the broker again";
  EXPECT_EQ(provider_->calls.front(), std::string(kMdmetaRead) + "@127.0.0.1:6015");
}

TEST_F(BrokerStorageTest, OpenAsksTheBrokerOnceAndKeepsTheRows) {
  TStringArray extensions;
  const std::unique_ptr<TStream> stream = storage_->Open("VENDAS.mdu", &extensions);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadMetaStream(*stream), kUniverse);
  EXPECT_EQ(extensions, TStringArray{"Vendas!Extra.mdu"});
  // Two rows: the universe and its extension. The next Open finds the extension among them, again
  // in another case, and the call count stays at one.
  EXPECT_EQ(Storage().CachedRows(), 2);
  const std::unique_ptr<TStream> extension = storage_->Open("vendas!extra.mdu", nullptr);
  ASSERT_TRUE(extension);
  EXPECT_EQ(ReadMetaStream(*extension), kExtension);
  EXPECT_EQ(provider_->calls.size(), 1u);
}

TEST_F(BrokerStorageTest, UnknownDocumentOpensAsNothing) {
  // An unknown document gives a null stream here, where the folder storage throws EFOpenError, so
  // callers must test the result.
  EXPECT_EQ(storage_->Open("unknown.mdo", nullptr), nullptr);
  EXPECT_EQ(Storage().CachedRows(), 0);
  EXPECT_THROW(storage_->Open("../vendas.mdu", nullptr), EMDOMetaNameError);
}

TEST_F(BrokerStorageTest, HeadersSplitTheirLinesAtTheFirstEquals) {
  // The second attribute travels as "formula=a=b"; split at the first "=" it gives "formula" and
  // "a=b", while a split at the last would give "formula=a" and "b".
  folder_.WriteFile("venda.mdo", "<fact implements=\"IVenda\" formula=\"a=b\"/>");
  const TMDOHeaderInfoArray headers = storage_->ReadHeaders({"venda.mdo", "pedido.mdo"}, {"fact"});
  ASSERT_EQ(headers.size(), 2u);
  // The object name comes without ".mdo", and the headers follow the order of the request, which
  // here is not alphabetical.
  EXPECT_EQ(headers[0].object_name, "venda");
  EXPECT_EQ(headers[0].element_name, "fact");
  ASSERT_EQ(headers[0].attributes.size(), 2u);
  EXPECT_EQ(headers[0].attributes[0].name, "implements");
  EXPECT_EQ(headers[0].attributes[0].value, "IVenda");
  EXPECT_EQ(headers[0].attributes[1].name, "formula");
  EXPECT_EQ(headers[0].attributes[1].value, "a=b");
  EXPECT_EQ(headers[1].object_name, "pedido");
}

TEST_F(BrokerStorageTest, SaveWritesAndListsExtensions) {
  TMemoryStream stream;
  stream.WriteBuffer(kHeader.data(), static_cast<int64_t>(kHeader.size()));
  storage_->Save("vendas!novo.mdu", stream);
  EXPECT_EQ(ReadFileBytes(folder_ / "vendas!novo.mdu"), kHeader);
  EXPECT_EQ(storage_->ListExtensions("vendas.mdu"),
            (TStringArray{"Vendas!Extra.mdu", "vendas!novo.mdu"}));
  // Delete on the broker storage returns without an error and leaves the file in place, whereas
  // the folder storage throws.
  storage_->Delete("vendas!novo.mdu");
  EXPECT_TRUE(std::filesystem::exists(folder_ / "vendas!novo.mdu"));
}

TEST(StringArrayFormTest, NamesTravelThereAndBack) {
  // An empty name between two others and a byte outside ASCII must both survive the trip, so the
  // form may neither drop empty items nor re-encode the text.
  const TStringArray names{"vendas.mdu", "", "pa\xE7o.mdo"};
  EXPECT_EQ(StringArrayOf(StringArrayForm(names)), names);
  EXPECT_TRUE(StringArrayOf(StringArrayForm({})).empty());
  EXPECT_TRUE(StringArrayOf("").empty());
}

}  // namespace
}  // namespace qel::test
