/*
 * Checks how the text of a call is split into server address, data source and method, and how the
 * library is derived from the method. Each row of the table goes through one parameterised test
 * that compares all four parts, and parts missing from the text are expected as empty strings.
 */
#include "wire/method_name.h"
#include "support/param_names.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

struct NameCase {
  const char* text;
  const char* address;
  const char* data_source;
  const char* method;
  const char* library;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.text; }

class MethodNameSplit : public ::testing::TestWithParam<NameCase> {};

TEST_P(MethodNameSplit, GivesAddressDataSourceMethodAndLibrary) {
  const NameCase& c = GetParam();
  const TMethodName name = ParseMethodName(c.text);
  EXPECT_EQ(name.address, c.address);
  EXPECT_EQ(name.data_source, c.data_source);
  EXPECT_EQ(name.method, c.method);
  // The library is the method's text up to its first dot, or all of it when there is none.
  EXPECT_EQ(name.Library(), c.library);
}

// The split at "@" comes first, then the one at ":" in what is left. For "a@b@c:d:lib.obj.m" the
// first "@" leaves "b@c:d:lib.obj.m", whose first ":" gives the data source "b@c" and the method
// "d:lib.obj.m".
INSTANTIATE_TEST_SUITE_P(
    Names, MethodNameSplit,
    ::testing::Values(
        NameCase{"a@b:lib.obj.m", "a", "b", "lib.obj.m", "lib"},
        NameCase{"b:lib.obj.m", "", "b", "lib.obj.m", "lib"},
        NameCase{"lib.obj.m", "", "", "lib.obj.m", "lib"},
        NameCase{"a@lib.obj.m", "a", "", "lib.obj.m", "lib"},
        NameCase{"srvaddr@sales:erp.orders.list", "srvaddr", "sales", "erp.orders.list", "erp"},
        // An address with a port: the "@" is looked for first.
        NameCase{"127.0.0.1:6015@lib.obj.m", "127.0.0.1:6015", "", "lib.obj.m", "lib"},
        NameCase{"127.0.0.1:6015@ds:lib.obj.m", "127.0.0.1:6015", "ds", "lib.obj.m", "lib"},
        // Only the first separator of each kind splits.
        NameCase{"a@b@c:d:lib.obj.m", "a", "b@c", "d:lib.obj.m", "d:lib"},
        NameCase{"lib!ext.obj.m", "", "", "lib!ext.obj.m", "lib!ext"},
        NameCase{"srv@ds:lib!ext.obj.m", "srv", "ds", "lib!ext.obj.m", "lib!ext"},
        NameCase{"@:lib.obj.m", "", "", "lib.obj.m", "lib"},
        NameCase{"lib", "", "", "lib", "lib"},
        NameCase{"", "", "", "", ""}), test::NameBy(&NameCase::text));

}  // namespace
}  // namespace qel
