// Users and login. A user is the storage item "USER=" + name + ";GROUP=%": a version byte,
// a private part enciphered under a key made from the user's password (the login name and
// the ElGamal key), a public part enciphered under the key's cipher text (names, group
// path, access hours, password validity...) and a signature over the public part. The
// password opens the private part; its key checks the public part and, for the session,
// the group records. Names holding "@" are decided by the method "qelsystem.users.login".
//
// Hardened beyond the record rules: an "@" login takes its group from the method's answer
// or a configured default, never the administrators' (empty) group; a key-text login only
// confirms the user already bound to the same user list; the password is wiped once
// checked; failed logins are slowed per user and per address (TLoginThrottle). A list
// given the installation's checking key (SetTrustedKey) refuses a record whose key is
// another, so that nobody who can write a record can make a user of his own key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recordset/date_time.h"
#include "security/custom_storage.h"
#include "security/elgamal.h"

namespace qel {

class TUserList;

struct TUser {
  std::string name;
  std::string text2, text3, text4, text5;
  std::string group;  // path of the user's group
  std::string employee_account;
  std::string private_part;  // still enciphered
  uint8_t flag = 0;
  bool loaded = false;
  std::string employee_id;
  std::string text6;
  std::string hour_to, hour_from;
  std::string validity_days;
  std::string password_date;
  std::string max_logins;
  std::string text7;
  bool broker_login = false;
  // Kept in mode 1 only.
  TPublicKey key;
  std::string digest;
  TSignature signature;
};

// What a user record holds, for whoever writes one (setting up a store).
struct TUserRecordFields {
  uint8_t version = 9;
  TUser user;
  // False leaves x out of the private part: the user's password then opens a key that
  // checks records but cannot sign them (what every user but an administrator needs).
  bool signing_part = true;
  // False writes the older private part (the password's key without salt), which only
  // tests of reading such records want.
  bool salted = true;
};

// Writes a user record: private part under the password, public part under the key's
// cipher text, signed with the key (which must hold x).
std::string WriteUserRecord(const TUserRecordFields& fields, const TPublicKey& key,
                            const TPrivateKey& k, const std::string& password);

// The storage hook for names holding "@": calls "qelsystem.users.login" with "username" and
// "password". Returns the first row's fields by upper-case name; raises the call's error.
using TBrokerLoginCall = std::function<std::map<std::string, std::string>(
    const std::string& user_name, const std::string& password)>;

class TUserList {
 public:
  enum Mode : int32_t { kPassword = 0, kUnchecked = 1, kKeepPrevious = 2, kKeyText = 3 };
  using TClock = std::function<TDateTime()>;

  TUserList();
  ~TUserList();
  TUserList(const TUserList&) = delete;
  TUserList& operator=(const TUserList&) = delete;

  void SetStorage(TCustomStorage* storage) { storage_ = storage; }
  void SetClock(TClock clock) { clock_ = std::move(clock); }
  void SetBrokerLogin(TBrokerLoginCall call) { broker_login_ = std::move(call); }
  // The group of "@" logins whose answer names none; empty refuses such logins.
  void SetDefaultBrokerGroup(std::string group) { default_broker_group_ = std::move(group); }
  // The installation's checking key: a record opening any other key is refused.
  void SetTrustedKey(const TPublicKey& key) { trusted_key_ = key; }

  // Logs the user in and returns it; raises with the message of the failure. The password
  // is taken by value and wiped before returning.
  std::shared_ptr<TUser> Authenticate(std::string user_name, std::string password, Mode mode);
  // Reads the user's record checked with the store's key, without a password, for a login
  // that was checked elsewhere: the record's signature, access hours and group still
  // apply. Raises as Authenticate.
  std::shared_ptr<TUser> LoadVouched(const std::string& user_name, const TPublicKey& key);

  const std::shared_ptr<TUser>& User() const { return user_; }
  const TPublicKey& Key() const { return key_; }
  const TPrivateKey& K() const { return k_; }

 private:
  std::shared_ptr<TUser> LoginFromRecord(const std::string& name, std::string& password,
                                         Mode mode);
  std::shared_ptr<TUser> LoginFromBroker(const std::string& name, std::string& password);
  void CheckPassword(TStream& stream, TUser& user, const std::string& name, bool allow_empty,
                     bool skip_expiry, std::string& password, Mode mode);
  void ReadUserRecord(TStream& stream, TUser& user, Mode mode);
  TDateTime Today() const;

  TCustomStorage* storage_ = nullptr;
  TClock clock_;
  TBrokerLoginCall broker_login_;
  std::string default_broker_group_;
  TPublicKey trusted_key_;
  TPrivateKey k_;
  TPublicKey key_;
  std::shared_ptr<TUser> user_;
  bool in_progress_ = false;
};

// Slows failed logins, keeping no thread waiting: a refused attempt is answered at once.
// The user name is taken without its domain prefix ("DOMAIN\\ana" is "ana") and without
// case. Three tables, each delay doubling from 1 s up to 5 min:
// - a user from one address: that address's failures for that user;
// - an address: its failures for any user;
// - a user from everywhere: engaged only once failures for the user came from several
//   addresses, and never for an address the user logged in from before; so one address's
//   failures never lock the user out elsewhere, and a guesser who changes address per try
//   is slowed all the same.
class TLoginThrottle {
 public:
  using TClock = std::function<TDateTime()>;
  explicit TLoginThrottle(TClock clock = {});

  // False while the attempt must wait.
  bool Allowed(const std::string& user_name, const std::string& address);
  void Failed(const std::string& user_name, const std::string& address);
  void Succeeded(const std::string& user_name, const std::string& address);

  // The name the throttle counts: without domain prefix, upper case.
  static std::string ThrottledName(const std::string& user_name);

 private:
  struct TFailures {
    int32_t count = 0;
    TDateTime until = 0;
  };
  struct TUserFailures {
    TFailures failures;
    std::vector<std::string> failing_addresses;  // bounded
    std::vector<std::string> known_addresses;    // where the user logged in; bounded
  };
  void Record(std::map<std::string, TFailures>& table, const std::string& key, TDateTime now);
  TDateTime NowTime() const;

  TClock clock_;
  std::mutex lock_;
  std::map<std::string, TFailures> by_pair_;
  std::map<std::string, TFailures> by_address_;
  std::map<std::string, TUserFailures> by_user_;
};

// Wipes a secret text's bytes, then empties it.
void WipeText(std::string& text);

}  // namespace qel
