// Web applications on the real broker's HTTP port, through curl and headless Chromium: the
// sample's web application with its entity tag, 304 and gzip copy, the paths that must not
// leave "files/web-apps" and "doc", and the page itself logging in and listing the
// customers in a browser (its screenshot kept in the test's output folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "contract/interface_registry.h"
#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/edmx_check.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"
#include "foundation/ansi.h"
#include "foundation/scratch_folder.h"
#include "gateway/png_fixture.h"
#include "security/access_list.h"
#include "security/client_storage.h"
#include "security/group.h"
#include "security/security_list.h"
#include "security/user.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// The value of a reply header (the name without case), empty when absent.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  // Walks the reply's header block line by line and returns the first match. A name that is absent
  // and a header with an empty value both come back as empty text, so a test that must tell them
  // apart has to look at the block itself.
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    // A last line without its CRLF runs to the end of the text.
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    const size_t colon = line.find(':');
    // The status line, such as "HTTP/1.1 200 OK", has no colon and is passed over. The whole name
    // is compared, so "Tag" does not find "ETag".
    if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      // Only the spaces before the value are dropped; the CRLF is already outside the line.
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
    // Steps over the CRLF. After a last line that had none, this lands past the end of the text
    // and ends the loop.
    start = end + 2;
  }
  return {};
}

// Encodes bytes for the JSON bodies that carry pictures. Three bytes are packed into 24 bits and
// read back as four 6-bit indexes into the alphabet: "Man" gives 19, 22, 5, 46 and so "TWFu". One
// or two bytes left over are padded with "=" to a full group of four, and empty input gives empty
// text.
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would widen
    // to a negative number and its sign bits would overwrite the bytes beside it.
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // The loop stops at a multiple of three, so none, one or two bytes are left. One byte gives two
  // letters, as "M" gives "TQ==", and two give three letters, as "Ma" gives "TWE="; the missing
  // low bits count as zero.
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]} + "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]} + "=";
  }
  return out;
}

// The width and height in a JPEG's frame header; 0 when there is none.
std::pair<int, int> JpegSize(const std::string& jpeg) {
  // Starts after the two bytes of the start-of-image marker and goes from segment to segment. The
  // bound keeps the furthest byte read, i + 8, inside the data, and an empty or very short body
  // skips the loop and gives 0 by 0.
  for (size_t i = 2; i + 9 < jpeg.size();) {
    // A segment has to begin with 0xFF. Other data, such as a PNG whose third byte is "N", ends
    // here as 0 by 0.
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const int length = static_cast<unsigned char>(jpeg[i + 2]) << 8 | static_cast<unsigned char>(jpeg[i + 3]);
    // Markers C0 to C2 are the baseline, extended and progressive frame headers. After the marker
    // and the length come one byte of sample precision, two of height and two of width, high byte
    // first, so the height is read at i + 5 before the width at i + 7: the bytes 00 40 mean 64.
    if (marker >= 0xC0 && marker <= 0xC2) {
      const int height = static_cast<unsigned char>(jpeg[i + 5]) << 8 | static_cast<unsigned char>(jpeg[i + 6]);
      const int width = static_cast<unsigned char>(jpeg[i + 7]) << 8 | static_cast<unsigned char>(jpeg[i + 8]);
      return {width, height};
    }
    // The length counts its own two bytes but not the two of the marker, hence the added 2. That
    // addition also moves the walk forward when a damaged length reads as zero.
    i += 2 + static_cast<size_t>(length);
  }
  return {0, 0};
}

