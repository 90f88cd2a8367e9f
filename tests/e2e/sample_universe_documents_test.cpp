// Universe documents written through "qelsystem.mdmeta.write" on the real broker, read back
// by the universe road over HTTP: a written document is served by the next request (the
// broker is not restarted, and in multi-process mode the process that wrote it is not the
// one that serves it), so is a file copied over a document in place, it is stored in the
// encoding it declares, what is no well-formed document (or not in the encoding it
// declares) or has no usable name is refused with its reason, and an object whose document
// fails to load answers its failure (a server error) at every request until the document
// is mended; a file copied in by hand whose bytes are not in the encoding it declares is
// refused as its write would be. Every universe the sample ships answers each entity set
// it lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_users.h"
#include "foundation/scratch_folder.h"
#include "multidim/storage/meta_storage_broker.h"

namespace qel::test {
namespace {

class SampleUniverseDocumentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QELInterfaces();
    sample_ = new SampleBroker(SampleBroker::kShippedSettings);
    if (!sample_->Made()) return;
    http_port_ = FreePort();
    // A universe reads the data source of its name: those the tests write read the sample's.
    sample_->WriteDataSources({{"sample", "data/sample.fdb"},
                               {"castelwyn", "data/sample.fdb"},
                               {"written", "data/sample.fdb"},
                               {"mending", "data/sample.fdb"},
                               {"copied", "data/sample.fdb"},
                               {"handcopied", "data/sample.fdb"}});
    WriteGatewaySettings(sample_->Folder().Path(),
                         {.port = http_port_, .address = "127.0.0.1", .closed_to_anonymous = true});
    failure_ = PrepareSampleUsers(*sample_);
    if (!failure_.empty()) return;
    sample_->Start();
    if (!sample_->Started()) {
      failure_ = "the broker did not start: " + sample_->Folder().Stderr();
      return;
    }
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      answered = Curl("/api/logout").status == 400;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answered) {
      failure_ = "the gateway did not answer";
      return;
    }
    session_ = LoginSession(Curl, "admin/" + sample_->Passwords().at("admin"));
    admin_ = new ThreadLogin();
    failure_ = admin_->LogIn(sample_->Port(), "admin", sample_->Passwords().at("admin"), "");
  }
  static void TearDownTestSuite() {
    delete admin_;
    admin_ = nullptr;
    if (sample_ != nullptr) sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(failure_, "");
    ASSERT_FALSE(session_.empty());
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls = 0;
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }
  static HttpReply Get(const std::string& path) {
    return Curl(path, {"-H", "QEL-Session: " + session_});
  }

  // The administrator's write through the broker's method; the error text, empty when written.
  static std::string Write(const std::string& name, const std::string& text) {
    try {
      const ComPtr<IMDOMetaStorage> storage = TMDOMetaStorage::Create();
      storage->SetTarget("127.0.0.1:" + std::to_string(sample_->Port()));
      TMemoryStream stream;
      stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
      stream.SetPosition(0);
      storage->Save(name, stream);
      return {};
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  static std::string Folder() { return sample_->Folder().Path() + "/mdmeta"; }

  // The entity sets a universe's service root lists.
  static std::vector<std::string> EntitySets(const std::string& universe) {
    const HttpReply reply = Get("/api/" + universe);
    std::vector<std::string> sets;
    if (reply.status != 200) return {"status " + std::to_string(reply.status) + ": " + reply.body};
    const std::string open = "\"EntitySets\":[";
    size_t at = reply.body.find(open);
    if (at == std::string::npos) return {reply.body};
    at += open.size();
    const size_t end = reply.body.find(']', at);
    for (size_t quote = reply.body.find('"', at); quote < end; quote = reply.body.find('"', quote + 1)) {
      const size_t close = reply.body.find('"', quote + 1);
      sets.push_back(reply.body.substr(quote + 1, close - quote - 1));
      quote = close;
    }
    return sets;
  }

  static SampleBroker* sample_;
  static ThreadLogin* admin_;
  static int32_t http_port_;
  static std::string session_;
  static std::string failure_;
};

SampleBroker* SampleUniverseDocumentsTest::sample_ = nullptr;
ThreadLogin* SampleUniverseDocumentsTest::admin_ = nullptr;
int32_t SampleUniverseDocumentsTest::http_port_ = 0;
std::string SampleUniverseDocumentsTest::session_;
std::string SampleUniverseDocumentsTest::failure_;

std::string UniverseOf(const std::vector<std::string>& objects) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cube><transforms>"
      "<transform name=\"upper\" description=\"upper(%s)\"/></transforms><objects>";
  for (const std::string& object : objects) text += "<object fullname=\"" + object + "\"/>";
  return text + "</objects></cube>";
}

