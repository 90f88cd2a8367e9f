// The notify hub: the change notice a call makes, and its delivery to the subscribers of
// a topic, which run outside the hub's lock.
#include "client/notify_hub.h"

#include <gtest/gtest.h>

#include "foundation/com_string.h"
#include "platform/debug_output.h"
#include "recordset/variant_convert.h"

namespace qel::client_test {
namespace {

// An empty notice marks a case in which ChangeNotice must return no text at all; name becomes the
// suffix of the generated test.
struct NoticeCase {
  std::string name;
  uint8_t interface_type;
  std::string key_name;
  std::vector<Variant> key_values;
  std::string notice;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NoticeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class ChangeNoticeTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(ChangeNoticeTest, IsWrittenMemberByMember) {
  const NoticeCase& c = GetParam();
  EXPECT_EQ(ChangeNotice(c.interface_type, c.key_name, c.key_values), c.notice);
}

// The expected texts are compared byte for byte, down to the space after the bracket in "[ 1". The
// key name comes out in capitals, and "type" follows the key values: 1 for the number 7, 0 for a
// string, 2 for several values, 4 for none. A single null key gives type 0 and drops both key
// members.
INSTANTIATE_TEST_SUITE_P(
    Notices, ChangeNoticeTest,
    ::testing::Values(
        NoticeCase{"Create", 1, "id", {Variant(7)}, R"({"operation":1,"type":1,"keyValue":7,"keyName":"ID"})"},
        NoticeCase{"Update", 2, "Code", {Variant(std::string("A\"1"))},
                   R"({"operation":2,"type":0,"keyValue":"A\"1","keyName":"CODE"})"},
        NoticeCase{"DeleteSeveral", 3, "id", {Variant(1), Variant(std::string("x"))},
                   R"({"operation":3,"type":2,"keyValue":[ 1,"x"],"keyName":"ID"})"},
        NoticeCase{"Other", 17, "id", {}, R"({"operation":17,"type":4})"},
        NoticeCase{"NullKey", 2, "id", {Variant::Null()}, R"({"operation":2,"type":0})"},
        NoticeCase{"NoNotice", 0, "id", {Variant(1)}, ""},
        NoticeCase{"ReadMakesNoNotice", 4, "id", {Variant(1)}, ""}),
    [](const auto& info) { return info.param.name; });

// Holds copies, since the callback gets references and the checks run after MessagePublished has
// returned.
struct Heard {
  std::string topic;
  Variant key;
  uint8_t kind;
};

ComPtr<TqelNotifyHub> NewHub() { return TCOMObject::Create<TqelNotifyHub>(nullptr); }

TEST(NotifyHubTest, TellsTheSubscribersOfTheTopicOnly) {
  const auto hub = NewHub();
  std::vector<Heard> heard;
  // Subscribed in mixed case and published below in capitals and in small letters: topics match
  // without regard to case.
  hub->Subscribe("sample.Orders.Place", [&](const std::string& topic, const Variant& key, uint8_t kind) {
    heard.push_back({topic, key, kind});
  });
  hub->Subscribe("other", [&](const std::string&, const Variant&, uint8_t) { FAIL() << "wrong topic"; });
  hub->MessagePublished("SAMPLE.ORDERS.PLACE", 0, StrToIString(ChangeNotice(1, "id", {Variant(9)})).Get());
  hub->MessagePublished("nobody", 0, StrToIString("not json").Get());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(VarToInteger(heard[0].key), 9);
  EXPECT_EQ(heard[0].kind, change_kind::kCreate);
  // Two key values reach the subscriber as one array variant, where the single key above came as a
  // plain number.
  hub->MessagePublished("sample.orders.place", 0,
                        StrToIString(ChangeNotice(3, "id", {Variant(1), Variant(2)})).Get());
  ASSERT_EQ(heard.size(), 2u);
  ASSERT_TRUE(heard[1].key.IsArray());
  EXPECT_EQ(heard[1].kind, change_kind::kDelete);
}

TEST(NotifyHubTest, ASubscriberMayPublishAndUnsubscribeFromInside) {
  const auto hub = NewHub();
  int first = 0;
  int second = 0;
  int32_t self = 0;
  // The callback captures self by reference because the id exists only once Subscribe has
  // returned; it is set before the first publish. The first "a" raises first to 1, removes this
  // subscriber and publishes "b", which raises second to 1. The second "a" finds nobody, so both
  // stay at 1.
  self = hub->Subscribe("a", [&](const std::string&, const Variant&, uint8_t) {
    ++first;
    hub->Unsubscribe(self);
    hub->MessagePublished("b", 0, StrToIString(R"({"type":0})").Get());
  });
  hub->Subscribe("b", [&](const std::string&, const Variant&, uint8_t) { ++second; });
  hub->MessagePublished("a", 0, StrToIString(R"({"type":0})").Get());
  hub->MessagePublished("a", 0, StrToIString(R"({"type":0})").Get());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(NotifyHubTest, FailuresStayInside) {
  const auto hub = NewHub();
  int later = 0;
  hub->Subscribe("t", [](const std::string&, const Variant&, uint8_t) { throw std::runtime_error("x"); });
  hub->Subscribe("t", [&](const std::string&, const Variant&, uint8_t) { ++later; });
  std::vector<std::string> debug;
  const auto previous = platform::SetDebugSink([&](const std::string& text) { debug.push_back(text); });
  EXPECT_NO_THROW(hub->MessagePublished("t", 0, StrToIString(R"({"type":1})").Get()));
  EXPECT_NO_THROW(hub->MessagePublished("t", 0, StrToIString("{broken").Get()));
  // Restored before the checks: the sink writes to the local debug vector, and a failing ASSERT
  // would leave the test with the sink still installed.
  platform::SetDebugSink(previous);
  EXPECT_EQ(later, 1);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("qelclient.TqelNotifyHub.MessagePublished:", 0), 0u);
}

}  // namespace
}  // namespace qel::client_test
