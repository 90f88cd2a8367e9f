// Maintenance scripts and the report catalogue on real embedded Firebird databases: run
// once per database (or every time), their directives, the failures they report, blob
// files kept inside the scripts' folder, and descriptors registered by their GUID.
#include "schema/maintenance_scripts.h"

#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "schema/patcher_fixture.h"
#include "schema/report_catalogue.h"

namespace qel::test {
namespace {

// Each test writes script lists, SQL files or report descriptors into a scratch folder, runs the
// patcher over that folder with a one-table dictionary, and then queries the database for what was
// left behind. A script proves that it finished by inserting its own section name into qelsys_upd,
// which is why the scripts here end with that insert, except the one that omits it to provoke the
// failure. Run() builds a new PatcherRun each time, so a second call tests what the database
// remembers and not state held in memory.
constexpr const char* kNoTables = "table T_NONE\n field ID type=3\nend\n";

class MaintenanceScriptsTest : public PatcherFbTest {
 protected:
  void SetUp() override {
    PatcherFbTest::SetUp();
    // A fresh folder for each test, so that no list or script of another test can be picked up.
    files_ = std::make_unique<ScratchFolder>();
  }
  bool Run(PatcherRun& run) {
    // The folder is handed over just before execution, so a test may write its files at any moment
    // before Run. Tests that need the error text build their own PatcherRun and pass it in, since
    // its events are read afterwards.
    run.Patcher().SetFilesFolder(files_->Path().string());
    return run.Execute();
  }
  bool Run() {
    PatcherRun run(kNoTables, alias_);
    return Run(run);
  }
  void Script(const std::string& name, const std::string& text) { WriteTextFile(*files_ / name, text); }
  std::string LastError(PatcherRun& run) {
    // Searched from the newest event back, so the last error wins when a run reported several.
    // With no error the result is empty, and a search for the expected text then fails the test.
    for (auto it = run.events.rbegin(); it != run.events.rend(); ++it) {
      if (it->kind == kPatcherError) return it->message;
    }
    return "";
  }
  std::unique_ptr<ScratchFolder> files_;
};

TEST_F(MaintenanceScriptsTest, ScriptRunsOnceUnlessMarkedToRunAlways) {
  Exec("create table counter(n int)");
  Script("scripts.ini", "[once]\nfilename=once.sql\ndescription=Once\npre=0\n"
                        "[always]\nfilename=always.sql\npre=0\nalways_execute=1\n");
  Script("once.sql", "insert into counter values(1);\ninsert into qelsys_upd values('once');\n");
  Script("always.sql", "insert into counter values(10);\ninsert into qelsys_upd values('always');\n");
  ASSERT_TRUE(Run());
  ASSERT_TRUE(Run());
  // 1 + 10 + 10 = 21. Running once.sql again would give 22, and skipping always.sql in the second
  // run would give 11.
  EXPECT_EQ(Scalar("select sum(n) from counter"), "21");
  // Three record inserts were executed over the two runs, yet each script has one row.
  EXPECT_EQ(Scalar("select count(*) from qelsys_upd"), "2");
}

TEST_F(MaintenanceScriptsTest, ListedTwiceRunsOnceAndListsFollowTheirOrder) {
  Exec("create table seen(name varchar(20), at_time timestamp)");
  Script("scripts.ini", "[first]\nfilename=first.sql\n");
  Script("scripts_more.ini", "[first]\nfilename=first.sql\n[second]\nfilename=second.sql\n");
  Script("first.sql", "insert into seen values('first', current_timestamp);\n"
                      "insert into qelsys_upd values('first');\n");
  Script("second.sql", "insert into seen values('second', current_timestamp);\n"
                       "insert into qelsys_upd values('second');\n");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Scalar("select count(*) from seen"), "2");
  // The list itself keeps the duplicate: one entry from scripts.ini, then two from
  // scripts_more.ini. Skipping the repeated script therefore happens while running and not while
  // reading, which is why only two rows were seen above.
  const std::vector<TPropertyScript> list = ReadScriptList(files_->Path().string());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].section, "second");
}