// The aliases of the objects a universe document names ("fullname" is alias$name).
std::set<std::string> ObjectAliases(const std::string& document) {
  std::set<std::string> aliases;
  const std::string key = "fullname=\"";
  for (size_t at = document.find(key); at != std::string::npos; at = document.find(key, at + 1)) {
    const size_t start = at + key.size();
    aliases.insert(document.substr(start, document.find('$', start) - start));
  }
  return aliases;
}

// Each universe document of the sample: its service root lists a set for each of its
// objects, and each answers rows. ("sample" is also the sample's library, whose own set
// is no object of the universe.)
TEST_F(SampleUniverseDocumentsTest, EveryShippedUniverseAnswersEachSetItLists) {
  int universes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QEL_SAMPLE_MDMETA)) {
    if (entry.path().extension() != ".mdu") continue;
    const std::string universe = entry.path().stem().string();
    SCOPED_TRACE(universe);
    ++universes;
    const std::vector<std::string> listed = EntitySets(universe);
    const std::set<std::string> objects = ObjectAliases(ReadFileBytes(entry.path().string()));
    ASSERT_FALSE(objects.empty());
    std::vector<std::string> sets;
    for (const std::string& set : listed)
      if (objects.count(set) != 0) sets.push_back(set);
    EXPECT_EQ(std::set<std::string>(sets.begin(), sets.end()), objects);
    for (const std::string& set : sets) {
      const HttpReply reply = Get("/api/" + universe + "/" + set + "?$top=2");
      EXPECT_EQ(reply.status, 200) << universe << "/" << set << ": " << reply.body;
      EXPECT_EQ(reply.body.find("Unknown data source"), std::string::npos) << reply.body;
    }
  }
  EXPECT_GE(universes, 2);
}

// The universe is read once and kept between requests; a document written since is what
// the next request reads, in whichever process serves it.
TEST_F(SampleUniverseDocumentsTest, AWrittenDocumentIsServedAtOnce) {
  ASSERT_EQ(Write("written.mdu", UniverseOf({"customers$customers"})), "");
  EXPECT_EQ(EntitySets("written"), std::vector<std::string>{"customers"});
  EXPECT_EQ(EntitySets("written"), std::vector<std::string>{"customers"});
  ASSERT_EQ(Write("written.mdu", UniverseOf({"customers$customers", "products$products"})), "");
  EXPECT_EQ(EntitySets("written"), (std::vector<std::string>{"customers", "products"}));
  // An object document changed under a loaded universe: its new caption is what the EDMX
  // of the next request describes.
  const std::string products = ReadFileBytes(std::string(QEL_SAMPLE_MDMETA) + "/products.mdo");
  std::string renamed = products;
  renamed.replace(renamed.find("Units in stock"), 14, "Units kept");
  ASSERT_EQ(Get("/api/written/$help").body.find("Units kept"), std::string::npos);
  ASSERT_EQ(Write("products.mdo", renamed), "");
  EXPECT_NE(Get("/api/written/$help").body.find("Units kept"), std::string::npos);
  ASSERT_EQ(Write("products.mdo", products), "");
  EXPECT_EQ(Get("/api/written/$help").body.find("Units kept"), std::string::npos);
  std::filesystem::remove(Folder() + "/written.mdu");
}

