// The locator's answers that need no network, and the forced locator servers, asked over
// TCP on 127.0.0.1. No test here may reach the broadcast: every one forces a server.
#include "wire/locator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "wire/client_settings_fixture.h"
#include "wire/location_cache.h"
#include "wire/locator_text.h"
#include "wire/locator_responder_fixture.h"
#include "wire/loopback_fixture.h"
#include "support/param_names.h"

namespace qel {
namespace {

using test::ClientSettingsScope;
using test::ForceAddressIni;
using test::Int32;
using test::LocatorResponder;

// A forced locator server on a port where nothing listens: any question asked fails.
class LocatorWithoutServers : public ::testing::Test {
 protected:
  // The location cache is shared by the whole process, so an answer left by an earlier test would
  // hide the question this one expects to fail.
  void SetUp() override { ClearLocationCache(); }
  void TearDown() override { ClearLocationCache(); }

  ClientSettingsScope settings_{ForceAddressIni("127.0.0.1:" + std::to_string(test::ClosedPort()))};
};

TEST_F(LocatorWithoutServers, NameWithColonIsItsOwnAddress) {
  // The text before the first colon is the address, so "a:b:c" gives "a". A question sent to the
  // closed port would throw, so a returned value shows that none was sent.
  EXPECT_EQ(LocateLibrary("srv1:6020"), "srv1");
  EXPECT_EQ(LocateServer(kServerImplementsFiles, "a:b:c"), "a");
}

TEST_F(LocatorWithoutServers, QuestionWithAtIsAnsweredByItsTextAndCached) {
  TLocator locator;
  // The part after the "@" becomes the answer, here "erp", and it is cached under the whole
  // question, with "srv9@" still in the key.
  ASSERT_TRUE(locator.Query("SERVER_IMPLEMENTS_LIBRARY_3 srv9@erp"));
  EXPECT_EQ(locator.Results(), std::vector<std::string>{"erp"});
  EXPECT_EQ(TLocationCache::Instance().Find("SERVER_IMPLEMENTS_LIBRARY_3 srv9@erp"), "erp");
}

TEST_F(LocatorWithoutServers, CachedAnswerWithoutExpiryIsUsedUntilForgotten) {
  // The entry keeps its "0%" priority in the cache; LocateLibrary takes it off before returning
  // "srv1".
  TLocationCache::Instance().Store("SERVER_IMPLEMENTS_LIBRARY_3 erp", {"0%srv1", 0});
  EXPECT_EQ(LocateLibrary("erp"), "srv1");
  EXPECT_EQ(LocateLibrary("ERP"), "srv1");
  // ForgetLocation takes a full method name and drops the entry of its library, "erp". The next
  // lookup must then ask the closed port, and that is what throws.
  ForgetLocation("erp.orders.list");
  EXPECT_THROW(LocateLibrary("erp"), Exception);
}

TEST_F(LocatorWithoutServers, ExtensionLibraryIsServedByItsBaseLibrary) {
  TLocationCache::Instance().Store("SERVER_IMPLEMENTS_LIBRARY_3 erp", {"srv1", 0});
  // The "!reports" part is cut before the question is built, so the extension shares the cache
  // entry of "erp", and forgetting the extension also removes the entry of its base.
  EXPECT_EQ(LocateLibrary("erp!reports"), "srv1");
  ForgetLocation("erp!reports.orders.list");
  EXPECT_EQ(TLocationCache::Instance().Find("SERVER_IMPLEMENTS_LIBRARY_3 erp"), std::nullopt);
}

// One call of ForgetLocation: the name handed to it and the library whose cached entry must
// disappear.
struct ForgetCase {
  const char* name;
  const char* forgotten;  // the library whose entry goes
};

// GoogleTest finds this by argument lookup and uses it to show the parameter; without it the
// struct would be printed as raw bytes.
void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }

class ForgetLocationCut : public LocatorWithoutServers,
                          public ::testing::WithParamInterface<ForgetCase> {};

TEST_P(ForgetLocationCut, RemovesTheEntryOfTheLibraryPart) {
  const std::string key = std::string("SERVER_IMPLEMENTS_LIBRARY_3 ") + GetParam().forgotten;
  TLocationCache::Instance().Store(key, {"srv", 0});
  // An unrelated entry that must survive, so that an implementation clearing the whole cache would
  // fail the test.
  TLocationCache::Instance().Store("SERVER_IMPLEMENTS_LIBRARY_3 other", {"srv", 0});
  ForgetLocation(GetParam().name);
  EXPECT_EQ(TLocationCache::Instance().Find(key), std::nullopt);
  EXPECT_EQ(TLocationCache::Instance().Find("SERVER_IMPLEMENTS_LIBRARY_3 other"), "srv");
}

// The name is cut at its first ".", ":" or "!": "srv1:erp.orders" leaves "srv1", and
// "erp!rep.orders.list" leaves "erp".
INSTANTIATE_TEST_SUITE_P(Names, ForgetLocationCut,
                         ::testing::Values(ForgetCase{"erp.orders.list", "erp"},
                                           ForgetCase{"erp", "erp"},
                                           ForgetCase{"srv1:6020", "srv1"},
                                           ForgetCase{"srv1:erp.orders", "srv1"},
                                           ForgetCase{"erp!rep.orders.list", "erp"}),
                         test::ParamName());

class ForcedLocatorServers : public ::testing::Test {
 protected:
  void SetUp() override { ClearLocationCache(); }
  void TearDown() override { ClearLocationCache(); }
  // Reloads the settings with the given server list. Tests call it after creating their
  // responders, because a responder's port is known only once its listener is bound.
  void Force(const std::string& servers) { settings_.Load(ForceAddressIni(servers)); }

