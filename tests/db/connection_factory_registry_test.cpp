/*
 * Checks the registry that finds a connection factory by dialect name: case does not matter, the
 * first of two equal names wins, and each request makes a new factory. The test factories are told
 * apart by a number, which CreateConnection throws in a message, so KindOf can tell which class
 * was picked without any database. The registrations belong to the whole process, so the fixture
 * clears them before and after each test.
 */
#include "db/connection_factory_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "foundation/exception.h"

namespace qel {
namespace {

// A factory that says which class it is through the alias it is asked for.
template <int Kind>
class TTestFactory final : public RefCounted, public IqelConnectionFactory {
 public:
  TTestFactory() { ++made; }
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelConnectionFactory) {
      *object = static_cast<IqelConnectionFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void CreateConnection(const char*, int32_t, IqelConnection**) override {
    throw Exception("kind " + std::to_string(Kind));
  }
  // Each Kind has a counter of its own, which is never reset, so tests compare differences.
  static inline std::atomic<int> made{0};
};

int KindOf(const ComPtr<IqelConnectionFactory>& factory) {
  try {
    factory->CreateConnection("x", 0, nullptr);
  } catch (const Exception& e) {
    // The message is "kind 2", so the number starts at position 5. A factory that does not throw
    // gives -1.
    return std::stoi(e.Message().substr(5));
  }
  return -1;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearConnectionFactories();
    RegisterConnectionFactory<TTestFactory<1>>("INTRBASE");
    RegisterConnectionFactory<TTestFactory<1>>("FIREBIRD");
    RegisterConnectionFactory<TTestFactory<2>>("MSSQL");
    // Equal to FIREBIRD but for its case: it stays in the list of dialects, yet look-ups still get
    // kind 1.
    RegisterConnectionFactory<TTestFactory<3>>("firebird");
  }
  void TearDown() override { ClearConnectionFactories(); }
};

TEST_F(RegistryTest, FindsDialectsWithoutRegardToCase) {
  const struct {
    const char* name;
    // 0 means that no factory may be found.
    int kind;
  } cases[] = {{"firebird", 1}, {"FIREBIRD", 1}, {"Mssql", 2}, {"intrbase", 1},
               {"POSTGRES", 0}, {"", 0},         {"FIREBIRD21", 0}};
  for (const auto& c : cases) {
    const ComPtr<IqelConnectionFactory> factory = GetConnectionFactory(c.name);
    if (c.kind == 0) {
      EXPECT_FALSE(factory) << c.name;
    } else {
      ASSERT_TRUE(factory) << c.name;
      EXPECT_EQ(KindOf(factory), c.kind) << c.name;
    }
  }
}

TEST_F(RegistryTest, KeepsRegistrationOrderAndMakesANewFactoryEachTime) {
  EXPECT_EQ(RegisteredDialects(),
            (std::vector<std::string>{"INTRBASE", "FIREBIRD", "MSSQL", "firebird"}));
  const int before = TTestFactory<2>::made;
  // The first factory is held while the second is made, so the two addresses cannot coincide by
  // reuse of memory.
  const auto first = GetConnectionFactory("MSSQL");
  const auto second = GetConnectionFactory("MSSQL");
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(TTestFactory<2>::made - before, 2);
}

}  // namespace
}  // namespace qel
