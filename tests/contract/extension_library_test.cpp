// A separately built extension library, loaded with dlopen and called through its
// qelLibEntry with the system's objects: calls cross the boundary in both directions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract/lib_entry.h"
#include "contract/sample_library.h"
#include "recordset/server_object_stubs.h"

namespace qel {
namespace {

using test::MakeStub;
using test::RefCountOf;
using test::StubDataPool;
using test::StubInput;
using test::StubOutput;
using testing::Library;

// Each test gets a newly made input, output and data pool, so parameters and rows from one call
// cannot show up in another test.
class ExtensionLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entry_ = library_.Entry();
    ASSERT_NE(entry_, nullptr) << dlerror();
    // Filled with 'x' after an empty first string, so no stray zero byte can end a message. The
    // library has to write the terminator itself for the exact comparisons to hold.
    error_.assign(kLibErrorBufferSize, 'x');
    error_[0] = '\0';
  }

  int32_t Call(const char* method) {
    return entry_(method, input_.Get(), output_.Get(), data_pool_.Get(), error_.data());
  }

  // Declared before the stubs and so destroyed after them: results the library made, which output_
  // still holds, are released while library_ exists.
  Library library_{QEL_SAMPLE_EXTENSION};
  LibEntryProc entry_ = nullptr;
  ComPtr<StubInput> input_ = MakeStub<StubInput>("sample.calls.describe");
  ComPtr<StubOutput> output_ = MakeStub<StubOutput>();
  ComPtr<StubDataPool> data_pool_ = MakeStub<StubDataPool>();
  std::vector<char> error_;
};

TEST_F(ExtensionLibraryTest, ReadsParametersAndWritesARow) {
  // The values cover an integer, text with a byte above 0x7F, a double, a boolean and a null, and
  // each must come back in the row under its own name.
  input_->AddParam("ID", VarData(int32_t{42}));
  input_->AddParam("NAME", VarData("Jo\xE3o"));
  input_->AddParam("PRICE", VarData(9.75));
  input_->AddParam("ACTIVE", VarData(true));
  input_->AddParam("NOTHING", VarData::Null());
  ASSERT_EQ(Call("echo"), kLibResultOk) << error_.data();
  ASSERT_EQ(output_->Rows().size(), 1u);
  const StubOutput::Row& row = output_->Rows()[0];
  EXPECT_EQ(row.at("ID").AsInt64(), 42);
  EXPECT_EQ(row.at("NAME").AsString(), "Jo\xE3o");
  EXPECT_EQ(row.at("PRICE").AsDouble(), 9.75);
  // The type is checked as well as the value, so a boolean that crossed as a number would be
  // noticed.
  EXPECT_EQ(row.at("ACTIVE").Type(), var_code::kBoolean);
  EXPECT_TRUE(row.at("ACTIVE").AsBool());
  EXPECT_TRUE(row.at("NOTHING").IsNull());
}

TEST_F(ExtensionLibraryTest, HandsBackDataOfItsOwn) {
  ASSERT_EQ(Call("describe"), kLibResultOk) << error_.data();
  ASSERT_EQ(output_->Rows().size(), 1u);
  const StubOutput::Row& row = output_->Rows()[0];
  EXPECT_EQ(row.at("METHOD").AsString(), "sample.calls.describe");
  EXPECT_EQ(row.at("SESSION").AsInt64(), 7);
  EXPECT_EQ(row.at("COUNTER").AsInt64(), 1);
  EXPECT_EQ(row.at("POSITION").AsInt64(), 0);

  ASSERT_EQ(output_->Results().size(), 1u);
  // A borrowed pointer; the reference belongs to the output's result list and would be disturbed
  // by a ComPtr here, since the next check expects a count of exactly 1.
  IqelData* numbers = output_->Results()[0].Get();
  EXPECT_EQ(RefCountOf(numbers), 1);  // the library let go of its own reference
  EXPECT_TRUE(QueryAs<IqelData>(numbers, IID_IqelData));
  // The library's data is read-only: it answers for IqelData and must refuse the writing
  // interface.
  EXPECT_FALSE(QueryAs<IqelWriteData>(numbers, IID_IqelWriteData));
  EXPECT_EQ(numbers->GetFieldCount(), 1);
  EXPECT_EQ(numbers->GetFieldIndex("N"), 0);
  EXPECT_EQ(numbers->GetFieldIndex("X"), -1);
  std::vector<int64_t> seen;
  // The limit of 10 ends the loop if the library's object never reports its end; the comparison
  // below then fails instead of the test hanging.
  for (numbers->First(); numbers->GetEof() == kLongFalse && seen.size() < 10; numbers->Next()) {
    VarData value;
    numbers->GetFieldValue(0, value.Out());
    seen.push_back(value.AsInt64());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{10, 20, 30}));
  // True crosses the boundary as a long with all bits set, that is -1 and not 1, so callers should
  // compare with kLongFalse.
  EXPECT_EQ(static_cast<uint32_t>(numbers->GetEof()), 0xFFFFFFFFu);
  EXPECT_FALSE(numbers->IsRecordsetField(0));

  // Brings the data back from its end. Bookmark "1" gives 20, the second of 10, 20 and 30, so
  // these bookmarks count from 0.
  numbers->GotoBookmark("1");
  ComPtr<IqelString> text;
  numbers->GetFieldAsString("N", text.Receive());
  EXPECT_EQ(ToStdString(text.Get()), "20");
}

TEST_F(ExtensionLibraryTest, FailureComesBackInTheBuffer) {
  input_->AddParam("REASON", VarData("sem estoque"));
  EXPECT_EQ(Call("fail"), kLibResultFailed);
  EXPECT_STREQ(error_.data(), "falhou: sem estoque");
  // Uses the same buffer again without clearing it; the new message must fully replace the old
  // one.
  EXPECT_EQ(Call("no_such_method"), kLibResultFailed);
  EXPECT_STREQ(error_.data(), "unknown method no_such_method");
}

TEST_F(ExtensionLibraryTest, SystemExceptionsStopAtTheEntry) {
  // The last part of this method name is the text expected back. The failure has to arrive as a
  // result code and a message, with no exception leaving the entry.
  input_ = MakeStub<StubInput>("sample.calls.mensagem_de_erro");
  EXPECT_EQ(Call("raise_through_output"), kLibResultFailed);
  EXPECT_STREQ(error_.data(), "mensagem_de_erro");
}

TEST_F(ExtensionLibraryTest, ObjectsComeBackWithTheirCounts) {
  // Compared with counts taken beforehand, not with fixed numbers, so the test does not depend on
  // how many references the fixture holds. It calls "describe" because that method also hands an
  // object back through the output.
  const int32_t input_refs = RefCountOf(input_.Get());
  const int32_t output_refs = RefCountOf(output_.Get());
  const int32_t pool_refs = RefCountOf(data_pool_.Get());
  ASSERT_EQ(Call("describe"), kLibResultOk);
  EXPECT_EQ(RefCountOf(input_.Get()), input_refs);
  EXPECT_EQ(RefCountOf(output_.Get()), output_refs);
  EXPECT_EQ(RefCountOf(data_pool_.Get()), pool_refs);
}

}  // namespace
}  // namespace qel