// A document overwritten in place by a file copied over it (its folder unchanged, no
// write counted) is what the next request reads, in whichever process serves it.
TEST_F(SampleUniverseDocumentsTest, ADocumentCopiedOverIsServedAtOnce) {
  const std::string target = Folder() + "/copied.mdu";
  const std::string source = sample_->Folder().Path() + "/copied-source.mdu";
  const auto copy_over = [&](const std::string& text) {
    testing::WriteFile(source, text);
    return std::system(("cp '" + source + "' '" + target + "'").c_str());
  };
  ASSERT_EQ(copy_over(UniverseOf({"customers$customers"})), 0);
  EXPECT_EQ(EntitySets("copied"), std::vector<std::string>{"customers"});
  EXPECT_EQ(EntitySets("copied"), std::vector<std::string>{"customers"});
  ASSERT_EQ(copy_over(UniverseOf({"customers$customers", "products$products"})), 0);
  EXPECT_EQ(EntitySets("copied"), (std::vector<std::string>{"customers", "products"}));
  // An object document copied over under a loaded universe: its new caption is what the
  // next request describes, and the old one again after the original is copied back.
  const std::string products = ReadFileBytes(Folder() + "/products.mdo");
  std::string renamed = products;
  renamed.replace(renamed.find("Units in stock"), 14, "Units copied in");
  ASSERT_EQ(Get("/api/copied/$help").body.find("Units copied in"), std::string::npos);
  testing::WriteFile(source, renamed);
  ASSERT_EQ(std::system(("cp '" + source + "' '" + Folder() + "/products.mdo'").c_str()), 0);
  EXPECT_NE(Get("/api/copied/$help").body.find("Units copied in"), std::string::npos);
  testing::WriteFile(source, products);
  ASSERT_EQ(std::system(("cp '" + source + "' '" + Folder() + "/products.mdo'").c_str()), 0);
  EXPECT_EQ(Get("/api/copied/$help").body.find("Units copied in"), std::string::npos);
  std::filesystem::remove(target);
}

// The method's text is the document's bytes, stored as they are in the encoding the
// document declares (UTF-8 when it declares none); bytes that are not in that encoding are
// refused below, never guessed at.
TEST_F(SampleUniverseDocumentsTest, TheDocumentIsStoredInTheEncodingItDeclares) {
  struct EncodingCase {
    const char* label;
    std::string sent;
  };
  const std::string body = "<cube caption=\"Opera\xE7\xF5" "es\"><objects/></cube>";
  const std::string utf8_body = "<cube caption=\"Opera\xC3\xA7\xC3\xB5" "es\"><objects/></cube>";
  const EncodingCase cases[] = {
      {"DeclaredUtf8", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + utf8_body},
      {"NoDeclaration", utf8_body},
      {"DeclaredLatin", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body},
      {"DeclaredWindows1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body},
  };
  for (const EncodingCase& encoding : cases) {
    SCOPED_TRACE(encoding.label);
    ASSERT_EQ(Write("encoded.mdu", encoding.sent), "");
    EXPECT_EQ(ReadFileBytes(Folder() + "/encoded.mdu"), encoding.sent);
  }
  std::filesystem::remove(Folder() + "/encoded.mdu");
}

// Each refusal names its reason and leaves the folder as it was.
TEST_F(SampleUniverseDocumentsTest, WhatIsNoDocumentIsRefusedWithItsReason) {
  struct RefusalCase {
    const char* label;
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::string good = UniverseOf({"customers$customers"});
  const RefusalCase cases[] = {
      {"TwoRoots", "refused.mdu", "<cube/><cube/>", "is a second root element"},
      {"TextAfterTheRoot", "refused.mdu", "<cube/>left over", "text outside the root element"},
      {"BareAmpersand", "refused.mdu", "<cube caption=\"a & b\"/>", "begins no entity or character reference"},
      {"UnknownEntity", "refused.mdu", "<cube caption=\"&nbsp;\"/>", "begins no entity"},
      {"BlankName", "   ", good, "a blank name"},
      {"BlankBeforeTheExtension", " .mdu", good, "blank"},
      {"HiddenName", ".written", good, "begins with \".\""},
      {"ControlCharacter", "a\tb.mdu", good, "control character"},
      {"OtherEncoding", "refused.mdu", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><cube/>",
       "encoding \"shift_jis\""},
      // Windows-1252 bytes under a UTF-8 declaration, or none: the encoding is declared, not
      // guessed (the same bytes could be valid UTF-8 of other letters).
      {"Windows1252DeclaredUtf8", "refused.mdu",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cube caption=\"Opera\xE7\xF5" "es\"/>",
       "its bytes are no UTF-8"},
      {"Windows1252Undeclared", "refused.mdu", "<cube caption=\"Opera\xE7\xF5" "es\"/>",
       "its bytes are no UTF-8"},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.label);
    const std::string before = ReadAllFilesUnder(Folder());
    const std::string error = Write(refusal.name, refusal.text);
    EXPECT_NE(error.find(refusal.reason), std::string::npos) << error;
    EXPECT_EQ(ReadAllFilesUnder(Folder()), before);
  }
}

// An object whose document is missing: each request answers why, the service's sets leave
// it out, and once its document is written it answers rows.
TEST_F(SampleUniverseDocumentsTest, AFailedLoadIsReportedUntilTheDocumentIsMended) {
  ASSERT_EQ(Write("mending.mdu", UniverseOf({"customers$customers", "stock$stock"})), "");
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    // The server's document is broken, not the client's question: a server error.
    const HttpReply reply = Get("/api/mending/stock?$top=2");
    EXPECT_EQ(reply.status, 500) << reply.body;
    const HttpReply selected = Get("/api/mending/stock?$select=name&$filter=id%20gt%201");
    EXPECT_EQ(selected.status, 500) << selected.body;
    EXPECT_NE(reply.body.find("stock.mdo"), std::string::npos) << reply.body;
    EXPECT_EQ(EntitySets("mending"), std::vector<std::string>{"customers"});
    const HttpReply metadata = Get("/api/mending/$metadata");
    EXPECT_EQ(metadata.status, 200) << metadata.body;
    EXPECT_EQ(metadata.body.find("\"stock\""), std::string::npos) << metadata.body;
    const HttpReply customers = Get("/api/mending/customers?$top=2");
    EXPECT_EQ(customers.status, 200) << customers.body;
  }
  ASSERT_EQ(Write("stock.mdo", ReadFileBytes(std::string(QEL_SAMPLE_MDMETA) + "/products.mdo")), "");
  const HttpReply mended = Get("/api/mending/stock?$top=2");
  EXPECT_EQ(mended.status, 200) << mended.body;
  EXPECT_EQ(EntitySets("mending"), (std::vector<std::string>{"customers", "stock"}));
  std::filesystem::remove(Folder() + "/mending.mdu");
  std::filesystem::remove(Folder() + "/stock.mdo");
}

