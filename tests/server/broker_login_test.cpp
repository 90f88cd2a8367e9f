// Which methods the setting "anonymous_methods" opens to callers without a login.
#include "server/sessions/broker_login.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ansi.h"

namespace qel {
namespace {

// A setting is a comma-separated list of patterns; blanks around a pattern are dropped and a star
// stands for any run of characters, dots included. A pattern has to cover the whole name, so
// "*.list" refuses "sample.orders.list.all".
TEST(BrokerLogin, AnonymousPatternsMatchWholeNamesWithoutCase) {
  struct Case {
    std::string patterns;
    std::string method;
    bool open;
  };
  // An empty setting, or one made of commas alone, opens nothing.
  const Case cases[] = {
      {"", "sample.customers.list", false},
      {"sample.*", "sample.customers.list", true},
      {"sample.*", "SAMPLE.Customers.List", true},
      {"sample.*", "samplex.customers.list", false},
      {"sample.*", "castelwyn.users.salvagrupo", false},
      {"sample.customers.list", "sample.customers.list2", false},
      {"sample.customers.list", "sample.customers.lis", false},
      {" castelwyn.users.carregagrupo , sample.*", "castelwyn.users.carregagrupo", true},
      {"castelwyn.users.carregagrupo,sample.*", "castelwyn.users.excluirnome", false},
      {"*.list", "sample.orders.list", true},
      {"*.list", "sample.orders.list.all", false},
      {"sample.*.l*t", "sample.orders.list", true},
      {"*", "anything.at.all", true},
      {",,", "sample.customers.list", false},
      // Accented letters match their capitals.
      {Ansi("vendas.relatório.*"), Ansi("VENDAS.RELATÓRIO.mês"), true},
      {Ansi("vendas.relatório.*"), "vendas.relatorio.mes", false},

      // The same setting asked again after another, and then changed.
      {"sample.*", "sample.customers.list", true},
      {"sample.*", "sample.customers.list", true},
      {"other.*", "sample.customers.list", false},
  };
  // The rows must run in this order: the last ones ask one setting twice and then another, so a
  // result kept from the earlier setting would show as a wrong answer.
  for (const Case& c : cases)
    EXPECT_EQ(TqelBrokerLogin::MatchesAny(c.patterns, c.method), c.open)
        << "'" << c.patterns << "' on " << c.method;
  // The login method is also recognised by its whole name in any case.
  EXPECT_TRUE(TqelBrokerLogin::IsLoginMethod("QELSYSTEM.Users.Login"));
  EXPECT_FALSE(TqelBrokerLogin::IsLoginMethod("qelsystem.users.login2"));
}

TEST(BrokerLogin, TheAnswerCarriesTheUserTheGroupAndTheTicket) {
  TqelSessionIdentity identity;
  identity.logged_in = true;
  identity.user_name = "vendas";
  identity.group = "root\\sales";
  identity.ticket = std::string(32, 'F');
  // The answer is a recordset of one row, read by position: 0 is the user, 1 the group and 2 the
  // ticket.
  const auto answer = TqelBrokerLogin::Answer(identity);
  // An assertion that ends the test, because the reads below need a row.
  ASSERT_EQ(answer->GetRecordCount(), 1);
  answer->First();
  EXPECT_EQ(answer->GetFieldValue(0).AsString(), "vendas");
  EXPECT_EQ(answer->GetFieldValue(1).AsString(), "root\\sales");
  EXPECT_EQ(answer->GetFieldValue(2).AsString(), identity.ticket);
}

}  // namespace
}  // namespace qel
