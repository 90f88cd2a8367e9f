// Method sources as text: declarations and command text go into the library the
// repository then reads back, and malformed sources are refused with their name.
#include "contract/library_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "contract/library_fixture.h"
#include "recordset/interface_error.h"
#include "support/param_names.h"

namespace qel {
namespace {

// Adds a source folder below the test's own folder, so the sources stay apart from the libraries
// written next to it and are removed with them.
class LibrarySourceTest : public testing::LibraryFolderTest {
 protected:
  void WriteSource(const std::string& file, const std::string& text) {
    // Creating a folder that exists is no error, so a test can write several sources in a row. The
    // temporary stream closes at the end of its statement, so the text is on disk before the
    // folder is converted.
    std::filesystem::create_directories(folder_ / "src");
    std::ofstream(folder_ / "src" / file, std::ios::binary) << text;
  }
};

// The full name is put together from two file names: shop.qel gives the first part and
// orders.place.script the other two, which makes shop.orders.place. The comment line and the blank
// line between declarations are skipped.
TEST_F(LibrarySourceTest, DeclarationsAndScriptReadBackThroughTheRepository) {
  WriteSource("orders.place.script",
              "@description Places an order\n"
              "// parameters\n"
              "@param CUSTOMER_ID N\n"
              "@param PRICE N15.2\n"
              "\n"
              "@param NOTE A\n"
              "@field ID N\n"
              "@field CREATED H\n"
              "update PRODUCTS set STOCK = STOCK - 1;\n"
              "insert into ORDERS (NOTE) values (:NOTE) #RETURN(ID)\n\n");
  WriteSource("orders.list.script", "@field ID N\nselect ID from ORDERS\n");
  WriteSource("notes.txt", "not a source");
  // The result counts the sources taken in, so notes.txt does not add to it.
  EXPECT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("shop.qel")), 2);

  TQELInterface& place = Registry().GetInterface("shop.orders.place");
  // The line break inside the command text survives, while those at its end are dropped.
  EXPECT_EQ(place.GetCommandText(),
            "update PRODUCTS set STOCK = STOCK - 1;\n"
            "insert into ORDERS (NOTE) values (:NOTE) #RETURN(ID)");
  TQELCustomSymbolDefs& params = place.GetParams();
  ASSERT_EQ(params.GetCount(), 3);
  EXPECT_EQ(params.GetItem(0).Name(), "CUSTOMER_ID");
  EXPECT_EQ(params.GetItem(0).Format(), 'N');
  // A number declared without a size gets 4. N15.2 gives size 15 and 2 decimals, and a plain A
  // keeps size 0.
  EXPECT_EQ(params.GetItem(0).Size(), 4);
  EXPECT_EQ(params.GetItem(1).Size(), 15);
  EXPECT_EQ(params.GetItem(1).Decimals(), 2);
  EXPECT_EQ(params.GetItem(2).Format(), 'A');
  EXPECT_EQ(params.GetItem(2).Size(), 0);
  TQELCustomSymbolDefs& fields = place.GetFields();
  ASSERT_EQ(fields.GetCount(), 2);
  EXPECT_EQ(fields.GetItem(1).Format(), 'H');
  EXPECT_TRUE(Registry().InterfaceExists("shop.orders.list"));
}

// One directive serves parameters and fields alike, so TOTAL is found among the fields. Spaces
// around the value go and those inside it stay: " today+1 " becomes "today+1", and "(sem nome)" is
// unchanged. The value is kept as text and not evaluated.
TEST_F(LibrarySourceTest, DefaultsOfDeclaredParametersAndFields) {
  WriteSource("notes.add.script",
              "@param TITLE A40\n@param DAY D\n@field TOTAL N\n"
              "@default TITLE (sem nome)\n@default DAY  today+1 \n@default TOTAL year\n"
              "select 1 as TOTAL from RDB$DATABASE\n");
  EXPECT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("memo.qel")), 1);
  TQELInterface& add = Registry().GetInterface("memo.notes.add");
  EXPECT_EQ(add.GetParams().GetItem(0).Default(), "(sem nome)");
  EXPECT_EQ(add.GetParams().GetItem(1).Default(), "today+1");
  EXPECT_EQ(add.GetFields().GetItem(0).Default(), "year");
}

