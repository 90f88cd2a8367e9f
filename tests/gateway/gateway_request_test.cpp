// What the gateway takes from a request before any method runs: Basic credentials decoded
// from the header as sent, credentials masked in the request log, the session reply, and
// the configuration file.
#include <gtest/gtest.h>

#include "foundation/exception.h"
#include "foundation/scratch_folder.h"
#include "gateway/gateway_config.h"
#include "gateway/read_only_methods.h"
#include "gateway/http_gateway.h"

namespace qel {
namespace {

// The scheme word is read in any letter case, and blanks around the encoded text are skipped. Only
// the first colon separates, so a password may contain colons, as in the third case with user "u"
// and password "p:q".
TEST(BasicLogin, DecodedFromTheHeaderAsSent) {
  struct Case {
    const char* header;
    const char* user;
    const char* password;
  };
  // "QuiZ:Pw-Ab" has upper-case letters in its Base64 text that lower-casing would change.
  const Case cases[] = {
      {"Basic UXVpWjpQdy1BYg==", "QuiZ", "Pw-Ab"},
      {"basic   UXVpWjpQdy1BYg==  ", "QuiZ", "Pw-Ab"},
      {"BASIC dTpwOnE=", "u", "p:q"},
      // Nothing after the padding counts.
      {"Basic dTpw=*not read*", "u", "p"},
      {"Basic dTpw", "u", "p"},
  };
  for (const Case& c : cases) {
    std::string user, password;
    TqelHTTPGateway::DecodeBasicLogin(c.header, user, password);
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
  // No colon; not Basic; characters outside the alphabet, blanks and the URL-safe ones
  // included.
  for (const char* bad : {"Basic bm9jb2xvbg==", "Bearer abc", "Basic ***", "Basic dTp w", "Basic dT-w",
                          "Basic dT_w", "Basic d\tpw"}) {
    std::string user, password;
    try {
      TqelHTTPGateway::DecodeBasicLogin(bad, user, password);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      // A missing colon, another scheme and a stray character all give the same message, so the
      // reply does not tell which part was wrong.
      EXPECT_STREQ(e.what(), "Incorrect basic login info") << bad;
    }
  }
}

TEST(RequestLog, CredentialsAreMasked) {
  // Header names are matched without case, hence the lower-case "qel-token". Host and RemoteIP are
  // there to show that other headers pass through unchanged.
  const std::string text =
      "Authorization: Basic UXVpWjpQdy1BYg==\r\nHost: h\r\nQEL-Authorization: u/secret\r\n"
      "qel-token: u/t0k3n\r\nQEL-Session: 0123\r\nCookie: a=b\r\nRemoteIP: 127.0.0.1\r\n";
  const std::string redacted = TqelHTTPGateway::RedactedHeaders(text);
  // These are pieces of the header values rather than whole ones, so a value that is only partly
  // masked also fails.
  for (const char* secret : {"UXVpWjpQdy1BYg", "secret", "t0k3n", "0123", "a=b"})
    EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;
  EXPECT_NE(redacted.find("Host: h\r\n"), std::string::npos);
  EXPECT_NE(redacted.find("RemoteIP: 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(redacted.find("QEL-Session: *****"), std::string::npos);

  // "%24" is an encoded "$". Parameter names are compared decoded but written back as they were
  // sent, so the log still shows how the client spelled them.
  EXPECT_EQ(TqelHTTPGateway::RedactedUrl("/api/a/b?x=1&$session=abc&%24session=def&y=2"),
            "/api/a/b?x=1&$session=*****&%24session=*****&y=2");
  EXPECT_EQ(TqelHTTPGateway::RedactedUrl("/api/a/b"), "/api/a/b");
  // A login's secrets in its query, whatever their case or encoding.
  EXPECT_EQ(TqelHTTPGateway::RedactedUrl("/api/qelsystem/users/login?username=ana&password=s3cret&PASSWORD=x"),
            "/api/qelsystem/users/login?username=ana&password=*****&PASSWORD=*****");
  // "new%5Fpassword" decodes to "new_password", so a longer name containing "password" is masked
  // as well, while "city" stays readable.
  EXPECT_EQ(TqelHTTPGateway::RedactedUrl("/api/x/y?new%5Fpassword=a&senha=b&token=c&city=Porto"),
            "/api/x/y?new%5Fpassword=*****&senha=*****&token=*****&city=Porto");
}

TEST(SessionReply, ValuesEscapedAndAnAbsentEmailEmpty) {
  TqelHTTPSession session("id1");
  session.SetValue("user_name", "a\"b");
  session.SetValue("group_name", "root\\porto");
  // The members have a fixed order, whatever the order in which the values were set: "group_name"
  // comes first although "user_name" was set before it. Values never set are written as empty
  // strings rather than left out, so a client finds the same members in each reply.
  EXPECT_EQ(TqelHTTPGateway::SessionReplyJson(session),
            "{\"session\":\"id1\", \"group_name\":\"root\\\\porto\",\"user_name\":\"a\\\"b\","
            "\"user_employee_id\":\"\",\"user_employee_name\":\"\",\"user_employee_account\":\"\","
            "\"user_email\":\"\"}");
}

TEST(GatewayConfig, ElementsAndTheirDefaults) {
  test::ScratchFolder folder;
  const std::string file = folder.Path().string() + "/qelODataGateway.conf";
  TGatewayConfig config;
  config.port = 6017;
  LoadGatewayConfig(file, false, config);  // no file: nothing changes
  EXPECT_EQ(config.port, 6017);
  // The file does not exist, so the values from here to the end of this group are the defaults of
  // TGatewayConfig itself.
  EXPECT_TRUE(config.cors_origins.empty());
  EXPECT_TRUE(config.anonymous_methods.empty());
  EXPECT_FALSE(config.jsonp_enabled);
  EXPECT_EQ(config.listen_address, "127.0.0.1");
  EXPECT_EQ(config.pam_service, "qelbroker");
  EXPECT_TRUE(config.pam_config_folder.empty()) << "the system's PAM configuration";
  EXPECT_TRUE(config.pam_accounts.empty()) << "no system account logs in";
  EXPECT_EQ(config.max_connections, 4096);
  EXPECT_EQ(config.max_connections_per_address, 64);
  EXPECT_EQ(config.idle_seconds, 120);
  EXPECT_EQ(config.login_body_size, 16384);
  EXPECT_EQ(config.body_budget, 64 * 1024 * 1024);

  folder.WriteFile("qelODataGateway.conf",
                     "<gateway><listener port=\"8080\" secureport=\"8443\" deflate=\"false\"/>"
                     "<authentication anonymousmethods=\"Lib.Obj.M, lib.x.y\" "
                     "pamservice=\"qelweb\" pamconfdir=\"/srv/qel/pam\" "
                     "pamaccounts=\"maria = vendas, Jose=gestor\"/>"
                     "<limits connections=\"100\" peraddress=\"8\" idleseconds=\"30\" "
                     "loginbody=\"2048\" bodybudget=\"1048576\"/>"
                     "<encoding jsondateformat=\"ISOTZ\"/><cors origins=\"https://a.example\"/>"
                     "<datasources aliases=\"Sample\"/>"
                     "<routes><route source=\"/a/{x}\" target=\"/api/{x}\"/>"
                     "<route source=\"/attribute\"><source>/element</source><target>/t</target></route>"
                     "<!-- a comment --><route target=\"/no-source\"/></routes>"
                     "<pictures cachebytes=\"1000\" cachefiles=\"5\"/></gateway>");
  // The copy is taken before the file is read into `config`, so both loads start from the same
  // defaults and differ only in the second argument.
  TGatewayConfig fixed = config;
  LoadGatewayConfig(file, true, fixed);
  EXPECT_EQ(fixed.port, 6017) << "fixed ports stay";
  LoadGatewayConfig(file, false, config);
  EXPECT_EQ(config.port, 8080);
  EXPECT_EQ(config.secure_port, 8443);
  // The sense is turned round: the file says deflate="false", and the field records that it is
  // disabled.
  EXPECT_TRUE(config.deflate_disabled);
  EXPECT_EQ(config.json_date_format, 2);
  // Lists are split at commas, blanks around the items are dropped, and method names are stored in
  // lower case, so "Lib.Obj.M" has to be looked up as "lib.obj.m". The data source alias below is
  // lowered the same way.
  EXPECT_EQ(config.anonymous_methods, (std::set<std::string>{"lib.obj.m", "lib.x.y"}));
  EXPECT_EQ(config.cors_origins, (std::set<std::string>{"https://a.example"}));
  EXPECT_EQ(config.data_sources, (std::set<std::string>{"sample"}));
  EXPECT_EQ(config.pam_service, "qelweb");
  EXPECT_EQ(config.pam_config_folder, "/srv/qel/pam");
  // Each item is an account and its group, split at "=" with the blanks around both dropped, so
  // "maria = vendas" gives "maria" and "vendas".
  EXPECT_EQ(config.pam_accounts,
            (std::map<std::string, std::string>{{"maria", "vendas"}, {"Jose", "gestor"}}))
      << "system accounts keep their case";
  EXPECT_EQ(config.max_connections, 100);
  EXPECT_EQ(config.max_connections_per_address, 8);
  EXPECT_EQ(config.idle_seconds, 30);
  EXPECT_EQ(config.login_body_size, 2048);
  EXPECT_EQ(config.body_budget, 1048576);
  // The XML comment between the routes is skipped, but the route without a source is kept with an
  // empty one, which makes three. Code that walks the routes has to expect an empty source.
  ASSERT_EQ(config.routes.size(), 3u);
  EXPECT_EQ(config.routes[0].source, "/a/{x}");
  EXPECT_EQ(config.routes[0].target, "/api/{x}");
  EXPECT_EQ(config.routes[1].source, "/element") << "a child element wins over the attribute";
  EXPECT_EQ(config.routes[1].target, "/t");
  EXPECT_EQ(config.routes[2].source, "");
  EXPECT_EQ(config.picture_cache.max_bytes, 1000);
  EXPECT_EQ(config.picture_cache.max_files, 5);

  // An account without a group, a group without an account and a negative limit each refuse the
  // file instead of falling back to a default.
  for (const char* bad : {"<gateway><authentication pamaccounts=\"maria\"/></gateway>",
                          "<gateway><authentication pamaccounts=\"=vendas\"/></gateway>",
                          "<gateway><limits peraddress=\"-1\"/></gateway>"}) {
    folder.WriteFile("qelODataGateway.conf", bad);
    EXPECT_THROW(LoadGatewayConfig(file, false, config), Exception) << bad;
  }

  // A file that is cut off must raise an error too. Only a missing file counts as "nothing
  // configured".
  folder.WriteFile("qelODataGateway.conf", "<gateway><listener");
  EXPECT_THROW(LoadGatewayConfig(file, false, config), Exception);
}

// The words that make a script a writer, found outside quotes and comments; the methods
// its "#CALL"s name are collected for their own judging.
TEST(ReadOnlyMethods, ScriptWritingWords) {
  // `word` is the writing word expected back, in capitals however the script spells it, or empty
  // for a script that only reads. `calls` lists the called methods as written, without their
  // arguments.
  struct Case {
    const char* name;
    const char* text;
    const char* word;
    std::vector<std::string> calls;
  };
  // Words count only as whole names, so LAST_UPDATE and DELETED are harmless, and every statement
  // is scanned, so a delete after a select is found. A quote left open runs to the end of the text
  // and hides what follows. In "#CALL:r" the ":r" names the rows and is not part of the method,
  // while the colon in "sample:sample.orders.list" belongs to it and is kept.
  const Case cases[] = {
      {"a select", "select ID, NAME from CUSTOMERS where [CITY = :CITY] order by ID", "", {}},
      {"an insert", "insert into CUSTOMERS (NAME) values (:NAME) #RETURN(ID)", "INSERT", {}},
      {"lower case, after a read", "select 1 from RDB$DATABASE;\ndelete from T", "DELETE", {}},
      {"words inside names", "select LAST_UPDATE, DELETED, CREATED_AT from T", "", {}},
      {"words in quotes", "select 'insert into T' as \"UPDATE\" from T", "", {}},
      {"words in comments", "// update T\n/* drop T */ -- alter\nselect 1 from T", "", {}},
      {"a procedure", "execute procedure P(:A)", "EXECUTE", {}},
      {"a table made by a macro", "#CREATETABLE(T) select 1 from T", "#CREATETABLE", {}},
      {"calls",
       "select:o ID from ORDERS;\n#EACH() o as ord;\n#CALL sample.orders.cancel(ID = :ord.ID);\n"
       "#call  sample:sample.orders.list()",
       "",
       {"sample.orders.cancel", "sample:sample.orders.list"}},
      {"a quote left open", "select 'update", "", {}},
      {"calls naming their rows",
       "#CALL:r sample.customers.list(CITY = :CITY);\n#call:rows2\tsample:sample.orders.list()\nselect * from r",
       "",
       {"sample.customers.list", "sample:sample.orders.list"}},
  };
  for (const Case& c : cases) {
    // A fresh list for each case, since the function fills it in beside its result and leftovers
    // would spoil the comparison.
    std::vector<std::string> calls;
    EXPECT_EQ(ScriptWritingWord(c.text, calls), c.word) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace qel