// Runs the tests against one broker that is started once for the suite. They share its files,
// database, users and menus, so what a test writes there, such as a customer's picture, is still
// there for the tests after it. Sessions are not shared: a test that needs one logs in for itself.
class WebAppsTest : public ::testing::Test {
 protected:
  // The order matters: the gateway settings, the served files and the users are in place before
  // the broker starts, the menus are written once it runs, and the wait for the gateway comes
  // last. An early return leaves ready_ false, and SetUp then fails the tests.
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    // The port is picked first because the settings file and the URLs built by Url both need it.
    http_port_ = FreePort();
    const std::string folder = sample_->Folder().Path();
    // Three routes for the route test, written both with attributes and with child elements.
    // "/home" leads to a file, "/api/c/2" becomes "/api/sample/customers/get?ID=2&$format=json"
    // once the XML entity is read, and "/up/qelserver.ini" becomes "/../qelserver.ini", which has
    // to be refused.
    WriteGatewaySettings(folder,
                         {.port = http_port_,
                          .elements = "<routes><route source=\"/home\" target=\"/index.html\"/>"
                                      "<route><source>/api/c/{id}</source>"
                                      "<target>/api/sample/customers/get?ID={id}&amp;$format=json</target></route>"
                                      "<route source=\"/up/{name}\" target=\"/../{name}\"/></routes>"});
    // As run.sh places them, with a file-transfer folder beside the web applications and a
    // link inside them that points out of them.
    fs::create_directories(folder + "/files/transfer");
    // The broker serves this copy, so the links made below and the files written by the tests do
    // not touch the sample's own folder, which the tests read for the expected contents.
    fs::copy(QEL_SAMPLE_WEB_APPS, folder + "/files/web-apps", fs::copy_options::recursive);
    fs::copy(QEL_SAMPLE_DOC, folder + "/doc", fs::copy_options::recursive);
    // Both planted texts contain the word "secret", which the path test searches for in the
    // replies. A new planted file needs that word too, or its contents could leak without a
    // failure.
    testing::WriteFile(folder + "/files/transfer/secret.txt", "transfer-secret");
    testing::WriteFile(folder + "/outside.txt", "outside-secret");
    fs::create_symlink(folder + "/outside.txt", folder + "/files/web-apps/linked.txt");
    fs::create_symlink(folder + "/files/transfer", folder + "/files/web-apps/transfer");
    // Without the users no login below could succeed, so the broker is not even started when
    // preparing them fails.
    if (!sample_->Made() || !PrepareSampleUsers(*sample_).empty()) return;
    sample_->Start();
    if (!sample_->Started()) return;
    WriteMenus();
    TqelCustomStorage::SetCacheFolder(cache_->Path().string());
    // A logout without a session is answered with 400, so that status shows that the gateway
    // itself is replying. With 200 tries and 100 ms between them the wait lasts about 20 seconds,
    // plus the time curl takes.
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = Curl("/api/logout").status == 400;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The users, and the store's one access list: the menus, whose entries the root grants
  // and the group "porto" in part. Written by the sample's administrator.
  static void WriteMenus() {
    SampleAdmin admin(*sample_);
    TqelClientStorage& storage = admin.Storage();
    // The two users differ in their group alone: "gestor" belongs to the root and "vendas" to its
    // subgroup "porto". The tests compare what each of them sees.
    admin.StageUser("gestor", "root", "pw-gestor-1", {"7", ""});
    admin.StageUser("vendas", "root\\porto", "pw-vendas-2", {"7", ""});
    storage.DeleteItem("ACCESSLIST=sample");
    // The menu: an access list whose entries the root grants and the group "porto" in part.
    const auto entry = [](const std::string& key, const std::string& caption, uint8_t kind,
                          const std::string& target, const std::string& parent) {
      // Text1 holds the target with its parameters after "&", so "home&a=1" is answered as the
      // target "home" with the parameter a = 1. Text4 names the parent entry, and an entry is
      // listed among the links of its parent.
      TAccessRec rec;
      rec.Key = key;
      rec.Caption = caption;
      rec.Kind = kind;
      rec.Text1 = target;
      rec.Text4 = parent;
      rec.Marked = 1;
      return rec;
    };
    TMemoryStream menu;
    // The routes test depends on these entries to the letter. A backslash in a caption parts the
    // folder from the item, the accented caption is stored in ANSI and must come back as UTF-8,
    // and the tags in "Segredo" show how the answer escapes them. The order cad, rel, top, sec is
    // also the order the grants are expected in.
    WriteAccessList(menu, 9, 0, "menus",
                    {entry("cad", "Cadastros\\Clientes", 2, "customers&id=key", "top"),
                     entry("rel", Ansi("Cadastros\\Relatórios"), 2, "reports", "top"),
                     entry("top", "Inicio", 3, "home&a=1", ""),
                     entry("sec", "Admin\\<b>Segredo</b>", 2, "secret", "top")});
    const std::string menu_bytes = menu.ToString();
    auto menu_stream = storage.ReadItem("ACCESSLIST=menus", true, nullptr);
    menu_stream->WriteBuffer(menu_bytes.data(), static_cast<int64_t>(menu_bytes.size()));
    menu_stream->Close();
    // The storage and the keys are set before LoadGroup. The lists are cleared only after loading,
    // so that the root keeps none of its earlier lists beside the new one.
    TSecurityGroupRoot root;
    root.SetStorage(&storage);
    root.SetKeys(TPrivateKey{}, admin.SigningKey(), false);
    root.LoadGroup();
    root.ClearSecurityLists();
    // Builds a group's list for the access list "menus"; the names must be the same for the states
    // to apply to its entries. State 0 grants an entry and 1 denies it, as the answers for "sec"
    // show. The finished list is handed over to the group by its unique_ptr.
    const auto list_of = [](TSecurityGroup* group, const std::vector<std::pair<std::string, int>>& states) {
      auto list = std::make_unique<TSecurityList>(group);
      list->SetName("menus");
      for (const auto& [name, state] : states) {
        TAccess& item = list->Add();
        item.key = name;
        item.state = static_cast<uint8_t>(state);
      }
      return list;
    };
    root.AddSecurityList(list_of(&root, {{"cad", 0}, {"rel", 0}, {"top", 0}, {"sec", 0}}));
    root.MarkChanged();
    TSecurityGroup& porto = root.AddSubgroup("porto");
    porto.LoadGroup();
    // The one difference from the root is "sec", denied here. That is why "vendas" gets three
    // grants where "gestor" gets four.
    porto.AddSecurityList(list_of(&porto, {{"cad", 0}, {"rel", 0}, {"top", 0}, {"sec", 1}}));
    // Limits the group's rows to customers of Porto. The picture test relies on it: customer 1 is
    // outside the filter, so "vendas" gets an empty answer for that picture.
    porto.AddDataFilter({"castelwyne_std_filter", "", "CITY|#.CITY = 'Porto'"});
    porto.MarkChanged();
    // Saved once, through the root, after the subgroup has its list and filter. What is added to
    // "porto" after this call would not be part of this save.
    root.SaveGroup(true);
    // Comes last, once the access list and both groups have been written to this storage.
    storage.ApplyUpdates();
  }
  static void TearDownTestSuite() {
    // The cache folder is a static setting, so it is put back to empty for whatever runs later in
    // the same process.
    TqelCustomStorage::SetCacheFolder({});
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    // The checks follow the order of the setup, so the first to fail names the stage that went
    // wrong. A fatal failure here keeps GoogleTest from running the test's body, which may
    // therefore rely on a running broker.
    ASSERT_TRUE(sample_->Made());
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(ready_) << "the gateway did not answer";
  }

  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    // The counter gives each call its own file prefix, "web1", "web2" and so on, so a reply is not
    // mixed up with the files of an earlier one. It is a plain int, so calls have to come from one
    // thread.
    static int calls = 0;
    return RunCurl(sample_->Folder().Path() + "/web" + std::to_string(++calls), Url(path), arguments);
  }

  // Takes "user/password" and returns the session's text. Callers check it for being empty before
  // they use it, as an empty session would turn the later checks into confusing 401 failures.
  static std::string Login(const std::string& credentials) { return LoginSession(Curl, credentials); }

  static HttpReply Get(const std::string& path, const std::string& session,
                       std::vector<std::string> arguments = {}) {
    // The arguments are taken by value, so the session header is added to a copy and the caller's
    // own list stays as it was.
    arguments.insert(arguments.end(), {"-H", "QEL-Session: " + session});
    return Curl(path, arguments);
  }

  static SampleBroker* sample_;
  static ScratchFolder* cache_;
  static int32_t http_port_;
  static bool ready_;
};
SampleBroker* WebAppsTest::sample_ = nullptr;
// Made during static initialisation, unlike the broker, so the folder is there when SetUpTestSuite
// passes its path on.
ScratchFolder* WebAppsTest::cache_ = new ScratchFolder();
int32_t WebAppsTest::http_port_ = 0;
bool WebAppsTest::ready_ = false;

