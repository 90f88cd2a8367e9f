// Requests as the server core holds them: made from the wire with the header as it came,
// or made inside the server with a header of its own; who frees the parameters; the
// compression byte while a request is forwarded.
#include "server/pipeline/client_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <initializer_list>
#include <string>
#include <utility>

namespace qel {
namespace {

// Gives the fields that the tests read back values that stand out, so that one lost on the way
// into a request is noticed.
TqelCommandHeader WireHeader() {
  TqelCommandHeader header;
  header.SetCallId(77);
  header.SetMethodName("lib.obj.method");
  header.SetInterfaceVersion(3);
  header.SetCallMode(TClientData::kPagedCallMode);
  header.SetRowsPerReply(50);
  header.SetCompression(1);
  header.RawBytes()[106] = 0xAB;  // a reserved byte travels as it came
  return header;
}

TEST(ClientDataTest, FromTheWireKeepsTheHeaderAndNamesItsParameters) {
  const TqelCommandHeader header = WireHeader();
  TClientData request(header, "ctx", "127.0.0.1:5000");
  // Compares the header as a whole, which also covers the reserved byte 106 that has no check of
  // its own here.
  EXPECT_EQ(request.Header(), header);
  EXPECT_EQ(request.CallId(), 77);
  EXPECT_EQ(request.MethodName(), "lib.obj.method");
  EXPECT_EQ(request.ContextText(), "ctx");
  EXPECT_EQ(request.Peer(), "127.0.0.1:5000");
  EXPECT_TRUE(request.OwnsParameters());
  // A request from the wire makes its own parameter recordset and names it after the method in the
  // header.
  EXPECT_EQ(request.Parameters().GetName(), "lib.obj.method");
  EXPECT_EQ(request.Parameters().GetStructureKind(), TStructureKind::kParameters);
  EXPECT_TRUE(request.IsPaged());
  EXPECT_EQ(request.Header().RowsPerReply(), 50);
  EXPECT_FALSE(request.IsDropped());
}

// An asked version of -1 accepts any interface version; other values must be equal. Zero is an
// ordinary version: asked for 0, version 0 is accepted and version 1 is refused.
TEST(ClientDataTest, InterfaceVersionsMustMatchUnlessAnyIsAsked) {
  struct Case {
    int32_t asked;
    int32_t interface_version;
    bool accepted;
  };
  const Case cases[] = {{-1, 7, true}, {3, 3, true}, {3, 4, false}, {0, 1, false}, {0, 0, true}};
  for (const Case& c : cases) {
    TqelCommandHeader header;
    header.SetInterfaceVersion(c.asked);
    const TClientData request(header, "", "");
    EXPECT_EQ(request.AcceptsInterfaceVersion(c.interface_version), c.accepted)
        << c.asked << " against " << c.interface_version;
  }
}

TEST(ClientDataTest, ARequestArrivingWithTheErrorKindIsDropped) {
  TqelCommandHeader header = WireHeader();
  // The reply kind is the one difference from the header whose request was not dropped in the wire
  // test above.
  header.SetReplyKind(TqelCommandHeader::kReplyError);
  EXPECT_TRUE(TClientData(header, "", "").IsDropped());
}

TEST(ClientDataTest, MadeInsideTheServerItHasAHeaderOfItsOwn) {
  auto parameters = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  // The recordset's name becomes the method name of the request; its 14 characters are the length
  // expected in byte 4 of the header.
  parameters->SetName("lib.obj.nested");
  TClientData request(std::move(parameters), "tags");
  const TqelCommandHeader& header = request.Header();
  EXPECT_EQ(request.MethodName(), "lib.obj.nested");
  EXPECT_EQ(header.InterfaceVersion(), -1);
  EXPECT_EQ(header.CallMode(), 0);
  EXPECT_EQ(header.Compression(), 0);
  EXPECT_EQ(header.ReplyKind(), 0);
  // A local request draws its own call id, from 0 up to 0x7FFFFFFE.
  EXPECT_GE(request.CallId(), 0);
  EXPECT_LT(request.CallId(), 0x7FFFFFFF);
  EXPECT_EQ(request.ContextText(), "tags");
  EXPECT_EQ(request.Peer(), "");
  EXPECT_TRUE(request.OwnsParameters());
  // By hand: name length at 4, version -1 at 108, call mode at 117, compression at 128.
  EXPECT_EQ(header.RawBytes()[4], 14);
  // The version -1 fills four bytes with 0xFF; the first and the last of them are checked.
  EXPECT_EQ(header.RawBytes()[108], 0xFF);
  EXPECT_EQ(header.RawBytes()[111], 0xFF);
  EXPECT_EQ(header.RawBytes()[117], 0);
  EXPECT_EQ(header.RawBytes()[128], 0);
}

TEST(ClientDataTest, ALongRecordsetNameIsCutTo100Characters) {
  std::string name;
  // The numbered pieces make each part of the name different, so a cut at the wrong place is seen.
  // Ten pieces of 5 characters and fourteen of 6 give 134, of which the header keeps the first
  // 100.
  for (int i = 0; name.size() < 130; ++i) name += "lib" + std::to_string(i) + ".";
  TqelRecordset parameters;
  parameters.SetName(name);
  const TClientData request(parameters, "");
  EXPECT_EQ(request.MethodName(), name.substr(0, 100));
  EXPECT_EQ(request.Header().RawBytes()[4], 100);
}

TEST(ClientDataTest, CallIdsOfLocalRequestsVary) {
  TqelRecordset parameters;
  std::set<int32_t> ids;
  for (int i = 0; i < 20; ++i) ids.insert(TClientData(parameters, "").CallId());
  // Single ids may repeat among the twenty; the test asks just that they are not all the same.
  EXPECT_GT(ids.size(), 1u);
}

// The way the parameters are passed decides who frees them: a unique_ptr hands them to the
// request, a plain reference leaves them with the caller. The close handler shows when the owned
// recordset goes.
TEST(ClientDataTest, OnlyOwnedParametersGoWithTheRequest) {
  bool freed = false;
  auto owned = std::make_unique<TqelRecordset>();
  owned->AddCloseHandler([&freed](void*, TqelRecordset&) { freed = true; }, nullptr);
  // The request is made and destroyed in this one statement, so the flag must be set by the next
  // line.
  std::make_unique<TClientData>(std::move(owned), "").reset();
  EXPECT_TRUE(freed);

  TqelRecordset kept;
  kept.SetName("a.b.c");
  {
    const TClientData request(kept, "");
    EXPECT_FALSE(request.OwnsParameters());
    // The same address proves that the request works on the caller's recordset and not on a copy.
    EXPECT_EQ(&request.Parameters(), &kept);
  }
  EXPECT_EQ(kept.GetName(), "a.b.c");
}

TEST(ClientDataTest, ForwardingClearsTheCompressionByteForItsDuration) {
  TClientData request(WireHeader(), "", "");
  {
    // The scope sets the compression byte to 0 and puts back the former value when it ends, here
    // from 1 to 0 and to 1 again.
    const TClientData::TForwardScope forwarding(request);
    EXPECT_EQ(request.Header().Compression(), 0);
  }
  EXPECT_EQ(request.Header().Compression(), 1);
}

// Builds a context text the way a request carries it: the saved form of a tag bag.
std::string ClientDataContextText(std::initializer_list<std::pair<std::string, std::string>> tags) {
  TqelTagBag bag;
  for (const auto& [name, value] : tags) bag.SetTag(name, value);
  TMemoryStream stream;
  bag.SaveToStream(stream);
  return stream.ToString();
}

// The steps of one call share one reading of the context; a changed text is read anew, and
// two requests never see each other's tags.
TEST(ClientDataTest, ContextTagsAreReadOnceAndAgainAfterTheTextChanges) {
  TClientData request(WireHeader(), ClientDataContextText({{"user", "ana"}, {"group", "g1"}}), "");
  const TqelTagBag& first = request.ContextTags();
  EXPECT_EQ(first.TagView("USER"), "ana");
  // The same address shows that the second call gave the bag already read. Tag names are looked up
  // without regard to case, as "USER" above shows.
  EXPECT_EQ(&request.ContextTags(), &first);
  EXPECT_EQ(request.ContextTags().GetCount(), 2);

  request.SetContextText(ClientDataContextText({{"user", "bia"}}));
  EXPECT_EQ(request.ContextTags().TagView("user"), "bia");
  // The new text replaces the earlier tags and is not merged with them, so the group is gone.
  EXPECT_EQ(request.ContextTags().TagView("group"), "");

  request.SetContextText("");
  EXPECT_EQ(request.ContextTags().GetCount(), 0);

  TqelTagBag given;
  given.SetTag("user", "caio");
  std::string text = ClientDataContextText({{"user", "caio"}});
  // Here the tags come already parsed, together with their text; both are built from the same
  // single tag so that they agree.
  request.SetContext(std::move(given), text);
  EXPECT_EQ(request.ContextText(), text);
  EXPECT_EQ(request.ContextTags().TagView("user"), "caio");

  const TClientData other(WireHeader(), ClientDataContextText({{"user", "duda"}}), "");
  EXPECT_EQ(other.ContextTags().TagView("user"), "duda");
  // Asked again after the other request has read its own context, to show that neither reading
  // replaced the other.
  EXPECT_EQ(request.ContextTags().TagView("user"), "caio");
  EXPECT_EQ(TClientData(WireHeader(), "", "").ContextTags().GetCount(), 0);
}

TEST(ClientDataTest, UnknownMethodsArriveAsErrorRequests) {
  // Held by a pointer to the base type, since the kind of a request is found with dynamic_cast.
  const std::unique_ptr<TClientData> request = std::make_unique<TErrorClientData>(WireHeader());
  EXPECT_NE(dynamic_cast<TErrorClientData*>(request.get()), nullptr);
  EXPECT_EQ(request->Header(), WireHeader());
  EXPECT_EQ(request->ContextText(), "");
  EXPECT_EQ(request->Peer(), "");
  EXPECT_EQ(request->Parameters().GetName(), "lib.obj.method");

  TqelRecordset parameters;
  const TExtensionClientData extension(parameters, "ctx");
  // An extension request is a different kind derived from the same base, so the cast to the error
  // kind must give null.
  EXPECT_EQ(dynamic_cast<const TErrorClientData*>(static_cast<const TClientData*>(&extension)),
            nullptr);
}

}  // namespace
}  // namespace qel
