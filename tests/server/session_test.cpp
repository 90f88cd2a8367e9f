/*
 * Checks how a session stores named values and what a new session reports. The data tests put a
 * reference-counted object into a session and read its counter from outside, so each reference the
 * session takes or drops shows as a number. A Value starts at one reference, its own, and anything
 * above that belongs to the session.
 */
#include "server/sessions/session.h"

#include <gtest/gtest.h>

#include <memory>

#include "server/tag_fixtures.h"

namespace qel {
namespace {

// A value that counts its references in a counter the test keeps.
class CountedValue final : public IUnknown {
 public:
  // The counter is shared with the test, so it can still be read after the object has deleted
  // itself.
  explicit CountedValue(std::shared_ptr<int32_t> references) : references_(std::move(references)) {}
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++*references_; }
  int32_t Release() override {
    // Kept in a local because references_ is gone once delete this has run.
    const int32_t left = --*references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Private, so the object can't live on the stack or be deleted directly; Release is the way to
  // free it.
  ~CountedValue() = default;
  std::shared_ptr<int32_t> references_;
};

struct Value {
  // Must stay declared before held, whose initializer uses it. The count starts at 0 and the
  // ComPtr raises it to 1.
  std::shared_ptr<int32_t> references = std::make_shared<int32_t>(0);
  ComPtr<IUnknown> held{new CountedValue(references)};
};

TEST(SessionDataTest, AnUnknownNameAnswersNull) {
  TqelSession session("PC1", nullptr, false, 45000.0);
  EXPECT_FALSE(session.GetData("nothing"));
}

TEST(SessionDataTest, NamesMatchWithoutRegardToCase) {
  TqelSession session("PC1", nullptr, false, 45000.0);
  Value value;
  session.SetData("HttpSession", value.held.Get());
  EXPECT_EQ(*value.references, 2);
  EXPECT_EQ(session.GetData("HTTPSESSION").Get(), value.held.Get());
  EXPECT_EQ(session.GetData("httpsession").Get(), value.held.Get());
}

TEST(SessionDataTest, ReplacingAValueDropsTheOldReference) {
  TqelSession session("PC1", nullptr, false, 45000.0);
  Value first;
  Value second;
  session.SetData("x", first.held.Get());
  // "X" hits the entry stored as "x": first falls from 2 to 1 while second rises to 2.
  session.SetData("X", second.held.Get());
  EXPECT_EQ(*first.references, 1);
  EXPECT_EQ(*second.references, 2);
  EXPECT_EQ(session.GetData("x").Get(), second.held.Get());
}

TEST(SessionDataTest, StoringNullKeepsTheNameWithoutAValue) {
  TqelSession session("PC1", nullptr, false, 45000.0);
  Value value;
  session.SetData("x", value.held.Get());
  session.SetData("x", nullptr);
  EXPECT_EQ(*value.references, 1);
  EXPECT_FALSE(session.GetData("x"));
}

TEST(SessionDataTest, TheSessionDropsItsValuesWhenFreed) {
  Value value;
  {
    TqelSession session("PC1", nullptr, false, 45000.0);
    session.SetData("a", value.held.Get());
    session.SetData("b", value.held.Get());
    // One object under two names is counted twice: 1 of its own plus 2 makes 3.
    EXPECT_EQ(*value.references, 3);
  }
  EXPECT_EQ(*value.references, 1);
}

TEST(SessionTest, ANewSessionIsAliveUnheldAndUnreleased) {
  auto tags = testing::MakeTags({{"client_wsid", "PC1"}, {"client_modules", ""}});
  TqelSession session("PC1", tags.Get(), true, 45000.25);
  EXPECT_TRUE(session.Alive());
  EXPECT_EQ(session.RefCount(), 0);
  EXPECT_EQ(session.LastRelease(), 0);
  EXPECT_EQ(session.Created(), 45000.25);
  EXPECT_TRUE(session.Administrative());
  EXPECT_TRUE(session.Modules().empty());
}

}  // namespace
}  // namespace qel
