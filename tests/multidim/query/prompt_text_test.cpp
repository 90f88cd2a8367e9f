// The text the processor writes for conditions on prompts follows what the prompts hold
// when it is asked for: a prompt without a value leaves its condition out, a value given
// later brings the condition in as a typed parameter, and a value with "%" turns "=" into
// "like". The cached text is written anew whenever one of these changes, and only then.
#include <gtest/gtest.h>

#include <string>

#include "multidim/query/sample_processor_fixture.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

class PromptText : public model_test::SampleProcessorTest {
 protected:
  PromptText() {
    query.SetQueryText(
        "select customers.customers.name, sum(orders.quantity) where customers.city.city = prompt('city')");
  }
  std::string Script() {
    std::string text;
    query.GetSQL(text);
    return text;
  }
  // The prompt the first generation found in the condition.
  TMDPrompt& City() {
    if (query.GetPrompts().Count() == 0) Script();
    TMDPromptList& prompts = query.GetPrompts();
    for (int32_t i = 0; i < prompts.Count(); ++i) {
      if (prompts.GetItem(i).VariableName == "CITY") return prompts.GetItem(i);
    }
    throw Exception("no prompt CITY");
  }
};

TEST_F(PromptText, ConditionFollowsWhetherThePromptHasAValue) {
  const std::string without = Script();
  EXPECT_EQ(without.find(":CITY"), std::string::npos) << without;
  City().SetValue(Variant("Porto"));
  const std::string with = Script();
  EXPECT_NE(with.find(".CITY = cast(:CITY as varchar(40))"), std::string::npos) << with;
  // The value itself never enters the text: another city reads the same text.
  EXPECT_EQ(with.find("Porto"), std::string::npos) << with;
  City().SetValue(Variant("Braga"));
  EXPECT_EQ(Script(), with);
  City().SetValue(Variant::Null());
  EXPECT_EQ(Script(), without);
}

TEST_F(PromptText, AValueWithAWildcardIsMatchedWithLike) {
  City().SetValue(Variant("Po%"));
  const std::string text = Script();
  EXPECT_NE(text.find(".CITY like #replacet(CITY)"), std::string::npos) << text;
  City().SetValue(Variant("Porto"));
  EXPECT_NE(Script().find(".CITY = cast(:CITY as varchar(40))"), std::string::npos);
}

// A prepared query writes every condition, as its callers fill the prompts only after;
// the values they then give (or leave out) decide the text the run reads.
TEST_F(PromptText, PreparedTextIsWrittenAgainForAPromptLeftEmpty) {
  std::string prepared;
  query.Prepare(prepared);
  EXPECT_NE(prepared.find(":CITY"), std::string::npos) << prepared;
  City().SetValue(Variant("Porto"));
  EXPECT_EQ(Script(), prepared);
  City().SetValue(Variant::Null());
  EXPECT_EQ(Script().find(":CITY"), std::string::npos);
}

TEST_F(PromptText, HostileValuesStayParameters) {
  for (const char* hostile : {"x'); delete from CUSTOMERS; --", "#set(a,1)", "a\r\nselect 1", "%' or ''='"}) {
    SCOPED_TRACE(hostile);
    City().SetValue(Variant(hostile));
    const std::string text = Script();
    EXPECT_EQ(text.find("delete"), std::string::npos) << text;
    EXPECT_EQ(text.find("#set"), std::string::npos) << text;
    EXPECT_EQ(text.find("select 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("''="), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qel