// The nested structure is stored by name alone: this library holds no orders.place, and the name
// still reads back.
TEST_F(LibrarySourceTest, ConstraintsNestedStructuresAndFlagsOfDeclaredNames) {
  WriteSource("orders.draft.script",
              "@param ITEMS R\n@field CODE A20\n@field NOTE A60\n@field PAID B\n"
              "@record ITEMS shop.orders.place\n@flags CODE unique visible\n@flags PAID  unique \n"
              "@constraint NOTE  check.note(CODE, NOTE) \n"
              "select 1 as CODE from RDB$DATABASE\n");
  ASSERT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("shop.qel")), 1);
  TQELInterface& draft = Registry().GetInterface("shop.orders.draft");
  EXPECT_EQ(draft.GetParams().GetItem(0).RecordTypeName(), "shop.orders.place");
  // Flags add up as bits: unique alone is 0x0040, and visible adds 0x0001. NOTE has no flags line
  // and stays at 0.
  EXPECT_EQ(draft.GetFields().GetItem(0).Flags(), 0x0041);
  // Everything after the field's name is one expression, with the comma and space inside it kept
  // and the outer spaces dropped.
  EXPECT_EQ(draft.GetFields().GetItem(1).Constraint(), "check.note(CODE, NOTE)");
  EXPECT_EQ(draft.GetFields().GetItem(1).Flags(), 0);
  EXPECT_EQ(draft.GetFields().GetItem(2).Flags(), 0x0040);
}

// After the name come the method, its key field and a display field, with a second display field
// optional. The method's name is stored as written, with or without a library in front, and the
// library need not contain it.
TEST_F(LibrarySourceTest, ALookupNamesItsMethodAndItsFields) {
  WriteSource("orders.pick.script",
              "@param CUSTOMER_ID N\n@field PRODUCT_ID N\n"
              "@lookup CUSTOMER_ID customers.list ID NAME\n"
              "@lookup PRODUCT_ID shop.products.list ID NAME CODE\n"
              "select 1 as PRODUCT_ID from RDB$DATABASE\n");
  ASSERT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("shop.qel")), 1);
  TQELInterface& pick = Registry().GetInterface("shop.orders.pick");
  const TQELSymbolDef& customer = pick.GetParams().GetItem(0);
  EXPECT_EQ(customer.LookupStruct(), "customers.list");
  EXPECT_EQ(customer.LookupKey(), "ID");
  EXPECT_EQ(customer.LookupDisplay(), "NAME");
  EXPECT_EQ(customer.LookupDisplay2(), "");
  const TQELSymbolDef& product = pick.GetFields().GetItem(0);
  EXPECT_EQ(product.LookupStruct(), "shop.products.list");
  EXPECT_EQ(product.LookupDisplay2(), "CODE");
}

// The second source is refused because it is marked external and still brings command text. One
// bad source makes the conversion of the whole folder throw, so it has to be deleted before the
// remaining source can be converted.
TEST_F(LibrarySourceTest, AnExternalMethodHasItsContractAndNoCommandText) {
  WriteSource("native.numbers.script", "@description Rows made elsewhere\n@external\n@param COUNT N\n@field N N\n");
  WriteSource("native.wrong.script", "@external\n@field N N\nselect 1 from RDB$DATABASE\n");
  EXPECT_THROW(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("ext.qel")), TQELInterfaceError);
  std::filesystem::remove(folder_ / "src" / "native.wrong.script");
  EXPECT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("ext.qel")), 1);
  TQELInterface& numbers = Registry().GetInterface("ext.native.numbers");
  // An external method without command text is accepted, whereas a source lacking both the mark
  // and the text is refused in the cases below.
  EXPECT_EQ(numbers.GetCommandText(), "");
  EXPECT_EQ(numbers.GetParams().GetCount(), 1);
  EXPECT_EQ(numbers.GetFields().GetItem(0).Name(), "N");
}