TEST_F(WebAppsTest, TheRootServesTheIndexWithItsTagAndAGzipCopy) {
  const std::string index = testing::ReadFile(std::string(QEL_SAMPLE_WEB_APPS) + "/index.html");
  const HttpReply plain = Curl("/");
  ASSERT_EQ(plain.status, 200) << plain.headers;
  EXPECT_EQ(plain.body, index);
  // Curl names no accepted encoding unless told to, so the file has to arrive as it is on disk.
  EXPECT_TRUE(HeaderValue(plain.headers, "Content-Encoding").empty()) << plain.headers;
  EXPECT_NE(HeaderValue(plain.headers, "Content-Type").find("text/html"), std::string::npos);
  EXPECT_EQ(HeaderValue(plain.headers, "Cache-Control"), "public,max-age=0");
  const std::string tag = HeaderValue(plain.headers, "ETag");
  // The tag is quoted, as HTTP requires, and has two parts joined by "|". The next requests use
  // that shape for a tag that is well formed but does not match.
  ASSERT_NE(tag.find('|'), std::string::npos) << plain.headers;
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << "quoted: " << tag;

  const HttpReply again = Curl("/", {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(HeaderValue(again.headers, "ETag"), tag);
  // A tag of the right shape with other values must bring the whole file, so the 304 above came
  // from comparing the values. In the list that follows, one match is enough, and the W/ prefix is
  // ignored because If-None-Match compares weakly.
  EXPECT_EQ(Curl("/", {"-H", "If-None-Match: \"1|2\""}).status, 200);
  EXPECT_EQ(Curl("/", {"-H", "If-None-Match: \"1|2\", W/" + tag}).status, 304) << "a list, weak";

  const HttpReply compressed = Curl("/", {"--compressed"});
  ASSERT_EQ(compressed.status, 200);
  // Curl inflates the body but leaves the headers as they were sent, so the header proves the
  // compression and the body proves the contents.
  EXPECT_EQ(HeaderValue(compressed.headers, "Content-Encoding"), "gzip");
  EXPECT_EQ(compressed.body, index) << "curl inflates the gzip copy";
  const HttpReply script = Curl("/customers/app.js", {"--compressed"});
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(HeaderValue(script.headers, "Content-Type").find("javascript"), std::string::npos);

  // A changed file is compressed again; its tag changes with its time.
  const std::string file = sample_->Folder().Path() + "/files/web-apps/changing.txt";
  testing::WriteFile(file, "first text");
  // This first request makes the broker compress the file once, which is what gives the second one
  // an old copy to get wrong.
  EXPECT_EQ(Curl("/changing.txt", {"--compressed"}).body, "first text");
  testing::WriteFile(file, "second text, longer");
  // Two writes in quick succession can carry the same modification time. Moving it five seconds
  // ahead makes the change certain, and UTIME_OMIT leaves the access time alone.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), later, 0);
  const HttpReply changed = Curl("/changing.txt", {"--compressed"});
  EXPECT_EQ(changed.body, "second text, longer");
  EXPECT_NE(HeaderValue(changed.headers, "ETag"), tag);

  // The compressed copies are named by a digest and kept in an owner-only folder.
  struct stat info {};
  ASSERT_EQ(::stat((sample_->Folder().Path() + "/content_cache").c_str(), &info), 0);
  // The mask 077 keeps the permission bits of the group and of others: a folder with mode 0700
  // gives 0, while 0750 would give 050 and fail.
  EXPECT_EQ(info.st_mode & 077, 0u);
  EXPECT_EQ(Curl("/doc/sample/index.md").status, 200);
}

TEST_F(WebAppsTest, PathsOutsideTheWebApplicationsAnswer404) {
  struct Case {
    const char* path;
    const char* why;
  };
  // The paths cover ways of naming a file outside the served folders: plain, encoded once or
  // twice, with a backslash, through a link, or cut short by a NUL. The last one is an ordinary
  // missing file and has to be answered with the same status.
  const Case cases[] = {
      {"/../qelserver.ini", "dot-dot"},
      {"/%2e%2e/qelserver.ini", "encoded dot-dot"},
      {"/%2E%2E/%2e%2e/qelserver.ini", "encoded dot-dot, capitals"},
      {"/%252e%252e/qelserver.ini", "dot-dot encoded twice"},
      {"/files/web-apps/../../qelserver.ini", "climbing out of web-apps"},
      {"/files/transfer/secret.txt", "files outside web-apps"},
      {"/files/web-apps/../transfer/secret.txt", "into files through web-apps"},
      {"/linked.txt", "a link that points outside"},
      {"/transfer/secret.txt", "a linked folder outside"},
      {"/..%2fqelserver.ini", "encoded slash"},
      {"/a%00.html", "NUL"},
      {"/..\\qelserver.ini", "backslash"},
      {"/qelserver.ini", "the program's folder"},
      {"/missing.html", "no such file"},
  };
  for (const Case& c : cases) {
    // Curl would resolve "/../" itself before sending, and the broker would never see the path
    // under test; --path-as-is sends it unchanged.
    const HttpReply reply = Curl(c.path, {"--path-as-is"});
    EXPECT_EQ(reply.status, 404) << c.path << " (" << c.why << ")";
    // The status alone would not show that no contents came with it, so the body is searched as
    // well. Some of the paths contain "secret" themselves, so the 404 page must not repeat the
    // requested path either.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.path;
    EXPECT_EQ(reply.body.find("[SERVER]"), std::string::npos) << c.path;
  }
  // The gateway goes on serving.
  EXPECT_EQ(Curl("/index.html").status, 200);
}

// The configuration's route templates rewrite URLs before they are dispatched: to a file,
// to a method with the placeholder in its query; a target outside the served folders is
// still refused.
TEST_F(WebAppsTest, RouteTemplatesRewriteTheUrl) {
  const HttpReply home = Curl("/home");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, testing::ReadFile(std::string(QEL_SAMPLE_WEB_APPS) + "/index.html"));
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const HttpReply customer = Get("/api/c/2", session);
  // The placeholder takes the 2 from the path and becomes ID=2 in the query. Exactly one "id" in
  // the answer shows that one customer came back and not the whole list.
  ASSERT_EQ(customer.status, 200) << customer.body;
  EXPECT_NE(customer.body.find("\"id\":2"), std::string::npos) << customer.body;
  EXPECT_EQ(CountOf(customer.body, "\"id\":"), 1) << customer.body;
  EXPECT_EQ(Curl("/api/c/2").status, 401) << "a routed call still needs its session";
  // The requested path has no dots in it; they come from the route's target. Only a check made
  // after the rewriting can refuse it.
  EXPECT_EQ(Curl("/up/qelserver.ini", {"--path-as-is"}).status, 404);
  EXPECT_EQ(Curl("/up/qelserver.ini", {"--path-as-is"}).body.find("[SERVER]"), std::string::npos);
}

TEST_F(WebAppsTest, TheServiceDocumentListsTheSampleTypesAndFunctionImports) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const HttpReply reply = Get("/api/sample/$metadata", session);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(HeaderValue(reply.headers, "Content-Type").find("application/xml"), std::string::npos);
  const std::string file = sample_->Folder().Path() + "/metadata.xml";
  // This must run before the xmllint query below, which reads the file that the check leaves
  // behind. Empty text means that no fault was found.
  EXPECT_EQ(EdmxFaults(reply.body, file), "") << reply.body;
  // The names an OData tool reads: the entity set's type and set, every method an import,
  // the sets of the universe of the same name.
  const std::string listed = sample_->Folder().Path() + "/listed.txt";
  // Matching on local-name() spares the query from declaring the document's XML namespaces. The
  // result is a list of attributes such as Name="customers".
  const std::string query =
      "xmllint --xpath \"//*[local-name()='FunctionImport']/@Name | "
      "//*[local-name()='EntitySet']/@Name | //*[local-name()='ComplexType']/@Name | "
      "//*[local-name()='EntityType']/@Name\" " + ShellQuoted(file) + " > " + ShellQuoted(listed);
  // Fatal, because the names checked next are read from this command's output.
  ASSERT_EQ(std::system(query.c_str()), 0);
  const std::string names = testing::ReadFile(listed);
  // The quotes are part of the search, so "customers" is not found inside "customers_list". A
  // method name shared by several objects carries its object in front, as in customers_list and
  // orders_list, while one such as restock stands alone.
  for (const char* name :
       {"Name=\"SAMPLE_CUSTOMERS_LIST\"", "Name=\"SAMPLE_ORDERS_TOTALS\"", "Name=\"calendar\"",
        "Name=\"SAMPLE_customer\"", "Name=\"customer\"", "Name=\"customers\"", "Name=\"orders\"",
        "Name=\"products\"", "Name=\"customers_list\"", "Name=\"orders_list\"",
        "Name=\"products_list\"", "Name=\"totals\"", "Name=\"restock\"", "Name=\"types_echo\""})
    EXPECT_NE(names.find(name), std::string::npos) << name << "\n" << names;
  EXPECT_NE(reply.body.find("<Schema Namespace=\"sample\" xmlns=\"http://schemas.microsoft.com/ado/2009/11/edm\">"),
            std::string::npos);
  EXPECT_NE(reply.body.find("<Property Name=\"name\" Type=\"Edm.String\""), std::string::npos)
      << "a property is declared by the name the answers write it under";
  EXPECT_NE(reply.body.find("<Parameter Name=\"NAME_\" Type=\"Edm.String\""), std::string::npos)
      << "a parameter called name gets a trailing underscore";
  EXPECT_EQ(reply.body.find("<FunctionImport Name=\"list\""), std::string::npos)
      << "a method name that more than one object has is no import's name";
  EXPECT_NE(reply.body.find("<FunctionImport Name=\"customers_list\" ReturnType=\"Collection(sample.SAMPLE_CUSTOMERS_LIST)\""
                            " m:HttpMethod=\"GET\" IsBindable=\"false\"><Parameter Name=\"CITY\" "
                            "Type=\"Edm.String\" Nullable=\"true\" /></FunctionImport>"),
            std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("<FunctionImport Name=\"restock\" ReturnType=\"Collection(sample.SAMPLE_PRODUCTS_RESTOCK)\""
                            " m:HttpMethod=\"POST\""),
            std::string::npos) << "a method that writes is posted";
  EXPECT_EQ(reply.body.find("singleton_Name"), std::string::npos) << "no set stands for a whole object";
  // A name that is neither a library nor a universe names nothing.
  EXPECT_EQ(Get("/api/nosuchlibrary/$metadata", session).status, 404);

  const HttpReply method = Get("/api/sample/customers/list/$metadata", session);
  ASSERT_EQ(method.status, 200) << method.body;
  for (const char* part : {"\"name\":\"sample.customers.list\"", "\"params\":[{\"name\":\"city\"",
                           "\"fields\":[{\"name\":\"id\"", "\"format\":\"A\",\"size\":60",
                           "\"paramGroups\":[]", "\"globalTimestamp\":"})
    EXPECT_NE(method.body.find(part), std::string::npos) << part << "\n" << method.body;
  EXPECT_EQ(Get("/api/sample/customers/nosuch/$metadata", session).status, 404);
  // A field whose values come from another method carries that method's description.
  const HttpReply orders = Get("/api/sample/orders/list/$metadata", session);
  ASSERT_EQ(orders.status, 200) << orders.body;
  for (const char* part :
       {"\"lookup\":\"customers.list\",\"lookupKey\":\"id\",\"lookupCode\":\"\",\"lookupDisplay\":\"name\","
        "\"lookupStruct\":{\"name\":\"sample.customers.list\"",
        "\"lookup\":\"products.list\",\"lookupKey\":\"id\",\"lookupCode\":\"\",\"lookupDisplay\":\"name\","
        "\"lookupStruct\":{\"name\":\"sample.products.list\",\"description\":\"Every product with its stock\""})
    EXPECT_NE(orders.body.find(part), std::string::npos) << part << "\n" << orders.body;
  const HttpReply stamp = Get("/api/sample/*/$metadata", session);
  // With position 0, rfind looks at the start of the body only, so this checks how the answer
  // begins. The "*" in the place of an object asks for the timestamp and not for a method's
  // description.
  EXPECT_EQ(stamp.body.rfind("{\"globalTimestamp\":", 0), 0u) << stamp.body;
  EXPECT_EQ(Curl("/api/sample/$metadata").status, 401) << "not without a login";
}

