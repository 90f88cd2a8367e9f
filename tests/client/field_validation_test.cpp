// Validation components loaded by name (the test library "vlibtest" beside the program):
// the three outcomes of a call, what the component is told, and the names a constraint
// may not use.
#include "client/field_validation.h"

#include <gtest/gtest.h>

#include "client/view_fixture.h"
#include "foundation/ansi.h"

namespace qel::client_test {
namespace {

// Turns a validation into a string that can be compared: the refusal's message, or "valid".
// Exceptions of other kinds pass through and fail the test.
std::string Refusal(const std::string& function, const std::string& value,
                    const std::string& field = "NOTE", int32_t size = 60, char type = 'A') {
  TValidationFieldRecord record = MakeValidationFieldRecord(field, size, type);
  try {
    Validate(function, record, value);
  } catch (const EValidationError& e) {
    return e.what();
  }
  return "valid";
}

TEST(FieldValidationTest, TheThreeOutcomes) {
  EXPECT_EQ(Refusal("test.accept", "x"), "valid");
  EXPECT_EQ(Refusal("test.note", "good"), "valid");
  EXPECT_EQ(Refusal("test.note", "so bad"), "NOTE may not say so bad");
  TValidationFieldRecord record = MakeValidationFieldRecord("NOTE", 60, 'A');
  // A refusal without a message arrives as EAbort, which Refusal does not catch, so Validate is
  // called directly.
  EXPECT_THROW(Validate("test.silent", record, "x"), EAbort);
}

TEST(FieldValidationTest, TheComponentIsToldTheFieldAndTheValue) {
  // This component refuses with its own input as the message, in the order field, size, type,
  // value, which makes what it was told visible to the test.
  EXPECT_EQ(Refusal("test.echo", "v1", "QTY", 4, 'N'), "echo|QTY|4|N|v1");
  // The name is cut to the record's 63 characters and its terminating zero.
  EXPECT_EQ(Refusal("test.echo", "", std::string(80, 'F')), "echo|" + std::string(63, 'F') + "|60|A|");
  // The record holds the size in 16 bits, so 70000 wraps to 70000 - 65536 = 4464.
  EXPECT_EQ(MakeValidationFieldRecord("X", 70000, 'A').size, 70000 & 0xFFFF);
}

TEST(FieldValidationTest, AMissingComponentIsNamed) {
  TValidationFieldRecord record = MakeValidationFieldRecord("NOTE", 60, 'A');
  try {
    Validate("nosuchlibrary.fn", record, "x");
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), Ansi("Não foi possível localizar função de validação"));
  }
}

TEST(FieldValidationTest, TheLibraryPartMustBeAPlainName) {
  TValidationFieldRecord record = MakeValidationFieldRecord("NOTE", 60, 'A');
  // In turn: a parent path, an absolute path, a space, an empty library part and a backslash. Each
  // must be refused as a validation error.
  for (const char* function : {"../test.accept", "/tmp/test.accept", "te st.accept", ".accept", "x\\y.accept"})
    EXPECT_THROW(Validate(function, record, "x"), EValidationError) << function;
}

struct ConstraintCase {
  std::string name;
  std::string constraint;
  std::string message;
};

void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << c.name; }

class ConstraintTest : public ::testing::TestWithParam<ConstraintCase> {};

// Edits NOTE from "first" to "bad one" and posts, which is when the constraint runs. A refused
// post must leave the view in edit state, so that the value can still be corrected.
TEST_P(ConstraintTest, RunsOnPost) {
  const ConstraintCase& c = GetParam();
  LocalView local({{"CODE", 'A', 10}, {"NOTE", 'A', 60, view_flags::kVisible, "", c.constraint}},
                  {{Variant(std::string("A1")), Variant(std::string("first"))}});
  local.view.Open();
  local.view.Edit();
  local.view.FieldByName("NOTE").SetAsString("bad one");
  try {
    local.view.Post();
    // Reached only when Post accepted the row, so a case that expects a refusal fails here.
    EXPECT_EQ(c.message, "valid");
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(local.view.State(), TDataSetState::kEdit);
  }
}

// A bare function name gets the field's own value. With arguments it gets a list of name="value"
// pairs instead, taken from the row being edited, which is why NOTE shows "bad one". A constraint
// of blanks runs nothing, and an argument that names no field refuses the post.
INSTANTIATE_TEST_SUITE_P(
    Constraints, ConstraintTest,
    ::testing::Values(
        ConstraintCase{"OwnText", "test.note", "NOTE may not say bad one"},
        ConstraintCase{"Arguments", "test.echo(CODE, NOTE)", "echo|NOTE|60|A|CODE=\"A1\",NOTE=\"bad one\""},
        ConstraintCase{"Blank", "  ", "valid"},
        ConstraintCase{"MissingArgument", "test.echo(NONE)", "Validation Parameter not Found NONE"},
        ConstraintCase{"Accepted", "test.accept", "valid"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::client_test