// The descriptor's name is that of the method with its last part replaced: stock.item.read leads
// to stock.item.descriptor. The descriptor lists the methods of its object that declare a
// contract, without itself. item.count declares none, so its type is 0 and it is left out.
TEST_F(LibrarySourceTest, ContractsMakeAnEntitySetOfTheObjectsDescriptor) {
  WriteSource("item.descriptor.script", "@contract descriptor\n@field ID +\nselect ID from ITEMS\n");
  WriteSource("item.read.script", "@contract read\n@param ID +\nselect ID from ITEMS where ID = :ID\n");
  WriteSource("item.remove.script", "@contract delete\n@param ID +\ndelete from ITEMS where ID = :ID\n");
  WriteSource("item.count.script", "@field N N\nselect count(*) from ITEMS\n");
  ASSERT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("stock.qel")), 4);
  TQELInterface& read = Registry().GetInterface("stock.item.read");
  EXPECT_EQ(read.GetContractType(), TQELInterface::kRead);
  EXPECT_EQ(read.GetParams().GetItem(0).Format(), '+');
  EXPECT_EQ(Registry().GetInterface("stock.item.remove").GetContractType(), TQELInterface::kDelete);
  EXPECT_EQ(Registry().GetInterface("stock.item.count").GetContractType(), 0);
  EXPECT_EQ(read.GetDescriptorInterfaceName(), "stock.item.descriptor");
  std::vector<std::string> methods =
      Registry().GetInterface("stock.item.descriptor").GetDependentInterfaces();
  // Sorted so that the check does not depend on the order in which the repository returns the
  // names.
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"stock.item.read", "stock.item.remove"}));
}

// A number is taken as it stands, so a type without a name here, such as 17, can still be
// declared. A source without the directive gets 0.
TEST_F(LibrarySourceTest, ContractTypeByNameOrNumber) {
  WriteSource("orders.place.script", "@contract create\n@field ID +\ninsert into ORDERS default values #RETURN(ID)\n");
  WriteSource("orders.update.script", "@contract update\n@param ID +\nupdate ORDERS set QTY = 1 where ID = :ID\n");
  WriteSource("orders.merge.script", "@contract 17\nselect 1 from ORDERS\n");
  WriteSource("orders.list.script", "select ID from ORDERS\n");
  ASSERT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("shop.qel")), 4);
  EXPECT_EQ(Registry().GetInterface("shop.orders.place").GetContractType(), TQELInterface::kCreate);
  EXPECT_EQ(Registry().GetInterface("shop.orders.update").GetContractType(), TQELInterface::kUpdate);
  EXPECT_EQ(Registry().GetInterface("shop.orders.merge").GetContractType(), 17);
  EXPECT_EQ(Registry().GetInterface("shop.orders.list").GetContractType(), 0);
  EXPECT_EQ(Registry().GetInterface("shop.orders.place").GetFields().GetItem(0).Format(), '+');
}

// An extension names the method it extends: its fields join that method's, and the
// method lists it among its extensions.
TEST_F(LibrarySourceTest, AnExtensionJoinsTheMethodItExtends) {
  WriteSource("customers.card.script", "@param ID +\n@field NAME A60\nselect NAME from CUSTOMERS\n");
  WriteSource("customers.card_orders.script",
              "@extends customers.card\n@param ID +\n@field ORDERS N\nselect count(*) as ORDERS from ORDERS\n");
  ASSERT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("shop.qel")), 2);
  TQELInterface& extension = Registry().GetInterface("shop.customers.card_orders");
  // Kind 2 marks an extension, kind 1 a derived method. The target stays as written in the source,
  // without the library, while the list of extensions below gives full names.
  EXPECT_EQ(extension.ExtensionKind(), 2);
  EXPECT_EQ(extension.ExtensionTarget(), "customers.card");
  TQELInterface& card = Registry().GetInterface("shop.customers.card");
  std::vector<std::string> extensions;
  card.GetExtensionInterfaces(extensions);
  EXPECT_EQ(extensions, std::vector<std::string>{"shop.customers.card_orders"});
  // IndexOf is negative for a name that is missing, so the check asks for presence and leaves the
  // position open.
  EXPECT_GE(card.GetFields().IndexOf("ORDERS"), 0);
}

