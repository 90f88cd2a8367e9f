// The dictionary tool as an operator runs it, in a program folder of its own over a copy
// of the sample's database: a ".dbd" built from text prints back as that text; an
// evolution shows its steps and outcome on the console and in the log, a second one has
// nothing to do; and an evolution killed at any moment is completed by the next run
// without a row of the sample lost or changed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/firebird/ib_database.h"
#include "db/firebird/ib_sql.h"
#include "firebird/fb_fixture.h"
#include "foundation/process.h"
#include "foundation/scratch_folder.h"
#include "schema/program_output.h"

namespace qel::test {
namespace {

class DictionaryToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = scratch_.Path().string() + "/";
    tool_ = program_ + "qeldbd";
    std::filesystem::copy_file(QEL_DBD_PROGRAM, tool_);
    std::filesystem::copy_file(QEL_SAMPLE_DICTIONARY, program_ + "sample.dbd");
    std::filesystem::create_directories(program_ + "data");
    database_ = program_ + "data/sample.fdb";
    int status = 0;
    const std::string made = RunProgram(std::string(QEL_MKDB_PROGRAM) + " " + database_ + " " +
                                        QEL_SAMPLE_SCHEMA, &status);
    ASSERT_EQ(status, 0) << made;
    std::ofstream(program_ + "qeldatasources.ini")
        << "[DataSources]\nsample=\"" << database_ << "\",DBTYPE=FIREBIRD,USER=SYSDBA\n";
  }
  std::string Evolve(int* status) { return RunProgram(tool_ + " evolve sample", status); }
  std::string Scalar(const std::string& sql) {
    TIBDatabase db;
    db.DatabaseName = database_;
    db.Params = {"user_name=SYSDBA"};
    db.Open();
    TIBTransaction tr(db);
    tr.StartTransaction();
    TIBSQL q(db, &tr);
    q.SetSQL(sql);
    q.ExecQuery();
    std::string value = q.Eof() ? "" : q.FieldAsString(0);
    q.Close();
    tr.Commit();
    db.Close();
    return value;
  }
  void Exec(const std::string& sql) {
    TIBDatabase db;
    db.DatabaseName = database_;
    db.Params = {"user_name=SYSDBA"};
    db.Open();
    TIBTransaction tr(db);
    tr.StartTransaction();
    TIBSQL q(db, &tr);
    q.SetSQL(sql);
    q.ExecQuery();
    q.Close();
    tr.Commit();
    db.Close();
  }
  // Row counts and a checksum of every row of the sample's own tables.
  std::string SampleRows() {
    std::string rows;
    for (const char* sql :
         {"select count(*) || ':' || coalesce(sum(hash(ID || NAME || coalesce(CITY, ''))), 0) from CUSTOMERS",
          "select count(*) || ':' || coalesce(sum(hash(ID || NAME || STOCK)), 0) from PRODUCTS",
          "select count(*) || ':' || coalesce(sum(hash(ID || CUSTOMER_ID || PRODUCT_ID || QTY || CREATED)), 0) from ORDERS"}) {
      rows += Scalar(sql) + " ";
    }
    return rows;
  }

  ScratchFolder scratch_;
  std::string program_;
  std::string tool_;
  std::string database_;
};

TEST_F(DictionaryToolTest, BuiltDictionaryPrintsBackAsItsText) {
  int status = 0;
  const std::string text = program_ + "copy.dbd.txt";
  const std::string printed = RunProgram(tool_ + " print " + program_ + "sample.dbd", &status);
  ASSERT_EQ(status, 0) << printed;
  std::ofstream(text) << printed;
  ASSERT_EQ((RunProgram(tool_ + " build " + text + " " + program_ + "copy.dbd", &status), status), 0);
  EXPECT_EQ(RunProgram(tool_ + " print " + program_ + "copy.dbd"), printed);
  EXPECT_NE(printed.find("field EMAIL type=1 size=80 default='none'"), std::string::npos);
  EXPECT_NE(printed.find("view V_ORDER_TOTALS body=<<"), std::string::npos);
  const std::string bad = RunProgram(tool_ + " build " + QEL_SAMPLE_SCHEMA + " " + program_ + "x.dbd", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(bad.find("line 1:"), std::string::npos) << bad;
}

// A run that finds every table as the dictionary has it changes none of them.
void ExpectNoTableChanged(const std::string& output) {
  for (const char* step : {"Re-estruturando", "recriada", "Criando tabela", "Aplicando Defaults"})
    EXPECT_EQ(output.find(step), std::string::npos) << step << "\n" << output;
}

TEST_F(DictionaryToolTest, EvolutionShowsItsStepsAndASecondOneChangesNoTable) {
  int status = 0;
  const std::string first = Evolve(&status);
  ASSERT_EQ(status, 0) << first;
  EXPECT_NE(first.find("Processando:" + database_ + " (FIREBIRD)"), std::string::npos) << first;
  EXPECT_NE(first.find("Registrando Relatorios"), std::string::npos);
  EXPECT_NE(first.find("sample: "), std::string::npos);
  const std::string second = Evolve(&status);
  ASSERT_EQ(status, 0) << second;
  EXPECT_NE(second.find("sample: "), std::string::npos) << second;
  ExpectNoTableChanged(second);
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(program_ + "trace")) {
    if (entry.path().filename().string().find("EVOLVE") != std::string::npos) {
      log += FileText(entry.path().string());
    }
  }
  EXPECT_NE(log.find("EVOLVE[sample] Processando:"), std::string::npos) << log;
}