TEST_F(WebAppsTest, HelpPagesRenderAndEscapeWhatTheyEcho) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const HttpReply front = Get("/api/sample/$help", session);
  ASSERT_EQ(front.status, 200) << front.body;
  EXPECT_NE(HeaderValue(front.headers, "Content-Type").find("charset=utf-8"), std::string::npos);
  // The bytes are written as hex escapes so that the check does not depend on this file's
  // encoding. Such an escape takes in as many hex digits as follow it, so it works here because
  // the next letter, "o", is not one.
  EXPECT_NE(front.body.find("perfil padr\xC3\xA3o"), std::string::npos) << "UTF-8";
  EXPECT_NE(front.body.find("<h1>The sample library</h1>"), std::string::npos) << front.body;
  for (const char* object : {"customers", "orders", "products"})
    EXPECT_NE(front.body.find(std::string("&nbsp;") + object + "</a>"), std::string::npos) << object;

  const HttpReply page = Get("/api/sample/$help?object=customers", session);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Objeto:&nbsp;customers"), std::string::npos);
  EXPECT_NE(page.body.find("GET  /api/sample/customers/list"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Par\xC3\xA2metros"), std::string::npos);
  EXPECT_NE(page.body.find("<td>city</td><td>string (max 40)</td>"), std::string::npos) << page.body;

  // The object's name is echoed in the page, so the decoded tag has to appear escaped and not as
  // markup. An unknown object is no error: the page still answers 200.
  const HttpReply hostile = Get("/api/sample/$help?object=%3Cscript%3Ealert(1)%3C%2Fscript%3E", session);
  ASSERT_EQ(hostile.status, 200);
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos);
  EXPECT_NE(hostile.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  for (const char* profile : {"..%2F..%2Fetc%2Fpasswd", "a.b", "%3Cb%3E"})
    EXPECT_EQ(Get(std::string("/api/sample/$help?profile=") + profile, session).status, 400) << profile;

  // A profile's translation hides a method and describes a field.
  testing::WriteFile(sample_->Folder().Path() + "/sample.shop.translation.json",
                     "{\"customers.add\":{\"@meta.deprecated\":true},"
                     "\"customers.list\":{\"city\":{\"@meta.description\":\"Town <b>\"}}}");
  const HttpReply shop = Get("/api/sample/$help?profile=shop&object=customers", session);
  ASSERT_EQ(shop.status, 200) << shop.body;
  // The translation marks customers.add as deprecated, which takes it out of the page. The
  // description with "<b>" in it has to come out escaped, just as text from the URL does.
  EXPECT_EQ(shop.body.find("/api/sample/customers/add"), std::string::npos);
  EXPECT_NE(shop.body.find("Town &lt;b&gt;"), std::string::npos);
  EXPECT_NE(shop.body.find("<option value=\"/api/sample/$help?profile=shop\" selected>"),
            std::string::npos);
  EXPECT_EQ(shop.body.find("$session"), std::string::npos) << "a session sent as a header stays out of the page";

  // A page asked for with the session in its URL keeps it in every link, so that a browser
  // following them stays logged in.
  const HttpReply kept = Curl("/api/sample/$help?profile=shop&$session=" + session);
  ASSERT_EQ(kept.status, 200) << kept.body;
  const std::string part = "$session=" + session;
  // The session alone needs no separator after the "?". In the links below it is joined with
  // "&amp;", since they stand inside HTML attributes.
  EXPECT_NE(kept.body.find("<option value=\"/api/sample/$help?" + part + "\">"), std::string::npos) << kept.body;
  EXPECT_NE(kept.body.find("<option value=\"/api/sample/$help?profile=shop&amp;" + part + "\" selected>"),
            std::string::npos) << kept.body;
  const std::string link = "/api/sample/$help?profile=shop&amp;object=customers&amp;" + part + "#customers";
  ASSERT_NE(kept.body.find("href=\"" + link + "\""), std::string::npos) << kept.body;
  // This is the link as a browser would send it: "&amp;" read back as "&", and the fragment
  // "#customers" left off. No session header goes with it, so the session in the URL has to be
  // enough.
  const HttpReply followed = Curl("/api/sample/$help?profile=shop&object=customers&" + part);
  EXPECT_EQ(followed.status, 200);
  EXPECT_NE(followed.body.find("Objeto:&nbsp;customers"), std::string::npos);
}

// Headless Chromium shows the help page.
TEST_F(WebAppsTest, AHelpPageRendersInABrowser) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const std::string output = QEL_TEST_OUTPUT_DIR;
  fs::create_directories(output);
  const std::string screenshot = output + "/help_page.png";
  // A picture left by an earlier run would otherwise pass the checks below even if the browser
  // wrote nothing.
  fs::remove(screenshot);
  std::string command = "timeout 60 /usr/bin/chromium --headless --disable-gpu --no-first-run "
                        "--disable-extensions --user-data-dir=" +
                        ShellQuoted(sample_->Folder().Path() + "/chromium-help") +
                        " --window-size=1000,700 --screenshot=" + ShellQuoted(screenshot);
  // Chromium does not start as root with its sandbox on.
  if (::geteuid() == 0) command += " --no-sandbox";
  // The session goes into the URL because the browser's command line offers no way to add the
  // header. The quoting keeps the shell from acting on the "$" and "&" in it.
  command += " " + ShellQuoted(Url("/api/sample/$help?object=customers&$session=" + session)) +
             " > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string png = testing::ReadFile(screenshot);
  ASSERT_GT(png.size(), 1000u);
  // A PNG file starts with the byte 0x89 followed by these three letters.
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(WebAppsTest, RoutesAnswerTheGroupsTreeGrantsAndEntries) {
  const std::string sales = Login("vendas/pw-vendas-2");
  const std::string manager = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(sales.empty());
  ASSERT_FALSE(manager.empty());

  const HttpReply grants = Get("/api/routes?grants=1", sales);
  ASSERT_EQ(grants.status, 200) << grants.body;
  // The body is compared as a whole, so the missing "sec", the order and the space after the
  // bracket all count.
  EXPECT_EQ(grants.body, "[ \"cad\",\"rel\",\"top\"]");
  EXPECT_EQ(HeaderValue(grants.headers, "Content-Type"), "application/json");
  EXPECT_EQ(Get("/api/routes?grants=1", manager).body, "[ \"cad\",\"rel\",\"top\",\"sec\"]");
  EXPECT_EQ(Get("/api/routes?grants=1&appname=other", sales).body, "[ \"cad\",\"rel\",\"top\"]");

  // Folders before items, the item names escaped and UTF-8.
  const HttpReply tree = Get("/api/routes", sales);
  ASSERT_EQ(tree.status, 200) << tree.body;
  // "Cadastros\Clientes" and "Cadastros\Relatórios" share one folder node, and "Inicio", whose
  // caption has no backslash, follows as an item of the top level.
  EXPECT_EQ(tree.body,
            "[{\"text\":\"Cadastros\",\"nodes\":[{\"text\":\"Clientes\",\"key\":\"cad\"},"
            "{\"text\":\"Relat\xC3\xB3rios\",\"key\":\"rel\"}]},{\"text\":\"Inicio\",\"key\":\"top\"}]");
  const HttpReply all = Get("/api/routes", manager);
  // The answer is JSON and not HTML, so the tag stays readable and only its slash is escaped.
  EXPECT_NE(all.body.find("{\"text\":\"Admin\",\"nodes\":[{\"text\":\"<b>Segredo<\\/b>\",\"key\":\"sec\"}]}"),
            std::string::npos) << all.body;
  EXPECT_EQ(Get("/api/routes?moduleType=html", sales).body, "[]") << "no entry is an HTML module";

  const HttpReply denied = Get("/api/routes?key=sec", sales);
  EXPECT_EQ(denied.status, 200);
  // A denied entry is still answered with 200 and the denial stands in the body, whereas a key
  // that does not exist gives 400 further down.
  EXPECT_EQ(denied.body, "{\"acess\":\"Deny\"}");
  const HttpReply entry = Get("/api/routes?key=top", sales);
  ASSERT_EQ(entry.status, 200) << entry.body;
  // Only the start is compared, up to the opening of the links. The entry was written as
  // "home&a=1" with kind 3: the target and the parameter come back apart, the 1 as a number, and
  // the kind as the tag.
  EXPECT_EQ(entry.body.rfind("{\"target\":\"home\",\"params\":[{\"@type\":\"a\",\"a\":1}],\"caption\":\"Inicio\","
                             "\"tag\":3,\"id\":\"top\",\"acess\":\"Grant\",\"links\":[", 0),
            0u) << entry.body;
  // The links of "top" are the entries that name it as their parent: cad, rel and sec. The sales
  // user is denied sec and must not learn of it here either.
  EXPECT_NE(entry.body.find("\"id\":\"cad\""), std::string::npos);
  EXPECT_EQ(entry.body.find("\"id\":\"sec\""), std::string::npos) << "a denied link is left out";
  EXPECT_NE(Get("/api/routes?key=top", manager).body.find("\"id\":\"sec\""), std::string::npos);
  const HttpReply missing = Get("/api/routes?key=nope&$format=json", sales);
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("Key nope not found"), std::string::npos) << missing.body;
  EXPECT_EQ(Curl("/api/routes?grants=1").status, 401);
}