TEST_F(MaintenanceScriptsTest, DirectivesTerminatorRejectedStatementsAndHashKeys) {
  Exec("create table keyed(id int, slot int)");
  Exec("insert into keyed values(1, null)");
  // A plain remainder by 10 would give ids 1 and 11 the same slot, while the test wants two
  // different ones.
  Exec("insert into keyed values(11, null)");
  Script("scripts.ini", "[directives]\nfilename=directives.sql\ndescription=D\n");
  // The first statement fails on a missing table and the run must still succeed, so a rejected
  // statement does not stop its script. SET TERM moves the terminator to ^ because the procedure
  // body contains semicolons that would otherwise cut it into pieces.
  Script("directives.sql",
         "insert into no_such_table values(1);\n"
         "SET TERM ^ ;\n"
         "create procedure p_one returns (x int) as begin x = 1; suspend; end^\n"
         "SET TERM ; ^\n"
         "#HASHKEY(keyed, id, slot, 10, 1)\n"
         "insert into qelsys_upd values('directives');\n");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Scalar("select x from p_one"), "1");
  // count(distinct) ignores nulls, so 2 means that both rows received a slot and that the slots
  // differ.
  EXPECT_EQ(Scalar("select count(distinct slot) from keyed"), "2");
  EXPECT_EQ(Scalar("select count(*) from keyed where slot is null"), "0");
}

TEST_F(MaintenanceScriptsTest, BlobParametersReadTheirBytesFromTheBlobFile) {
  Exec("create table files(name varchar(20), data blob)");
  std::string bytes(64, '\0');
  // Each byte holds its own offset, so the first byte stored in the blob tells where reading
  // began.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  Script("data.bin", bytes);
  Script("scripts.ini", "[blobs]\nfilename=blobs.sql\n");
  // The parameter name carries two hexadecimal numbers, the offset and the length: 2A is 42 and 10
  // is 16, so bytes 42 to 57 of the 64 are stored.
  Script("blobs.sql", "SET BLOBFILE 'data.bin';\n"
                      "insert into files values('x', :h0000002A_00000010);\n"
                      "insert into qelsys_upd values('blobs');\n");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Scalar("select octet_length(data) from files"), "16");
  EXPECT_EQ(Scalar("select ascii_val(substring(data from 1 for 1)) from files"), "42");
}

TEST_F(MaintenanceScriptsTest, BlobFileOutsideTheFolderIsRefused) {
  Script("scripts.ini", "[escape]\nfilename=escape.sql\n");
  Script("escape.sql", "SET BLOBFILE '../../etc/passwd';\ninsert into qelsys_upd values('escape');\n");
  PatcherRun run(kNoTables, alias_);
  EXPECT_FALSE(Run(run));
  EXPECT_NE(LastError(run).find("fora da pasta"), std::string::npos) << LastError(run);
  // The insert after the refused directive must leave no record, or the script would count as
  // applied.
  EXPECT_EQ(Scalar("select count(*) from qelsys_upd"), "0");
}

TEST_F(MaintenanceScriptsTest, ScriptWithoutItsRecordAndMissingFileFail) {
  Script("scripts.ini", "[forgetful]\nfilename=forgetful.sql\n");
  // The statement is valid and succeeds, but success is judged by the record in qelsys_upd, so the
  // script still counts as failed.
  Script("forgetful.sql", "select 1 from rdb$database;\n");
  PatcherRun run(kNoTables, alias_);
  EXPECT_FALSE(Run(run));
  EXPECT_NE(LastError(run).find("O script forgetful falhou. Veja o arquivo de log para detalhes"),
            std::string::npos);
  Script("scripts.ini", "[missing]\nfilename=missing.sql\n");
  PatcherRun again(kNoTables, alias_);
  EXPECT_FALSE(Run(again));
  // The accented text passes through Ansi so that the search compares the same bytes as the
  // message carries.
  EXPECT_NE(LastError(again).find(Ansi(" não encontrado ")), std::string::npos);
}