TEST_F(DictionaryToolTest, FailedScriptNamesItselfOnTheConsoleAndTheRunFails) {
  std::ofstream(program_ + "scripts.ini") << "[broken]\nfilename=broken.sql\n";
  std::ofstream(program_ + "broken.sql") << "select 1 from rdb$database;\n";
  int status = 0;
  const std::string output = Evolve(&status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("ERRO ERRO DE EXECU"), std::string::npos) << output;
  EXPECT_NE(output.find("O script broken falhou"), std::string::npos) << output;
}

TEST_F(DictionaryToolTest, EvolutionKilledAtAnyMomentIsCompletedByTheNextRun) {
  const std::string before = SampleRows();
  ASSERT_FALSE(before.empty());
  // Kill points spread over a whole run: from before the connection to its last step.
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  Evolve(&status);
  const auto whole = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(status, 0);
  // A fresh copy of the sample for the kills, so that they meet a first evolution.
  std::filesystem::remove(database_);
  RunProgram(std::string(QEL_MKDB_PROGRAM) + " " + database_ + " " + QEL_SAMPLE_SCHEMA, &status);
  ASSERT_EQ(status, 0);
  constexpr int kPoints = 20;
  for (int point = 0; point < kPoints; ++point) {
    TProcess tool;
    tool.SetOutputHandle(-1);
    tool.Start(tool_, {"evolve", "sample"}, program_, true, false);
    std::this_thread::sleep_for(whole * point / kPoints);
    ::kill(tool.ProcessId(), SIGKILL);
    tool.WaitFor(60000);
  }
  const std::string output = Evolve(&status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("sample: "), std::string::npos) << output;
  EXPECT_EQ(SampleRows(), before);
  EXPECT_EQ(Scalar("select count(*) from qelsys_main"), "1");
  EXPECT_EQ(Scalar("select count(*) from qelsys_activity where tablename='_version_hash'"), "1");
  const std::string again = Evolve(&status);
  ASSERT_EQ(status, 0) << again;
  ExpectNoTableChanged(again);
}

// A change ALTER cannot make (an integer column retyped as a short text, which the engine
// refuses) is left for the operator: the tool's plain run lists the refusal and keeps the
// table, and its run with --restructure rebuilds it through a copy of its rows.
TEST_F(DictionaryToolTest, RestructureOptionRebuildsWhatAlterCannotChange) {
  const std::string table = "table RETYPED\n field ID type=3 flags=required\n field CODE type=%s\n"
                            " index RETYPED fields=ID flags=primary,unique\nend\n";
  auto build = [&](const std::string& code_type) {
    char text[512];
    std::snprintf(text, sizeof text, table.c_str(), code_type.c_str());
    std::ofstream(program_ + "sample.dbd.txt") << FileText(QEL_SAMPLE_DICTIONARY_TEXT) << text;
    int status = 0;
    const std::string built =
        RunProgram(tool_ + " build " + program_ + "sample.dbd.txt " + program_ + "sample.dbd", &status);
    ASSERT_EQ(status, 0) << built;
  };
  ASSERT_NO_FATAL_FAILURE(build("3"));
  int status = 0;
  ASSERT_EQ((Evolve(&status), status), 0);
  // Ten rows: the first ten relations of the catalogue are always the engine's own.
  Exec("insert into RETYPED(ID, CODE) select rdb$relation_id + 1, (rdb$relation_id + 1) * 3 "
       "from rdb$relations where rdb$relation_id < 10");
  const std::string type = "select rdb$field_type from rdb$relation_fields rf join rdb$fields f on "
                           "f.rdb$field_name = rf.rdb$field_source where rf.rdb$relation_name = "
                           "'RETYPED' and rf.rdb$field_name = 'CODE'";
  ASSERT_EQ(Scalar(type), "8");
  ASSERT_NO_FATAL_FAILURE(build("1 size=5"));
  const std::string plain = Evolve(&status);
  EXPECT_EQ(Scalar(type), "8") << plain;
  EXPECT_NE(plain.find("ERRO ATUALIZANDO TABELA RETYPED"), std::string::npos) << plain;
  const std::string rebuilt = RunProgram(tool_ + " evolve --restructure sample", &status);
  ASSERT_EQ(status, 0) << rebuilt;
  EXPECT_NE(rebuilt.find("recriada por c"), std::string::npos) << rebuilt;
  EXPECT_EQ(Scalar(type), "37");
  EXPECT_EQ(Scalar("select count(*) || ':' || sum(cast(CODE as integer)) from RETYPED"), "10:165");
  EXPECT_EQ(Scalar("select count(*) from qelsys_activity where code in (1, 2, 10)"), "0");
}

// A process killed while it committed the CREATE TABLE of qelsys_upd left the table listed
// without its record format, so that no column of it could be read; the materialized
// view's step then failed on every later run.
TEST_F(DictionaryToolTest, TableLeftWithoutItsFormatByAKilledCommitIsMadeAgain) {
  int status = 0;
  RunProgram("gzip -dc " + std::string(QEL_UNFINISHED_TABLE_DATABASE) + " > " + database_, &status);
  ASSERT_EQ(status, 0);
  const std::string unfinished = "select count(*) from rdb$relations where rdb$format is null";
  ASSERT_EQ(Scalar(unfinished), "1");
  const std::string before = SampleRows();
  const std::string output = Evolve(&status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("QELSYS_UPD: Removendo tabela incompleta"), std::string::npos) << output;
  EXPECT_EQ(Scalar(unfinished), "0");
  EXPECT_EQ(Scalar("select count(*) from qelsys_upd where scriptname starting 'matview_'"), "1");
  EXPECT_EQ(SampleRows(), before);
}

}  // namespace
}  // namespace qel::test