TEST_F(WebAppsTest, APostedPictureComesBackScaledToItsOwnUserOnly) {
  const std::string manager = Login("gestor/pw-gestor-1");
  const std::string sales = Login("vendas/pw-vendas-2");
  ASSERT_FALSE(manager.empty());
  ASSERT_FALSE(sales.empty());
  const HttpReply stored = Curl("/api/sample/customers/set_photo?$format=json",
                                {"-H", "QEL-Session: " + manager, "-H", "Content-Type: application/json",
                                 "--data-binary", "{\"ID\":1,\"PHOTO\":\"" + Base64(testing::MakePng(200, 100, 200)) + "\"}"});
  ASSERT_EQ(stored.status, 200) << stored.body;

  // The stored picture is 200 by 100 and the scaling keeps its proportions: a width of 64 gives a
  // height of 32, and a height of 20 gives a width of 40.
  const std::string path = "/api/sample/customers/photo/PHOTO/$value?ID=1&$width=64";
  const HttpReply scaled = Get(path, manager);
  ASSERT_EQ(scaled.status, 200) << scaled.body;
  EXPECT_EQ(HeaderValue(scaled.headers, "Content-Type"), "image/jpeg");
  EXPECT_EQ(JpegSize(scaled.body), std::make_pair(64, 32))
      << scaled.body.size() << " bytes: " << scaled.body.substr(0, 60);
  const HttpReply again = Get(path, manager);
  EXPECT_EQ(again.body, scaled.body) << "answered from the kept copy";
  EXPECT_EQ(JpegSize(Get("/api/sample/customers/photo/PHOTO/$value?ID=1&$height=20", manager).body),
            std::make_pair(40, 20));
  const std::string tag = HeaderValue(scaled.headers, "ETag");
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << "quoted: " << scaled.headers;
  EXPECT_EQ(HeaderValue(again.headers, "ETag"), tag);
  EXPECT_EQ(Get(path, manager, {"-H", "If-None-Match: " + tag}).status, 304);

  // Unscaled, the picture goes out as what it is.
  const HttpReply original = Get("/api/sample/customers/photo/PHOTO/$value?ID=1", manager);
  EXPECT_EQ(HeaderValue(original.headers, "Content-Type"), "image/png");
  EXPECT_EQ(original.body, testing::MakePng(200, 100, 200));

  // A new picture is answered at once, and other options keep no further copies.
  const auto kept_copies = [] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(sample_->Folder().Path() + "/content_cache"))
      count += entry.path().filename().string().starts_with("value-") ? 1 : 0;
    return count;
  };
  // Counted after the scaled pictures above have been kept, so the options tried next should add
  // nothing to this number.
  const int copies = kept_copies();
  for (const char* option : {"$case=upper", "$case=none", "$dateformat=iso", "$dateformat=isotz", "$format=json"})
    EXPECT_EQ(Get(path + "&" + option, manager).body, scaled.body) << option;
  EXPECT_EQ(kept_copies(), copies) << "an option that changes nothing keeps nothing new";
  // One the road does not read is refused by name, rather than ignored.
  const HttpReply unread = Get(path + "&$x=1", manager);
  EXPECT_EQ(unread.status, 400) << unread.body;
  EXPECT_NE(unread.body.find("$x"), std::string::npos) << unread.body;
  // The new picture is square, so its scaled size is 64 by 64 and cannot be mistaken for the old
  // 64 by 32.
  const HttpReply replaced = Curl("/api/sample/customers/set_photo?$format=json",
                                  {"-H", "QEL-Session: " + manager, "-H", "Content-Type: application/json",
                                   "--data-binary", "{\"ID\":1,\"PHOTO\":\"" + Base64(testing::MakePng(100, 100, 10)) + "\"}"});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // The old tag is sent on purpose: a broker that still went by the kept copy would answer 304
  // here.
  const HttpReply fresh = Get(path, manager, {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(fresh.status, 200) << "the old picture's tag no longer matches";
  EXPECT_EQ(JpegSize(fresh.body), std::make_pair(64, 64)) << "the new picture, not the kept old one";
  EXPECT_NE(HeaderValue(fresh.headers, "ETag"), tag);

  // The sales user's rows are those of Porto: the Lisbon customer's picture is not theirs,
  // also when the manager's scaled copy is kept.
  const HttpReply other = Get(path, sales);
  EXPECT_EQ(other.status, 200);
  // JpegSize gives 0 by 0 for an empty body. The manager's request just above has left a scaled
  // copy of this same path, so the answer shows that copies are not shared between users.
  EXPECT_EQ(JpegSize(other.body), std::make_pair(0, 0)) << "no picture for another user's rows";
  EXPECT_TRUE(other.body.empty());

  // Container bytes, pictures by URL and nonsense are refused; the server goes on.
  for (const std::string& value : {Base64("KXIMG\x00\x01TPngImage"), std::string("http://127.0.0.1/x.png"),
                                   std::string("https://127.0.0.1/x.png"), std::string("!!!")}) {
    // These go to customer 2, so customer 1's picture stays as it was for the last request, which
    // checks that the broker still answers after the refusals.
    const HttpReply refused = Curl("/api/sample/customers/set_photo?$format=json",
                                   {"-H", "QEL-Session: " + manager, "-H", "Content-Type: application/json",
                                    "--data-binary", "{\"ID\":2,\"PHOTO\":\"" + value + "\"}"});
    EXPECT_EQ(refused.status, 400) << value << " " << refused.body;
  }
  EXPECT_EQ(Get(path, manager).status, 200);
}

// Headless Chromium opens the sample's page, which logs in and lists the customers.
TEST_F(WebAppsTest, TheSampleApplicationLogsInAndListsTheCustomersInABrowser) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const std::string output = QEL_TEST_OUTPUT_DIR;
  fs::create_directories(output);
  const std::string screenshot = output + "/web_app_customers.png";
  fs::remove(screenshot);
  const std::string profile = sample_->Folder().Path() + "/chromium-profile";
  // The user and password stand in the URL's fragment, which a browser keeps to itself and does
  // not send with the request.
  const std::string page = Url("/index.html#user=gestor&password=pw-gestor-1");
  // Both runs share these options and the profile folder. The virtual time budget lets the page's
  // timers run up to 5000 ms of fast-forwarded time, so that its login and its list can finish
  // before the result is taken.
  std::string common = "timeout 60 /usr/bin/chromium --headless --disable-gpu "
                       "--no-first-run --disable-extensions --user-data-dir=" + ShellQuoted(profile) +
                       " --virtual-time-budget=5000";
  if (::geteuid() == 0) common += " --no-sandbox";
  const std::string dom_file = sample_->Folder().Path() + "/dom.html";
  // This writes the document as it stands after the scripts have run, so the customers are found
  // only if the page really fetched them.
  const std::string dump = common + " --dump-dom " + ShellQuoted(page) + " > " + ShellQuoted(dom_file) +
                           " 2>/dev/null";
  ASSERT_EQ(std::system(dump.c_str()), 0);
  const std::string dom = testing::ReadFile(dom_file);
  // "gestor" is in the root group, outside the Porto filter, so customers of different cities can
  // be expected here.
  for (const char* name : {"Ana Souza", "Bruno Lima", "Carla Dias"})
    EXPECT_NE(dom.find(name), std::string::npos) << name << "\n" << dom;
  EXPECT_NE(dom.find("class=\"customer\""), std::string::npos) << dom;

  const std::string shot = common + " --window-size=800,600 --screenshot=" + ShellQuoted(screenshot) +
                           " " + ShellQuoted(page) + " > /dev/null 2>&1";
  // A loaded machine can keep a headless browser past its time limit (exit 124) once.
  int status = std::system(shot.c_str());
  // The value from system() is a wait status, so the exit code has to be taken out of it first.
  // Only the time limit earns a second try; another failure is reported at once.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 124) status = std::system(shot.c_str());
  ASSERT_EQ(status, 0);
  const std::string png = testing::ReadFile(screenshot);
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace qel::test
