// Users and login: records read with the password, checked with the key, access hours and
// password validity against an injected clock, key-text and "@" logins, slowed failures.
#include "security/user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "security/memory_storage.h"
#include "security/test_key.h"

namespace qel {
namespace {

const TDateTime kToday = EncodeDate(2026, 3, 10);

TUser Ana(uint8_t version = 9) {
  TUser u;
  u.name = "ana";
  u.text2 = "Ana Lima";
  u.text4 = "ana@example.org";
  u.group = "root\\sales";
  u.employee_account = version >= 2 ? "acct" : "";
  u.employee_id = version >= 3 ? "17" : "";
  u.flag = 3;
  if (version >= 5) {
    u.hour_from = "8";
    u.hour_to = "18";
    u.validity_days = "30";
  }
  if (version >= 7) u.password_date = std::to_string(kToday - 10);
  if (version >= 9) u.text7 = "seven";
  return u;
}

class UserTest : public ::testing::Test {
 protected:
  void Store(const TUser& user, const std::string& password, uint8_t version = 9,
             const std::string& under = {}) {
    TUserRecordFields fields;
    fields.version = version;
    fields.user = user;
    TPrivateKey k;
    k.k = BigInt(12345);
    storage_.items["USER=" + (under.empty() ? user.name : under) + ";GROUP=%"] =
        WriteUserRecord(fields, test::SigningKey(), k, password);
  }
  TUserList& List(TDateTime now = kToday + EncodeTime(10, 0, 0, 0)) {
    list_ = std::make_unique<TUserList>();
    list_->SetStorage(&storage_);
    list_->SetClock([this] { return now_; });
    now_ = now;
    return *list_;
  }
  std::string LoginError(TUserList& list, const std::string& name, const std::string& password,
                         TUserList::Mode mode = TUserList::kPassword) {
    try {
      list.Authenticate(name, password, mode);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "";
  }

  test::MemoryStorage storage_;
  std::unique_ptr<TUserList> list_;
  TDateTime now_ = 0;
};

TEST_F(UserTest, APasswordOpensTheRecordAndItsKey) {
  Store(Ana(), "s3cret");
  TUserList& list = List();
  std::shared_ptr<TUser> user = list.Authenticate("DOMAIN\\ana", "s3cret", TUserList::kPassword);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->loaded);
  EXPECT_EQ(user->name, "ana");
  EXPECT_EQ(user->text2, "Ana Lima");
  EXPECT_EQ(user->text4, "ana@example.org");
  EXPECT_EQ(user->group, "root\\sales");
  EXPECT_EQ(user->employee_account, "acct");
  EXPECT_EQ(user->employee_id, "17");
  EXPECT_EQ(user->flag, 3);
  EXPECT_EQ(user->text7, "seven");
  EXPECT_FALSE(user->private_part.empty());
  EXPECT_TRUE(list.Key().x == test::SigningKey().x);
  EXPECT_TRUE(list.K().k == BigInt(12345));
  EXPECT_EQ(list.User(), user);
}

TEST_F(UserTest, ARecordWithoutTheSigningPartOpensACheckOnlyKey) {
  TUserRecordFields fields;
  fields.user = Ana();
  fields.signing_part = false;
  storage_.items["USER=ana;GROUP=%"] = WriteUserRecord(fields, test::SigningKey(), {}, "s3cret");
  TUserList& list = List();
  ASSERT_TRUE(list.Authenticate("ana", "s3cret", TUserList::kPassword));
  EXPECT_TRUE(list.Key().x.IsEmpty());
  EXPECT_TRUE(list.Key().p == test::SigningKey().p);
  EXPECT_TRUE(list.Key().y == test::SigningKey().y);
  // The key still checks what the full key signed.
  TSignature signature;
  SignUntilValid(test::SigningKey(), "ABC", signature);
  EXPECT_TRUE(VerifySignature(list.Key(), "ABC", signature));
}

TEST_F(UserTest, RefusalsCarryTheirMessages) {
  Store(Ana(), "s3cret");
  TUser bob = Ana();
  bob.name = "bob";
  Store(bob, "bobpass", 9, "eve");  // bob's record under eve's key
  const std::string invalid = Ansi("Não é possível autenticar o usuário. Senha inválida.");
  struct Case {
    const char* what;
    std::string name, password, message;
  };
  const Case cases[] = {
      {"wrong password", "ana", "S3cret", invalid},
      {"empty password", "ana", "", invalid},
      {"empty name", "", "x", Ansi("Usuário ou senha em branco.")},
      {"unknown user", "zé", "x", Ansi("Usuário \"zé\" não encontrado.")},
      {"another user's record", "eve", "bobpass", invalid},
      // A credential is all of its bytes: a zero byte ends none early.
      {"the password and a zero byte", "ana", std::string("s3cret\0", 7), invalid},
      {"the password, a zero byte and more", "ana", std::string("s3cret\0anything", 15), invalid},
      {"a zero byte in the name", std::string("ana\0x", 5), "s3cret", invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginError(List(), Ansi(c.name), c.password), c.message) << c.what;
  }
}

TEST_F(UserTest, AChangedPublicPartIsRefused) {
  Store(Ana(), "s3cret");
  std::string& record = storage_.items["USER=ana;GROUP=%"];
  record[record.size() - 60] ^= 0x01;
  EXPECT_EQ(LoginError(List(), "ana", "s3cret"),
            Ansi("Não é possível acessar o usuário. Checagem de segurança falhou (os dados foram "
                 "violados)"));
  record.resize(10);
  EXPECT_NE(LoginError(List(), "ana", "s3cret"), "");
}

// A login checked elsewhere (a system account mapped to the user) reads the user's record
// with the store's key instead of a password: the signature, the name and the access hours
// still decide; password expiry does not apply.
TEST_F(UserTest, ARecordVouchedForIsReadWithTheStoresKey) {
  TUser old_password = Ana();
  old_password.password_date = std::to_string(kToday - 400);
  Store(old_password, "s3cret");
  TUser bob = Ana();
  bob.name = "bob";
  Store(bob, "bobpass", 9, "eve");  // bob's record under eve's key
  const TPublicKey other = GenerateKey(256);
  const std::string not_found = Ansi("Usuário \"eve\" não encontrado.");
  struct Case {
    const char* what;
    std::string name;
    TPublicKey key;
    TDateTime now;
    std::string message;  // "" for a user read
  };
  const TDateTime ten = kToday + EncodeTime(10, 0, 0, 0);
  const Case cases[] = {
      {"the store's key, password long expired", "ana", test::CheckOnlyKey(), ten, ""},
      {"another key", "ana", other, ten,
       Ansi("Não é possível acessar o usuário. Checagem de segurança falhou (os dados foram "
            "violados)")},
      {"another user's record", "eve", test::CheckOnlyKey(), ten, not_found},
      {"outside the access hours", "ana", test::CheckOnlyKey(), kToday + EncodeTime(20, 0, 0, 0),
       Ansi("Não é possivel autenticar o usuário. Periodo de Acesso não permitido")},
      {"a broker login's name", "ana@broker", test::CheckOnlyKey(), ten,
       Ansi("Usuário \"ana@broker\" não encontrado.")},
  };
  for (const Case& c : cases) {
    TUserList& list = List(c.now);
    try {
      const std::shared_ptr<TUser> user = list.LoadVouched(c.name, c.key);
      EXPECT_EQ(c.message, "") << c.what;
      EXPECT_EQ(user->group, "root\\sales") << c.what;
      EXPECT_TRUE(list.K().k.IsEmpty()) << c.what << ": no signing key without a password";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << c.what;
    }
  }
}

TEST_F(UserTest, AccessHoursAndPasswordValidityFollowTheClock) {
  const std::string hours =
      Ansi("Não é possivel autenticar o usuário. Periodo de Acesso não permitido");
  const std::string expired = Ansi("Não é possível autenticar o usuário. Senha Expirada");
  struct Case {
    const char* what;
    int hour, minute;
    double password_age;  // days
    const char* hour_from;
    const char* hour_to;
    std::string message;
  };
  const Case cases[] = {
      {"inside", 10, 0, 10, "8", "18", ""},
      {"last minute of the last hour", 18, 59, 10, "8", "18", ""},
      {"after the last hour", 19, 0, 10, "8", "18", hours},
      {"before the first hour", 7, 59, 10, "8", "18", hours},
      {"no hours: night passes", 3, 0, 10, "", "", ""},
      {"only a last hour", 0, 30, 10, " ", "5", ""},
      {"hours that are not numbers", 10, 0, 10, "x", "18", hours},
      {"password 30 days old", 10, 0, 30, "8", "18", ""},
      {"password 31 days old", 10, 0, 31, "8", "18", expired},
  };
  for (const Case& c : cases) {
    TUser ana = Ana();
    ana.hour_from = c.hour_from;
    ana.hour_to = c.hour_to;
    ana.password_date = std::to_string(kToday - c.password_age + 0.25);
    Store(ana, "pw");
    EXPECT_EQ(LoginError(List(kToday + EncodeTime(c.hour, c.minute, 0, 0)), "ana", "pw"),
              c.message)
        << c.what;
  }
}

TEST_F(UserTest, OlderVersionsCarryFewerFieldsAndNoChecks) {
  for (const uint8_t version : {1, 2, 3, 4}) {
    Store(Ana(version), "pw", version);
    std::shared_ptr<TUser> user =
        List(kToday + 200 + EncodeTime(3, 0, 0, 0)).Authenticate("ana", "pw", TUserList::kPassword);
    EXPECT_EQ(user->group, "root\\sales");
    EXPECT_EQ(user->employee_account, version >= 2 ? "acct" : "");
    EXPECT_EQ(user->employee_id, version >= 3 ? "17" : "");
    EXPECT_EQ(user->hour_from, "");
    EXPECT_EQ(user->validity_days, "");
    EXPECT_TRUE(list_->K().k.IsEmpty());  // k only from version 7
  }
}

TEST_F(UserTest, AKeyTextOnlyConfirmsTheUserAlreadyLoggedIn) {
  Store(Ana(), "s3cret");
  const std::string key_text = KeyToText(test::SigningKey());
  const std::string invalid = Ansi("Não é possível autenticar o usuário. Senha inválida.");
  EXPECT_EQ(LoginError(List(), "ana", key_text, TUserList::kKeyText), invalid);  // a new identity

  TUserList& list = List();
  list.Authenticate("ana", "s3cret", TUserList::kPassword);
  std::shared_ptr<TUser> again = list.Authenticate("ana", key_text, TUserList::kKeyText);
  EXPECT_EQ(again->group, "root\\sales");
  TUser bob = Ana();
  bob.name = "bob";
  Store(bob, "other");
  EXPECT_EQ(LoginError(list, "bob", key_text, TUserList::kKeyText), invalid);  // another user
  TPublicKey other = GenerateKey(64);
  EXPECT_EQ(LoginError(list, "ana", KeyToText(other), TUserList::kKeyText), invalid);
}

TEST_F(UserTest, UncheckedModeKeepsTheSignature) {
  Store(Ana(), "s3cret");
  std::string& record = storage_.items["USER=ana;GROUP=%"];
  record[record.size() - 3] ^= 0x01;  // inside the signature
  std::shared_ptr<TUser> user = List().Authenticate("ana", "s3cret", TUserList::kUnchecked);
  EXPECT_EQ(user->group, "root\\sales");
  EXPECT_EQ(user->digest.size(), 40u);
  EXPECT_FALSE(user->signature.a.empty());
  EXPECT_TRUE(user->key.p == test::SigningKey().p);
}

TEST_F(UserTest, NamesWithAtAreDecidedByTheLoginMethod) {
  TUserList& list = List();
  std::string seen;
  storage_.call_answer = [&](const std::string& method, const std::map<std::string, std::string>& params) {
    seen = method + ":" + params.at("username") + "/" + params.at("password");
    if (params.at("password") == "bad") throw Exception("login refused by the application");
    return std::map<std::string, std::string>{
        {"USERNAME", params.at("username")},
        {"GROUPNAME", params.at("username") == "x@y" ? "root\\web" : ""}};
  };
  std::shared_ptr<TUser> user = list.Authenticate("x@y", "pw", TUserList::kPassword);
  EXPECT_EQ(seen, "qelsystem.users.login:x@y/pw");
  EXPECT_EQ(user->group, "root\\web");
  EXPECT_TRUE(user->broker_login);
  EXPECT_EQ(storage_.reads, 0);  // no user record read
  EXPECT_EQ(LoginError(list, "z@y", "pw"), "No group for user z@y");  // never the admins' group
  list.SetDefaultBrokerGroup("root\\guests");
  EXPECT_EQ(list.Authenticate("z@y", "pw", TUserList::kPassword)->group, "root\\guests");
  EXPECT_EQ(LoginError(list, "z@y", "bad"), "login refused by the application");
}

TEST_F(UserTest, TheBrokerThatAnswersTheLoginMethodReadsNamesWithAtFromTheirRecords) {
  TUser web = Ana();
  web.name = "x@y";
  Store(web, "pw");
  TUserList& list = List();
  list.SetDecidesBrokerLogins(true);
  std::shared_ptr<TUser> user = list.Authenticate("x@y", "pw", TUserList::kPassword);
  EXPECT_EQ(user->group, "root\\sales");
  EXPECT_FALSE(user->broker_login);
  EXPECT_EQ(storage_.calls, 0);
  EXPECT_EQ(LoginError(list, "x@y", "wrong"), Ansi("Não é possível autenticar o usuário. Senha inválida."));
}

// A storage that answers a read later, on a turn of its own, as a connection would.
class DeferredStorage : public test::MemoryStorage {
 public:
  std::vector<std::function<void()>> pending;
  void OpenStream(const std::string& key, bool, std::shared_ptr<IAsyncToken>& token, int32_t,
                  TStorageStreamEvent callback) override {
    token = std::make_shared<IAsyncToken>();
    pending.push_back([this, key, callback] {
      std::unique_ptr<TCustomStorageStream> stream = ReadItem(key, false, nullptr);
      callback(*this, key, {}, stream);
    });
  }
};

TEST_F(UserTest, ALoginAnsweredLaterEndsInItsHandlerAndHoldsTheListMeanwhile) {
  DeferredStorage deferred;
  Store(Ana(), "s3cret");
  deferred.items = storage_.items;
  TUserList& list = List();
  list.SetStorage(&deferred);
  std::vector<std::string> ends;
  const auto handler = [&](TUserList&, const std::shared_ptr<TUser>& user, const std::string& error) {
    ends.push_back(user ? "user " + user->name + " of " + user->group : "error " + error);
  };
  list.Login("ana", "s3cret", 0, handler, TUserList::kPassword);
  EXPECT_TRUE(list.LoginInProgress());
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(LoginError(list, "ana", "s3cret"), "Login em andamento");
  EXPECT_THROW(list.Login("ana", "s3cret", 0, handler, TUserList::kPassword), Exception);
  ASSERT_EQ(deferred.pending.size(), 1u);
  deferred.pending[0]();
  EXPECT_FALSE(list.LoginInProgress());
  EXPECT_EQ(ends, std::vector<std::string>{"user ana of root\\sales"});
  ASSERT_TRUE(list.User());
  // A failure answered later reaches the handler as its message; a handler that raises is
  // called once more with the raised message.
  list.Login("ana", "wrong", 0, handler, TUserList::kPassword);
  deferred.pending[1]();
  EXPECT_EQ(ends.back(), "error " + Ansi("Não é possível autenticar o usuário. Senha inválida."));
  EXPECT_EQ(list.User()->name, "ana");  // the earlier user stays
  std::vector<std::string> raised;
  list.Login("nobody", "pw", 0,
             [&](TUserList&, const std::shared_ptr<TUser>& user, const std::string& error) {
               raised.push_back(error);
               if (!user && raised.size() == 1) throw Exception("handler failed");
             },
             TUserList::kPassword);
  deferred.pending[2]();
  EXPECT_EQ(raised, (std::vector<std::string>{Ansi("Usuário") + " \"nobody\" " + Ansi("não encontrado."),
                                              "handler failed"}));
}

TEST(LoginThrottle, FailuresWaitLongerPerUserAndAddress) {
  TDateTime now = kToday;
  TLoginThrottle throttle([&] { return now; });
  const double second = 1.0 / 86400;
  EXPECT_TRUE(throttle.Allowed("ana", "10.0.0.1"));
  throttle.Failed("ana", "10.0.0.1");
  EXPECT_FALSE(throttle.Allowed("ANA", "10.0.0.1"));
  EXPECT_FALSE(throttle.Allowed("SALES\\ana", "10.0.0.1"));  // a domain prefix is no way out
  // Another user of the same address (loopback is every local client's) is not held up.
  EXPECT_TRUE(throttle.Allowed("bob", "10.0.0.1"));
  EXPECT_TRUE(throttle.Allowed("ana", "10.0.0.9"));   // one address never locks out another
  EXPECT_TRUE(throttle.Allowed("bob", "10.0.0.9"));
  now += 1.1 * second;
  EXPECT_TRUE(throttle.Allowed("ana", "10.0.0.1"));
  throttle.Failed("OTHER\\ana", "10.0.0.1");
  now += 1.5 * second;
  EXPECT_FALSE(throttle.Allowed("ana", "10.0.0.1"));  // the second wait is two seconds
  now += 1 * second;
  EXPECT_TRUE(throttle.Allowed("ana", "10.0.0.1"));
  for (int i = 0; i < 30; ++i) throttle.Failed("ana", "10.0.0.1");
  EXPECT_TRUE(throttle.Allowed("ana", "10.0.0.3"));
  now += 299 * second;
  EXPECT_FALSE(throttle.Allowed("ana", "10.0.0.1"));
  now += 2 * second;  // never longer than five minutes
  EXPECT_TRUE(throttle.Allowed("ana", "10.0.0.1"));
  throttle.Failed("ana", "10.0.0.1");
  throttle.Succeeded("ana", "10.0.0.1");
  EXPECT_TRUE(throttle.Allowed("ana", "10.0.0.1"));
}

// An IPv4 client is one address whether a road saw it through an IPv6 socket or not, and
// every road of the process counts in one throttle.
TEST(LoginThrottle, AMappedAddressIsTheSameClient) {
  TDateTime now = kToday;
  TLoginThrottle throttle([&] { return now; });
  throttle.Failed("ana", "::ffff:10.0.0.1");
  EXPECT_FALSE(throttle.Allowed("ana", "10.0.0.1"));
  throttle.Failed("bea", "10.0.0.2");
  EXPECT_FALSE(throttle.Allowed("bea", "::ffff:10.0.0.2"));
  EXPECT_TRUE(throttle.Allowed("bea", "::1"));
  EXPECT_EQ(&ProcessLoginThrottle(), &ProcessLoginThrottle());
}

// A guesser who takes a new address and a new domain prefix for every try.
TEST(LoginThrottle, GuessesFromManyAddressesSlowTheUserButNotWhereItLoggedInBefore) {
  TDateTime now = kToday;
  TLoginThrottle throttle([&] { return now; });
  const double second = 1.0 / 86400;
  throttle.Succeeded("admin", "10.9.9.9");  // where the administrator works
  int checked = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "D" + std::to_string(i) + "\\admin";
    const std::string address = "192.0.2." + std::to_string(i);
    now += 0.012 * second;  // 200 tries in 2.4 s
    if (!throttle.Allowed(name, address)) continue;
    ++checked;
    throttle.Failed(name, address);
  }
  EXPECT_LE(checked, 12) << "guesses checked in 2.4 s";
  EXPECT_FALSE(throttle.Allowed("admin", "192.0.2.250"));
  EXPECT_TRUE(throttle.Allowed("admin", "10.9.9.9"));
  EXPECT_TRUE(throttle.Allowed("vendas", "192.0.2.250"));
}

// One local client keeps failing with its user's wrong password (a service with a stale
// password in its settings): the administrator's right password from the same address
// goes through at every try.
TEST(LoginThrottle, OneUsersFailuresNeverLockAnotherUserOutOfTheAddress) {
  TDateTime now = kToday;
  TLoginThrottle throttle([&] { return now; });
  const double second = 1.0 / 86400;
  for (int i = 0; i < 40; ++i) {
    now += 3 * second;
    if (throttle.Allowed("guard", "127.0.0.1")) throttle.Failed("guard", "127.0.0.1");
    EXPECT_TRUE(throttle.Allowed("admin", "127.0.0.1")) << "try " << i;
  }
  EXPECT_FALSE(throttle.Allowed("guard", "127.0.0.1"));
}

// A guesser who tries many names from one address: the address waits for the names it
// guesses and for newcomers, not for a user who logged in from it before.
TEST(LoginThrottle, GuessesOfManyNamesFromOneAddressSlowTheAddress) {
  TDateTime now = kToday;
  TLoginThrottle throttle([&] { return now; });
  const double second = 1.0 / 86400;
  throttle.Succeeded("admin", "10.0.0.7");
  int checked = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "user" + std::to_string(i);
    now += 0.012 * second;  // 200 names in 2.4 s
    if (!throttle.Allowed(name, "10.0.0.7")) continue;
    ++checked;
    throttle.Failed(name, "10.0.0.7");
  }
  EXPECT_LE(checked, 6) << "guesses checked in 2.4 s";
  EXPECT_FALSE(throttle.Allowed("vendas", "10.0.0.7"));
  EXPECT_TRUE(throttle.Allowed("admin", "10.0.0.7"));
  EXPECT_TRUE(throttle.Allowed("vendas", "10.0.0.8"));
  // A failure of the known user from there is its own, not a guess at another name.
  throttle.Failed("admin", "10.0.0.7");
  now += 2 * second;
  EXPECT_TRUE(throttle.Allowed("admin", "10.0.0.7"));
}