TEST_F(MaintenanceScriptsTest, SectionNamesReachSqlAsLiterals) {
  Script("scripts.ini", "[it's]\nfilename=quote.sql\n");
  Script("quote.sql", "insert into qelsys_upd values('it''s');\n");
  ASSERT_TRUE(Run());
  // The second run has to look up the record of the first by this name. An apostrophe that is not
  // doubled would end the SQL literal early and break the statement.
  ASSERT_TRUE(Run());
  EXPECT_EQ(Scalar("select count(*) from qelsys_upd"), "1");
  EXPECT_EQ(SqlLiteral("a'b"), "'a''b'");
}

class ReportCatalogueTest : public MaintenanceScriptsTest {
 protected:
  void SetUp() override {
    MaintenanceScriptsTest::SetUp();
    // Created by hand before any run, because the dictionary used by these tests does not define
    // it.
    Exec("create table RELATORIOS_CATALOGO(RELATORIOS_CATALOGO int, NOME varchar(100),"
         " CATEGORIA varchar(100), NIVEL int, DADOS blob, DESCRICAO varchar(100),"
         " GUID varchar(40), TIPO varchar(20), CLASSIFICACAO varchar(40))");
  }
};

TEST_F(ReportCatalogueTest, DescriptorsAreRegisteredByTheirGuid) {
  // The extension is in capitals here and in small letters below, so both spellings must be
  // recognised.
  Script("sales.MDV", "<doc><viewlet guid='{V1}' description='Sales' class='chart' path='Panels'/></doc>");
  Script("plain.mdr", "<doc><body><report guid='{R1}'/></body></doc>");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Scalar("select count(*) from RELATORIOS_CATALOGO"), "2");
  EXPECT_EQ(Scalar("select NOME || '|' || CATEGORIA || '|' || CLASSIFICACAO || '|' || TIPO "
                   "from RELATORIOS_CATALOGO where GUID='{V1}'"),
            "Sales|Panels|chart|mda.viewlet");
  // Without a description the file name becomes the report's name, and without a path the category
  // falls back to RELATORIOS INTERNOS. Key 1 pins the order of registration: plain.mdr comes first
  // although it was written second.
  EXPECT_EQ(Scalar("select NOME || '|' || CATEGORIA || '|' || TIPO || '|' || RELATORIOS_CATALOGO "
                   "from RELATORIOS_CATALOGO where GUID='{R1}'"),
            "plain.mdr|RELATORIOS INTERNOS|mda.report|1");
  // Kept to show that the second run finds the row by its GUID and leaves its key alone. Deleting
  // and inserting it again could keep the count at 2 and still change the key.
  const std::string key = Scalar("select RELATORIOS_CATALOGO from RELATORIOS_CATALOGO where GUID='{V1}'");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Scalar("select count(*) from RELATORIOS_CATALOGO"), "2");
  EXPECT_EQ(Scalar("select RELATORIOS_CATALOGO from RELATORIOS_CATALOGO where GUID='{V1}'"), key);
}

TEST(ReportXmlTest, FirstElementOfTheNameAnywhereUnderTheRoot) {
  const std::string xml = "<a><b><dash guid='1'/></b><dash guid='2' description='d'/></a>";
  EXPECT_EQ(ReadXmlAttribute("dash", xml, "guid"), "1");
  // The first dash element has no description, so the answer is empty: the search does not go on
  // to the second one, which has it.
  EXPECT_EQ(ReadXmlAttribute("dash", xml, "description"), "");
  EXPECT_EQ(ReadXmlAttribute("portal", xml, "guid"), "");
  // Malformed XML gives an empty string and not an exception.
  EXPECT_EQ(ReadXmlAttribute("dash", "<broken", "guid"), "");
}

}  // namespace
}  // namespace qel::test