// A derived method names its parent: it takes in the parent's parameters and fields and
// is listed among nobody's extensions.
TEST_F(LibrarySourceTest, ADerivedMethodTakesInItsParentsSets) {
  WriteSource("customers.card.script", "@param ID +\n@field NAME A60\nselect NAME from CUSTOMERS\n");
  WriteSource("customers.profile.script",
              "@contract read\n@inherits customers.card\n@field CITY A40\nselect CITY from CUSTOMERS\n");
  ASSERT_EQ(WriteLibraryFromFolder((folder_ / "src").string(), PathOf("shop.qel")), 2);
  TQELInterface& profile = Registry().GetInterface("shop.customers.profile");
  EXPECT_EQ(profile.ExtensionKind(), 1);
  EXPECT_EQ(profile.ExtensionTarget(), "customers.card");
  EXPECT_EQ(profile.GetContractType(), TQELInterface::kRead);
  // NAME comes from the parent and CITY from the method itself. ID is declared by the parent
  // alone, so finding it shows that parameters are taken in as well as fields.
  EXPECT_GE(profile.GetFields().IndexOf("NAME"), 0);
  EXPECT_GE(profile.GetFields().IndexOf("CITY"), 0);
  EXPECT_GE(profile.GetParams().IndexOf("ID"), 0);
  // The vector starts empty and must stay so: only kind 2 is listed with the target, although both
  // kinds name one.
  std::vector<std::string> extensions;
  Registry().GetInterface("shop.customers.card").GetExtensionInterfaces(extensions);
  EXPECT_TRUE(extensions.empty());
}

// Both pointers refer to string literals, which live as long as the program, so copies of a case
// held by the test framework stay valid.
struct BadSource {
  const char* name;
  const char* text;
};

// Found by the test framework through the namespace of BadSource, so it has to stay beside the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const BadSource& c, std::ostream* os) { *os << c.name << ": " << c.text; }

class BadSourceTest : public ::testing::TestWithParam<BadSource> {};

TEST_P(BadSourceTest, IsRefusedWithItsName) {
  TQELLibraryWriter writer;
  // Written out instead of using EXPECT_THROW because the message is examined too. FAIL leaves the
  // test when nothing is thrown, and an exception of another type is not caught here, so it fails
  // the test as well.
  try {
    AddLibrarySource(writer, GetParam().name, GetParam().text);
    FAIL() << "accepted";
  } catch (const TQELInterfaceError& e) {
    // Searching backwards from position 0 can match only at the very start, so the message has to
    // begin with the source's name.
    EXPECT_EQ(std::string(e.what()).rfind(GetParam().name, 0), 0u) << e.what();
  }
}

// A name needs exactly two parts, so one and three are refused. Declared names ignore case, which
// makes ID and id duplicates. Directives that refer to a name must follow its declaration, as the
// cases with @default, @flags and @lookup placed first show. Type 300 does not fit the single byte
// an index entry has for it. The test names are built from the text, because the cases from the
// third on share the name o.m and test names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSourceTest,
    ::testing::Values(BadSource{"orders", "select 1 from X"},
                      BadSource{"a.b.c", "select 1 from X"},
                      BadSource{"o.m", "@param ID Q\nselect 1 from X"},
                      BadSource{"o.m", "@param ID N15.\nselect 1 from X"},
                      BadSource{"o.m", "@param ID\nselect 1 from X"},
                      BadSource{"o.m", "@param ID N\n@param id A\nselect 1 from X"},
                      BadSource{"o.m", "@result ID N\nselect 1 from X"},
                      BadSource{"o.m", "@contract lookup\nselect 1 from X"},
                      BadSource{"o.m", "@field ID N\n// nothing to run\n"},
                      BadSource{"o.m", "@contract 300\nselect 1 from X"},
                      BadSource{"o.m", "@contract\nselect 1 from X"},
                      BadSource{"o.m", "@default ID 1\n@param ID N\nselect 1 from X"},
                      BadSource{"o.m", "@param ID N\n@default ID\nselect 1 from X"},
                      BadSource{"o.m", "@param ID N\n@flags ID hidden\nselect 1 from X"},
                      BadSource{"o.m", "@flags ID unique\n@param ID N\nselect 1 from X"},
                      BadSource{"o.m", "@param ID R\n@record ID\nselect 1 from X"},
                      BadSource{"o.m", "@param ID N\n@constraint\nselect 1 from X"},
                      BadSource{"o.m", "@param ID N\n@lookup ID a.b KEY\nselect 1 from X"},
                      BadSource{"o.m", "@lookup ID a.b KEY NAME\n@param ID N\nselect 1 from X"},
                      BadSource{"o.m", "@extends\nselect 1 from X"},
                      BadSource{"o.m", "@extends a.b c.d\nselect 1 from X"},
                      BadSource{"o.m", "@inherits\nselect 1 from X"},
                      BadSource{"o.m", "@inherits a.b c.d\nselect 1 from X"}),
    test::NameBy(&BadSource::text));

}  // namespace
}  // namespace qel