TEST_F(UserTest, RecordsWrittenNowAreSaltedAndTheOlderFormStillOpens) {
  struct Case {
    const char* what;
    bool salted;
    uint8_t version;
  };
  const Case cases[] = {{"salted", true, 9}, {"older form", false, 9}, {"older form, version 4", false, 4}};
  for (const Case& c : cases) {
    TUserRecordFields fields;
    fields.version = c.version;
    fields.user = Ana(c.version);
    fields.salted = c.salted;
    const std::string first = WriteUserRecord(fields, test::SigningKey(), {}, "s3cret");
    const std::string second = WriteUserRecord(fields, test::SigningKey(), {}, "s3cret");
    EXPECT_EQ(static_cast<uint8_t>(first[0]), c.salted ? (c.version | 0x80) : c.version) << c.what;
    storage_.items["USER=ana;GROUP=%"] = first;
    TUserList& list = List();
    EXPECT_EQ(LoginError(list, "ana", "s3cret"), "") << c.what;
    EXPECT_EQ(list.User() ? list.User()->group : "", "root\\sales") << c.what;
    EXPECT_EQ(LoginError(List(), "ana", "S3cret"), Ansi("Não é possível autenticar o usuário. Senha inválida."))
        << c.what;
    // The same password under two salts: no two records share a private part.
    if (c.salted) {
      EXPECT_NE(first.substr(1, 40), second.substr(1, 40)) << c.what;
    }
  }
}