  ClientSettingsScope settings_;
};

TEST_F(ForcedLocatorServers, QuestionGoesInAQllsPackageAndTheAnswerIsCached) {
  // The reply carries a "0%" priority, but both the returned address and the cached text come
  // without it: for a forced server the priority is removed before the answer is stored.
  LocatorResponder responder({"#RESPONSE#LIBRARY 0%127.0.0.1:6099#END#"});
  Force(responder.Address());
  EXPECT_EQ(LocateLibrary("erp!reports"), "127.0.0.1:6099");
  // The question names the base library "erp" and is followed by a space and the address of the
  // server being asked.
  const std::string question =
      "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 erp " + responder.Address() + "#END#";
  // The package is "QLLS", the number 1000 and the text length, both as four little-endian bytes,
  // then the text. Requests also joins the responder's thread, so nothing accepts a connection
  // after this point.
  EXPECT_EQ(responder.Requests(),
            std::vector<std::string>{"QLLS" + Int32(1000) +
                                     Int32(static_cast<int32_t>(question.size())) + question});
  // Cached without expiry: the responder has gone.
  EXPECT_EQ(TLocationCache::Instance().Find("SERVER_IMPLEMENTS_LIBRARY_3 erp"), "127.0.0.1:6099");
  EXPECT_EQ(LocateLibrary("erp"), "127.0.0.1:6099");
}

// A raw server reply and the address LocateLibrary must return for it.
struct ServerReplyCase {
  const char* reply;
  const char* address;
};

void PrintTo(const ServerReplyCase& c, std::ostream* os) { *os << c.reply; }

class ForcedServerReply : public ForcedLocatorServers,
                          public ::testing::WithParamInterface<ServerReplyCase> {};

TEST_P(ForcedServerReply, GivesTheAddress) {
  LocatorResponder responder({GetParam().reply});
  Force(responder.Address());
  EXPECT_EQ(LocateLibrary("erp"), GetParam().address);
}

// The cases cover a bare address, stacked priorities and a trailing lifetime, none of which may
// leak into the address, so "1%2%srv7" ends as "srv7".
INSTANTIATE_TEST_SUITE_P(
    Replies, ForcedServerReply,
    ::testing::Values(ServerReplyCase{"#RESPONSE#LIBRARY srv7#END#", "srv7"},
                      // Every priority goes.
                      ServerReplyCase{"#RESPONSE#LIBRARY 1%2%srv7#END#", "srv7"},
                      ServerReplyCase{"#RESPONSE#LIBRARY srv7#END##TIMEOUT060000X", "srv7"},
                      // This host answers as "localhost".
                      ServerReplyCase{"#RESPONSE#LIBRARY 127.0.0.1#END#", "localhost"},
                      ServerReplyCase{"#RESPONSE#LIBRARY 0%LocalHost#END#", "localhost"},
                      // A reply that does not parse is still an answer, with no address.
                      ServerReplyCase{"who knows", ""}), test::NameBy(&ServerReplyCase::reply));

TEST_F(ForcedLocatorServers, EmptyReplyPassesTheQuestionToTheNextServer) {
  LocatorResponder first({""});
  LocatorResponder second({"#RESPONSE#LIBRARY srv8#END#"});
  // The list is split at ";", and blanks around an address and empty items are ignored: " A;;  B"
  // yields just A and B.
  Force(" " + first.Address() + ";;  " + second.Address());
  EXPECT_EQ(LocateLibrary("erp"), "srv8");
  // One question on each side shows that the first server really was asked before the second.
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(second.Requests().size(), 1u);
}

TEST_F(ForcedLocatorServers, NoServerAnsweringNamesTheLastAsked) {
  LocatorResponder first({""});
  LocatorResponder second({""});
  Force(first.Address() + ";" + second.Address());
  TLocator locator;
  try {
    locator.Query("SERVER_IMPLEMENTS_LIBRARY_3 erp");
    FAIL() << "no exception";
  } catch (const Exception& error) {
    // The message quotes only the second address, not the whole list, because the server asked
    // last is the one reported.
    EXPECT_EQ(error.Message(), Ansi("Os servidores de localização \"") + second.Address() +
                                   Ansi("\" não implementam SERVER_IMPLEMENTS_LIBRARY_3 erp."));
  }
}

TEST_F(ForcedLocatorServers, UnreachableServerFailsTheQuestion) {
  // A refused connection gives its own message with the server's address, unlike an empty reply,
  // which ends in the "não implementam" message of the test above.
  const std::string server = "127.0.0.1:" + std::to_string(test::ClosedPort());
  Force(server);
  try {
    LocateLibrary("erp");
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), Ansi("Não foi possível contectar a ") + server);
  }
}

}  // namespace
}  // namespace qel
