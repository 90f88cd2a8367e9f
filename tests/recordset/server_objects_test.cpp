// The binary contract of the server-object interfaces: identifiers, parents, the
// virtual-table slot of every operation, and the byte layout of what crosses.
#include "recordset/server_objects.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace qel {
namespace {

// The slot a pointer to a virtual member function designates: under the Itanium C++ ABI
// it holds 1 + the byte offset of the function's entry in the virtual table.
template <typename Member>
int SlotOf(Member member) {
  // Mirrors how the Itanium ABI stores a pointer to member function: two machine words, one for
  // the function and one for the shift applied to the object pointer before the call. The field
  // order matters, because the bytes are copied in without any conversion.
  struct Representation {
    // Odd for a virtual function, where it encodes a table offset. For a non-virtual one it is the
    // plain address of the code.
    uintptr_t pointer;
    ptrdiff_t adjustment;
  };
  // Stops the build where member pointers have another size, for example under an ABI that stores
  // a single word for classes with single inheritance. The arithmetic below would be meaningless
  // there.
  static_assert(sizeof(Member) == sizeof(Representation));
  Representation raw;
  // The language has no cast from a member pointer to integers, and reading it through another
  // pointer type would break the aliasing rules, so the bytes are copied.
  std::memcpy(&raw, &member, sizeof raw);
  // An even word means the function is not virtual, and a non-zero adjustment means it sits in a
  // secondary base, whose table is a different one. Both give -1, which equals no expected slot,
  // so the mistake shows up as an ordinary failed comparison.
  if ((raw.pointer & 1) == 0 || raw.adjustment != 0) return -1;
  // With 8-byte pointers the fourth entry lies at byte offset 24, so the stored word is 25 and (25
  // - 1) / 8 gives slot 3.
  return static_cast<int>((raw.pointer - 1) / sizeof(void*));
}

// One row of a slot table, built by QEL_SLOT and read by ExpectSlots. The operation text points at
// a string literal, so the row owns nothing and can be copied freely.
struct SlotCase {
  const char* operation;
  int expected;
  int actual;
};

// A macro is needed because the interface and operation serve both as text and as code:
// QEL_SLOT(IqelData, First, 9) becomes "IqelData::First", 9 and SlotOf(&IqelData::First). The
// address must name exactly one function. If an operation gains an overload, SlotOf can no longer
// deduce its argument and the file stops compiling.
#define QEL_SLOT(Interface, Operation, slot)                        \
  SlotCase {                                                        \
#Interface "::" #Operation, slot, SlotOf(&Interface::Operation) \
  }

// Uses EXPECT rather than ASSERT, so one run lists every misplaced operation instead of stopping
// at the first. The name is streamed because all cases fail on this same source line.
void ExpectSlots(const std::vector<SlotCase>& cases) {
  for (const SlotCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.operation;
}

// These three slots are what lets a caller query, retain and release an object through any
// interface pointer. The derived interfaces are sampled too. When an operation is merely
// inherited, the address has the type of the base that declares it, so the slot is read from that
// base's table.
TEST(ServerObjectSlots, ReferenceCountingComesFirst) {
  ExpectSlots({QEL_SLOT(IUnknown, QueryInterface, 0), QEL_SLOT(IUnknown, AddRef, 1),
               QEL_SLOT(IUnknown, Release, 2), QEL_SLOT(IqelDataPool, QueryInterface, 0),
               QEL_SLOT(IqelWriteData, Release, 2)});
}

// The numbering starts at 3 because IUnknown takes 0 to 2, and it runs to 17 without a gap. Slots
// follow declaration order, so a virtual function inserted in the middle moves each one after it:
// a new operation before First would push First from 9 to 10 and break callers built against the
// old table.
TEST(ServerObjectSlots, Data) {
  ExpectSlots({QEL_SLOT(IqelData, GetFieldCount, 3), QEL_SLOT(IqelData, GetFieldType, 4),
               QEL_SLOT(IqelData, GetNestedData, 5), QEL_SLOT(IqelData, GetFieldValue, 6),
               QEL_SLOT(IqelData, GetFieldValueByName, 7), QEL_SLOT(IqelData, GetFieldAsString, 8),
               QEL_SLOT(IqelData, First, 9), QEL_SLOT(IqelData, GetBookmark, 10),
               QEL_SLOT(IqelData, GotoBookmark, 11), QEL_SLOT(IqelData, GetFieldName, 12),
               QEL_SLOT(IqelData, GetFieldIndex, 13), QEL_SLOT(IqelData, GetEof, 14),
               QEL_SLOT(IqelData, Next, 15), QEL_SLOT(IqelData, GetFieldSize, 16),
               QEL_SLOT(IqelData, IsRecordsetField, 17)});
}

// The first and last inherited operations, 3 and 17, show that the IqelData block sits unchanged
// at the front. The interface's own operations therefore begin at 18. Appending an operation to
// IqelData would claim slot 18 and move all of them up by one.
TEST(ServerObjectSlots, WriteData) {
  ExpectSlots({QEL_SLOT(IqelWriteData, GetFieldCount, 3),
               QEL_SLOT(IqelWriteData, IsRecordsetField, 17),
               QEL_SLOT(IqelWriteData, SetFieldValueByName, 18),
               QEL_SLOT(IqelWriteData, SetFieldValue, 19),
               QEL_SLOT(IqelWriteData, Append, 20),
               QEL_SLOT(IqelWriteData, UpdateRow, 21),
               QEL_SLOT(IqelWriteData, DeleteRow, 22),
               QEL_SLOT(IqelWriteData, Post, 23),
               QEL_SLOT(IqelWriteData, GetRecordCount, 24),
               QEL_SLOT(IqelWriteData, GetStructure, 25),
               QEL_SLOT(IqelWriteData, SaveToString, 26),
               QEL_SLOT(IqelWriteData, OrderBy, 27),
               QEL_SLOT(IqelWriteData, GroupBy, 28),
               QEL_SLOT(IqelWriteData, AppendData, 29),
               QEL_SLOT(IqelWriteData, Clear, 30),
               QEL_SLOT(IqelWriteData, Locate, 31),
               QEL_SLOT(IqelWriteData, LoadFromStream, 32),
               QEL_SLOT(IqelWriteData, GetFilter, 33),
               QEL_SLOT(IqelWriteData, SetFilter, 34),
               QEL_SLOT(IqelWriteData, MergeJoinKeys, 35),
               QEL_SLOT(IqelWriteData, MergeJoin, 36),
               QEL_SLOT(IqelWriteData, AppendDataChained, 37),
               QEL_SLOT(IqelWriteData, FilterChained, 38),
               QEL_SLOT(IqelWriteData, OrderByChained, 39),
               QEL_SLOT(IqelWriteData, GroupByChained, 40),
               QEL_SLOT(IqelWriteData, OrderByText, 41),
               QEL_SLOT(IqelWriteData, GroupByText, 42),
               QEL_SLOT(IqelWriteData, AddField, 43)});
}

// IqelCommand also extends IqelData, so its own operations begin at 18 as those of IqelWriteData
// do. The same number thus means different calls: slot 18 is SetParamInterface here and
// SetFieldValueByName there. A pointer to one interface must not be used as the other, although
// the first 18 slots agree.
TEST(ServerObjectSlots, Command) {
  ExpectSlots({QEL_SLOT(IqelCommand, GetEof, 14), QEL_SLOT(IqelCommand, SetParamInterface, 18),
               QEL_SLOT(IqelCommand, SetParam, 19), QEL_SLOT(IqelCommand, Execute, 20),
               QEL_SLOT(IqelCommand, GetDataPool, 21), QEL_SLOT(IqelCommand, CopyToRecordset, 22),
               QEL_SLOT(IqelCommand, ExecuteChained, 23)});
}

// This interface does not build on IqelData, so its own operations start right after the reference
// counting ones and fill 3 to 36. The table lists every slot in that range, which means an
// operation added, removed or swapped anywhere but at the end makes at least one row fail.
TEST(ServerObjectSlots, Input) {
  ExpectSlots(
      {QEL_SLOT(IqelInput, GetFullMethodName, 3),    QEL_SLOT(IqelInput, GetInterfaceName, 4),
       QEL_SLOT(IqelInput, GetMethodName, 5),        QEL_SLOT(IqelInput, GetUserName, 6),
       QEL_SLOT(IqelInput, GetUserGroup, 7),         QEL_SLOT(IqelInput, GetWorkstationId, 8),
       QEL_SLOT(IqelInput, GetWorkstationType, 9),   QEL_SLOT(IqelInput, GetSessionId, 10),
       QEL_SLOT(IqelInput, GetParamIndex, 11),       QEL_SLOT(IqelInput, GetParamValue, 12),
       QEL_SLOT(IqelInput, GetParamValueByName, 13), QEL_SLOT(IqelInput, GetParamData, 14),
       QEL_SLOT(IqelInput, WriteParamField, 15),     QEL_SLOT(IqelInput, WriteParamFieldByName, 16),
       QEL_SLOT(IqelInput, GetParamTyped, 17),       QEL_SLOT(IqelInput, GetParamAsString, 18),
       QEL_SLOT(IqelInput, GetServerController, 19), QEL_SLOT(IqelInput, CanContinue, 20),
       QEL_SLOT(IqelInput, CallMethod, 21),          QEL_SLOT(IqelInput, SetDataFilter, 22),
       QEL_SLOT(IqelInput, GetSessionTags, 23),      QEL_SLOT(IqelInput, AddToNameList, 24),
       QEL_SLOT(IqelInput, GetNameList, 25),         QEL_SLOT(IqelInput, GetParamsCrc, 26),
       QEL_SLOT(IqelInput, GetSessionKey, 27),       QEL_SLOT(IqelInput, GetClientAddress, 28),
       QEL_SLOT(IqelInput, GetEventManager, 29),     QEL_SLOT(IqelInput, GetRequestId, 30),
       QEL_SLOT(IqelInput, GetParamCount, 31),       QEL_SLOT(IqelInput, GetParamName, 32),
       QEL_SLOT(IqelInput, GetAppName, 33),          QEL_SLOT(IqelInput, GetTraceLevel, 34),
       QEL_SLOT(IqelInput, GetTraceLimit, 35),       QEL_SLOT(IqelInput, GetTraceType, 36)});
}

// Slots 23 and 24 are held by reserved entries. They must stay declared even if nobody calls them:
// without them GetFieldValueByName would drop from 25 to 23, and the operations after it would
// move as well.
TEST(ServerObjectSlots, Output) {
  ExpectSlots({QEL_SLOT(IqelOutput, AddResult, 3),
               QEL_SLOT(IqelOutput, CopyFieldFrom, 4),
               QEL_SLOT(IqelOutput, SetFieldValue, 5),
               QEL_SLOT(IqelOutput, SetFieldValueByName, 6),
               QEL_SLOT(IqelOutput, Post, 7),
               QEL_SLOT(IqelOutput, RaiseError, 8),
               QEL_SLOT(IqelOutput, GetNestedData, 9),
               QEL_SLOT(IqelOutput, Flush, 10),
               QEL_SLOT(IqelOutput, SaveToFile, 11),
               QEL_SLOT(IqelOutput, LoadFromFile, 12),
               QEL_SLOT(IqelOutput, LoadTagsFromFile, 13),
               QEL_SLOT(IqelOutput, SetResultOrder, 14),
               QEL_SLOT(IqelOutput, SetResultGrouping, 15),
               QEL_SLOT(IqelOutput, GetFieldCount, 16),
               QEL_SLOT(IqelOutput, GetFieldName, 17),
               QEL_SLOT(IqelOutput, SetMaxRows, 18),
               QEL_SLOT(IqelOutput, SetKeepStructure, 19),
               QEL_SLOT(IqelOutput, GetFieldIndex, 20),
               QEL_SLOT(IqelOutput, GetStructureTitle, 21),
               QEL_SLOT(IqelOutput, GetFieldValue, 22),
               QEL_SLOT(IqelOutput, Reserved23, 23),
               QEL_SLOT(IqelOutput, Reserved24, 24),
               QEL_SLOT(IqelOutput, GetFieldValueByName, 25),
               QEL_SLOT(IqelOutput, SaveToStream, 26),
               QEL_SLOT(IqelOutput, LoadFromStream, 27),
               QEL_SLOT(IqelOutput, GetFieldType, 28)});
}

// Reserved entries hold slots 4, 5, 15 and 22, so the named operations around them keep their
// numbers. Dropping Reserved15, for instance, would move SetCaller from 16 to 15 and shift the
// rest of the table up to CreateStructArrayData.
TEST(ServerObjectSlots, DataPool) {
  ExpectSlots({QEL_SLOT(IqelDataPool, Cancel, 3),
               QEL_SLOT(IqelDataPool, Reserved4, 4),
               QEL_SLOT(IqelDataPool, Reserved5, 5),
               QEL_SLOT(IqelDataPool, NotifyCaller, 6),
               QEL_SLOT(IqelDataPool, GetCounter, 7),
               QEL_SLOT(IqelDataPool, CreateData, 8),
               QEL_SLOT(IqelDataPool, StartTransaction, 9),
               QEL_SLOT(IqelDataPool, Rollback, 10),
               QEL_SLOT(IqelDataPool, Commit, 11),
               QEL_SLOT(IqelDataPool, ReleaseAllData, 12),
               QEL_SLOT(IqelDataPool, CreateDataFromText, 13),
               QEL_SLOT(IqelDataPool, SetSessionBlob, 14),
               QEL_SLOT(IqelDataPool, Reserved15, 15),
               QEL_SLOT(IqelDataPool, SetCaller, 16),
               QEL_SLOT(IqelDataPool, GetCaller, 17),
               QEL_SLOT(IqelDataPool, GetDataChanged, 18),
               QEL_SLOT(IqelDataPool, GetPendingVersions, 19),
               QEL_SLOT(IqelDataPool, CommitRetaining, 20),
               QEL_SLOT(IqelDataPool, CommitWork, 21),
               QEL_SLOT(IqelDataPool, Reserved22, 22),
               QEL_SLOT(IqelDataPool, GetChangeLogging, 23),
               QEL_SLOT(IqelDataPool, SetChangeLogging, 24),
               QEL_SLOT(IqelDataPool, CreateMDData, 25),
               QEL_SLOT(IqelDataPool, GetNamedObject, 26),
               QEL_SLOT(IqelDataPool, PutNamedObject, 27),
               QEL_SLOT(IqelDataPool, QueryMetadata, 28),
               QEL_SLOT(IqelDataPool, EvolveDatabase, 29),
               QEL_SLOT(IqelDataPool, BeginSavePoint, 30),
               QEL_SLOT(IqelDataPool, RollBackToSavePoint, 31),
               QEL_SLOT(IqelDataPool, TableExists, 32),
               QEL_SLOT(IqelDataPool, SetDefaultAlias, 33),
               QEL_SLOT(IqelDataPool, GetDefaultAlias, 34),
               QEL_SLOT(IqelDataPool, KeyValue, 35),
               QEL_SLOT(IqelDataPool, Mutex, 36),
               QEL_SLOT(IqelDataPool, ExecSQL, 37),
               QEL_SLOT(IqelDataPool, SetUserData, 38),
               QEL_SLOT(IqelDataPool, GetUserData, 39),
               QEL_SLOT(IqelDataPool, CreateStructArrayData, 40)});
}

// Each interface here restarts at 3, since each has its own table that begins with the three
// IUnknown entries. A getter and its setter take separate slots, so the order within a pair
// matters too: GetName is 3 and SetName is 4 in IqelDynamicStruct.
TEST(ServerObjectSlots, SmallInterfaces) {
  ExpectSlots({QEL_SLOT(IqelDynamicStruct, GetName, 3),
               QEL_SLOT(IqelDynamicStruct, SetName, 4),
               QEL_SLOT(IqelDynamicStruct, GetFieldType, 5),
               QEL_SLOT(IqelDynamicStruct, SetFieldType, 6),
               QEL_SLOT(IqelDynamicStruct, GetSize, 7),
               QEL_SLOT(IqelDynamicStruct, SetSize, 8),
               QEL_SLOT(IqelDynamicStruct, GetDecimals, 9),
               QEL_SLOT(IqelDynamicStruct, SetDecimals, 10),
               QEL_SLOT(IqelDynamicStruct, GetChildren, 11),
               QEL_SLOT(IqelDynamicStruct, SetChildren, 12),
               QEL_SLOT(IqelMaterializeToTable, GetMaterialized, 3),
               QEL_SLOT(IqelMaterializeToTable, SetMaterializeTable, 4),
               QEL_SLOT(IqelMaterializeToTable, GetMaterializeTable, 5),
               QEL_SLOT(IqelEventManager, AddHandler, 3),
               QEL_SLOT(IqelEventManager, RemoveHandler, 4),
               QEL_SLOT(IqelEventManager, RegisterEvent, 5),
               QEL_SLOT(IqelEventManager, UnregisterEvent, 6),
               QEL_SLOT(IqelVariantTagBag, SetValue, 3),
               QEL_SLOT(IqelVariantTagBag, GetValue, 4),
               QEL_SLOT(IqelVariantTagBag, GetCount, 5),
               QEL_SLOT(IqelVariantTagBag, GetName, 6),
               QEL_SLOT(IqelReferenceable, CreateReference, 3),
               QEL_SLOT(IqelDynamicStructArray, GetCount, 3),
               QEL_SLOT(IqelDynamicStructArray, GetItem, 4),
               QEL_SLOT(IqelDynamicStructArray, Add, 5),
               QEL_SLOT(IqelString, GetText, 3),
               QEL_SLOT(IqelString, GetLength, 4)});
}

// The slot tables alone cannot tell an inherited block from a copied one, so the relations are
// checked as types. is_base_of also accepts indirect bases, which means the IUnknown checks do not
// prove that it is the immediate parent.
TEST(ServerObjectSlots, Parents) {
  // The inner parentheses are required: without them the preprocessor would split the template
  // arguments at the comma and pass the macro two arguments.
  EXPECT_TRUE((std::is_base_of_v<IqelData, IqelWriteData>));
  EXPECT_TRUE((std::is_base_of_v<IqelData, IqelCommand>));
  EXPECT_FALSE((std::is_base_of_v<IqelWriteData, IqelCommand>));
  EXPECT_FALSE((std::is_base_of_v<IqelData, IqelInput>));
  EXPECT_TRUE((std::is_base_of_v<IUnknown, IqelInput>));
  EXPECT_TRUE((std::is_base_of_v<IUnknown, IqelReferenceable>));
}

struct GuidCase {
  const char* name;
  TGUID iid;
  // Compared character by character with ToString, so it has to keep the braces, the dashes and
  // the upper-case digits.
  const char* text;
};

TEST(ServerObjectIdentifiers, MatchTheirTexts) {
  const GuidCase cases[] = {
      {"IqelData", IID_IqelData, "{64564541-5309-11D2-A6AD-00C0DF46C8B4}"},
      {"IqelWriteData", IID_IqelWriteData, "{B48B64A2-8213-11D3-A6AE-00C0DF46C8B3}"},
      {"IqelCommand", IID_IqelCommand, "{B48B64A1-8213-11D3-A6AE-00C0DF46C8B3}"},
      {"IqelInput", IID_IqelInput, "{65632231-5309-11D2-A6AD-00C0DF46C8B3}"},
      {"IqelOutput", IID_IqelOutput, "{34576741-5309-11D2-A6AD-00C0DF46C8B6}"},
      {"IqelDataPool", IID_IqelDataPool, "{34563441-5309-11D2-A6AD-00C0DF46C8B5}"},
      {"IqelDynamicStruct", IID_IqelDynamicStruct, "{7AAED746-6C73-484A-801A-F17D3959D8F1}"},
      {"IqelMaterializeToTable", IID_IqelMaterializeToTable,
       "{5826C959-124A-4EF4-9DF5-49F77C4CD8D0}"},
      {"IqelEventManager", IID_IqelEventManager, "{00000000-0000-0000-0000-000000000000}"},
      // The tag bag's identifier, with "any value" operations.
      {"IqelVariantTagBag", IID_IqelVariantTagBag, "{B7248910-DB6F-44B1-8627-7BC28A24168F}"},
      {"IqelReferenceable", IID_IqelReferenceable, "{34572957-3289-11D2-A6AD-00C0DF46C8B6}"},
      {"IUnknown", IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
  };
  // Text and value are checked in both directions. ToString is held against a literal rather than
  // against Parse, because a mistake shared by the two functions would cancel out in a plain round
  // trip.
  for (const GuidCase& c : cases) {
    EXPECT_EQ(c.iid.ToString(), c.text) << c.name;
    EXPECT_EQ(c.iid, TGUID::Parse(c.text)) << c.name;
  }
  EXPECT_TRUE(IID_IqelEventManager.IsNull());
}

// QueryInterface selects an interface by identifier alone, so two equal ones would hand out a
// pointer with the wrong table. Several values differ in a single digit, such as those of
// IqelWriteData and IqelCommand, which makes a copying slip easy to miss by eye.
TEST(ServerObjectIdentifiers, AreDistinct) {
  const TGUID all[] = {IID_IqelData,
                       IID_IqelWriteData,
                       IID_IqelCommand,
                       IID_IqelInput,
                       IID_IqelOutput,
                       IID_IqelDataPool,
                       IID_IqelDynamicStruct,
                       IID_IqelMaterializeToTable,
                       IID_IqelReferenceable,
                       IID_IqelString,
                       IID_IqelDynamicStructArray,
                       IID_IUnknown};
  // The inner loop starts at i + 1, so no identifier meets itself and each pair is compared once:
  // 12 entries give 66 comparisons. A failure prints the two positions in the array above.
  for (std::size_t i = 0; i < std::size(all); ++i) {
    for (std::size_t j = i + 1; j < std::size(all); ++j)
      EXPECT_FALSE(all[i] == all[j]) << i << " " << j;
  }
}

// Conversion to text and comparison would still agree if the fields were stored in another
// consistent order. Only the raw bytes show what a foreign caller reads, for example 0x11D2 stored
// as D2 11, while the last eight bytes keep their written order.
TEST(ServerObjectIdentifiers, MemoryLayoutIsTheStandardOne) {
  // {64564541-5309-11D2-A6AD-00C0DF46C8B4}: the first three groups little-endian.
  const uint8_t expected[16] = {0x41, 0x45, 0x56, 0x64, 0x09, 0x53, 0xD2, 0x11,
                                0xA6, 0xAD, 0x00, 0xC0, 0xDF, 0x46, 0xC8, 0xB4};
  uint8_t actual[16];
  // Copies 16 bytes, so TGUID must occupy at least that many.
  std::memcpy(actual, &IID_IqelData, sizeof actual);
  EXPECT_EQ(0, std::memcmp(actual, expected, sizeof expected));
}

// Arguments and results cross the interface as raw bytes, so a type that changed width would shift
// or truncate what the other side reads.
TEST(ServerObjectArguments, TruthValuesHaveTheirWidths) {
  EXPECT_EQ(sizeof(LongBool), 4u);
  // True has all 32 bits set, which is -1 as a signed number. Code that compares a LongBool with 1
  // would therefore treat this value as false.
  EXPECT_EQ(static_cast<uint32_t>(kLongTrue), 0xFFFFFFFFu);
  // The language leaves the size of bool to the implementation, so it is pinned here.
  EXPECT_EQ(sizeof(bool), 1u);
  EXPECT_EQ(sizeof(TqelEventHandler), 2 * sizeof(void*));
}

}  // namespace
}  // namespace qel