TEST_F(UserTest, ARecordAskingForMoreRoundsThanALoginAffordsIsRefused) {
  Store(Ana(), "s3cret");
  std::string& record = storage_.items["USER=ana;GROUP=%"];
  for (size_t i = 1; i <= 4; ++i) record[i] = '\x7f';
  EXPECT_EQ(LoginError(List(), "ana", "s3cret"),
            Ansi("Não é possível acessar o usuário. Checagem de segurança falhou (os dados foram "
                 "violados)"));
}

TEST_F(UserTest, ATrustedKeyRefusesARecordOfAnyOtherKey) {
  const TPublicKey other = GenerateKey(256);
  TUserRecordFields fields;
  fields.user = Ana();
  storage_.items["USER=ana;GROUP=%"] = WriteUserRecord(fields, test::SigningKey(), {}, "s3cret");
  TUser eve = Ana();
  eve.name = "eve";
  eve.group = "";
  fields.user = eve;
  storage_.items["USER=eve;GROUP=%"] = WriteUserRecord(fields, other, {}, "evepass");
  const std::string violated = Ansi(
      "Não é possível acessar o usuário. Checagem de segurança falhou (os dados foram violados)");
  struct Case {
    const char* what;
    std::string name, password, message;
  };
  const Case cases[] = {
      {"the installation's key", "ana", "s3cret", ""},
      {"a key of the record's maker", "eve", "evepass", violated},
  };
  for (const Case& c : cases) {
    TUserList& list = List();
    list.SetTrustedKey(test::CheckOnlyKey());
    EXPECT_EQ(LoginError(list, c.name, c.password), c.message) << c.what;
  }
  // Without a trusted key the record's own key checks it, as before.
  EXPECT_EQ(LoginError(List(), "eve", "evepass"), "");
}