// A document copied into the folder by hand whose bytes are not in the encoding it declares
// (Windows-1252 under a UTF-8 declaration) is refused as the write method refuses the same
// bytes, never served by a guess: its object answers the document's name and the place of
// the first wrong byte (a server error), the universe's other objects still answer, and
// the broker's log tells of it once, however many requests meet it.
TEST_F(SampleUniverseDocumentsTest, AHandCopiedDocumentNotInItsEncodingIsRefusedAndTheOthersServe) {
  ASSERT_EQ(Write("handcopied.mdu", UniverseOf({"customers$customers", "latin$latin"})), "");
  std::string latin = ReadFileBytes(std::string(QEL_SAMPLE_MDMETA) + "/products.mdo");
  ASSERT_EQ(latin.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), 0u);
  latin.replace(latin.find("Units in stock"), 14, "Pre\xE7o");
  EXPECT_NE(Write("latin.mdo", latin).find("its bytes are no UTF-8"), std::string::npos);
  testing::WriteFile(Folder() + "/latin.mdo", latin);
  const std::string line = std::to_string(1 + std::count(latin.begin(), latin.begin() + latin.find("\xE7"), '\n'));
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    const HttpReply refused = Get("/api/handcopied/latin?$top=2");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("latin.mdo"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("its bytes are no UTF-8 (at offset " + std::to_string(latin.find("\xE7")) +
                                ", line " + line + ")"),
              std::string::npos)
        << refused.body;
    const HttpReply customers = Get("/api/handcopied/customers?$top=2");
    EXPECT_EQ(customers.status, 200) << customers.body;
    EXPECT_EQ(EntitySets("handcopied"), std::vector<std::string>{"customers"});
  }
  const auto refusals = [] {
    int lines = 0;
    for (const std::string& text : sample_->Folder().LogTexts())
      if (text.find("MDMETA_DOCUMENT_REFUSED latin.mdo:") != std::string::npos) ++lines;
    return lines;
  };
  // The log is written beside the replies: the line is awaited, then counted.
  for (int i = 0; i < 250 && refusals() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(refusals(), 1);
  // Declared in the encoding its bytes are in, the same document is served.
  latin.replace(latin.find("UTF-8"), 5, "windows-1252");
  testing::WriteFile(Folder() + "/latin.mdo", latin);
  const HttpReply mended = Get("/api/handcopied/latin?$top=2");
  EXPECT_EQ(mended.status, 200) << mended.body;
  EXPECT_EQ(EntitySets("handcopied"), (std::vector<std::string>{"customers", "latin"}));
  std::filesystem::remove(Folder() + "/handcopied.mdu");
  std::filesystem::remove(Folder() + "/latin.mdo");
}

}  // namespace
}  // namespace qel::test
