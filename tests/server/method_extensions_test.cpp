// The temporary tables that carry rows between a method of a table kind, its parent and
// its extensions: their columns come from the result's fields, and no field name reaches
// a statement unless it is a plain identifier.
#include "server/pipeline/method_extensions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "server/server_errors.h"

namespace qel {
namespace {

struct TableFieldShape {
  const char* name;
  char format;
  uint16_t size;
  uint8_t decimals;
  const char* extension;  // the extension that added the field, or ""
};

std::unique_ptr<TqelRecordset> ResultOf(const std::vector<TableFieldShape>& fields) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const TableFieldShape& shape : fields) {
    TQELSymbolDef& def = defs->AddSymbol(shape.name);
    def.SetFormat(shape.format);
    def.SetSize(shape.size);
    def.SetDecimals(shape.decimals);
    if (*shape.extension != '\0') def.SetExtensionOrigin(shape.extension);
  }
  auto rows = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  rows->SetFieldDefs(std::move(defs));
  return rows;
}

TEST(ResultTableColumnsTest, EachFieldTypeHasItsColumnType) {
  const auto rows = ResultOf({{"ID", '+', 4, 0, ""},
                              {"NAME", 'A', 60, 0, ""},
                              {"NOTE", 'A', 0, 0, ""},
                              {"PAID", 'B', 2, 0, ""},
                              {"DUE", 'D', 4, 0, ""},
                              {"STAMP", 'H', 8, 0, ""},
                              {"PHOTO", 'I', 0, 0, ""},
                              {"RATE", 'M', 8, 0, ""},
                              {"QTY", 'N', 4, 0, ""},
                              {"PRICE", 'N', 15, 2, ""},
                              {"AT", 'T', 4, 0, ""}});
  const std::string columns = ResultTableColumns(*rows, [](const std::string&) { return true; });
  EXPECT_EQ(columns,
            "ID INTEGER,NAME VARCHAR(120),NOTE MEMO,PAID VARCHAR(1),DUE DATE,STAMP TIMESTAMP,"
            "PHOTO BLOB,RATE DOUBLE PRECISION,QTY INTEGER,PRICE DOUBLE PRECISION,AT DATE");
  EXPECT_EQ(ResultTableColumnNames(columns),
            (std::vector<std::string>{"ID", "NAME", "NOTE", "PAID", "DUE", "STAMP", "PHOTO",
                                      "RATE", "QTY", "PRICE", "AT"}));
}

// A nested recordset has rows and definitions of its own, which no column holds: a table
// that would carry one is refused, naming the field; one the table leaves out is no matter.
TEST(ResultTableColumnsTest, ANestedRecordsetHasNoColumn) {
  const auto rows = ResultOf({{"ID", 'N', 4, 0, ""}, {"LINES", 'R', 0, 0, ""}});
  try {
    ResultTableColumns(*rows, [](const std::string&) { return true; });
    ADD_FAILURE() << "a nested recordset got a column";
  } catch (const EqelServerError& e) {
    EXPECT_STREQ(e.what(), "The nested recordset field LINES can not pass through a temporary table");
  }
  const auto later = ResultOf({{"ID", 'N', 4, 0, ""}, {"LINES", 'R', 0, 0, "lib.o.next"}});
  EXPECT_EQ(ResultTableColumns(*later, [](const std::string&) { return false; }), "ID INTEGER");
}

TEST(ResultTableColumnsTest, FieldsOfExtensionsAreKeptOnlyWhenAsked) {
  const auto rows = ResultOf({{"ID", 'N', 4, 0, ""},
                              {"ORDERS", 'N', 4, 0, "lib.o.first"},
                              {"QTY", 'N', 4, 0, "lib.o.second"}});
  EXPECT_EQ(ResultTableColumns(*rows, [](const std::string&) { return false; }), "ID INTEGER");
  EXPECT_EQ(ResultTableColumns(*rows, [](const std::string& origin) { return origin == "lib.o.first"; }),
            "ID INTEGER,ORDERS INTEGER");
}

TEST(ResultTableColumnsTest, NamesThatAreNoPlainIdentifiersAreRefused) {
  for (const char* name : {"A B", "X);drop table T;--", "1ST", "N\xC3\xA3o"}) {
    const auto rows = ResultOf({{"ID", 'N', 4, 0, ""}, {name, 'N', 4, 0, ""}});
    EXPECT_THROW(ResultTableColumns(*rows, [](const std::string&) { return true; }), EqelServerError)
        << name;
  }
  const auto empty = ResultOf({{"ORDERS", 'N', 4, 0, "lib.o.first"}});
  EXPECT_THROW(ResultTableColumns(*empty, [](const std::string&) { return false; }), EqelServerError);
}

TEST(MethodKindsTest, TableKinds) {
  for (int kind = 0; kind < 32; ++kind) {
    const bool table = kind == 5 || kind == 8 || kind == 14 || kind == 18;
    EXPECT_EQ(method_kinds::IsTableKind(static_cast<uint8_t>(kind)), table) << kind;
  }
}

}  // namespace
}  // namespace qel