// A burst of tries for one user from one address, all at once: the try being checked holds
// the others, which then meet the wait its failure opened. So one password is checked,
// however many tries arrive while it is (the clock stands still: the wait never ends).
TEST(LoginThrottle, ABurstOfTriesChecksOnePassword) {
  TLoginThrottle throttle([] { return kToday; });
  std::atomic<int> checked{0};
  std::vector<std::thread> tries;
  for (int i = 0; i < 40; ++i)
    tries.emplace_back([&, i] {
      TLoginAttempt attempt(throttle, i % 2 == 0 ? "ana" : "DOM\\ANA", "::ffff:10.0.0.1");
      if (!attempt.Started()) return;
      ++checked;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the password's check
      attempt.Failed();
    });
  for (std::thread& t : tries) t.join();
  EXPECT_EQ(checked.load(), 1);
  EXPECT_FALSE(throttle.Allowed("ana", "10.0.0.1"));
  EXPECT_TRUE(throttle.Allowed("bob", "10.0.0.1"));  // another user's tries are not held
}

// What a try that waited for the one being checked meets, by how that one ended.
TEST(LoginThrottle, ATryWaitsForTheOneBeingCheckedAndMeetsItsEnd) {
  struct Case {
    const char* ending;
    std::function<void(TLoginAttempt&, TLoginThrottle&)> end;
    bool next_starts;
  };
  const Case cases[] = {
      {"failed", [](TLoginAttempt& a, TLoginThrottle&) { a.Failed(); }, false},
      {"succeeded", [](TLoginAttempt& a, TLoginThrottle&) { a.Succeeded(); }, true},
      {"no verdict", [](TLoginAttempt&, TLoginThrottle&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    TLoginThrottle throttle([] { return kToday; });
    std::optional<TLoginAttempt> first;
    first.emplace(throttle, "ana", "10.0.0.1");
    ASSERT_TRUE(first->Started());
    EXPECT_FALSE(throttle.Allowed("ana", "10.0.0.1"));  // while it is being checked
    std::atomic<int> next{-1};
    std::thread waiting([&] {
      TLoginAttempt attempt(throttle, "ana", "10.0.0.1");
      next = attempt.Started() ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(next.load(), -1) << "the second try did not wait";
    c.end(*first, throttle);
    first.reset();  // an attempt left without a verdict is abandoned
    waiting.join();
    EXPECT_EQ(next.load(), c.next_starts ? 1 : 0);
  }
  // A try waits no longer than its patience for a check that does not end.
  TLoginThrottle throttle([] { return kToday; });
  TLoginAttempt stuck(throttle, "ana", "10.0.0.1");
  ASSERT_TRUE(stuck.Started());
  EXPECT_FALSE(throttle.Begin("ana", "10.0.0.1", std::chrono::milliseconds(30)));
  EXPECT_TRUE(throttle.Begin("ana", "10.0.0.2", std::chrono::milliseconds(30)));
}

}  // namespace
}  // namespace qel
