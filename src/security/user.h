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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "recordset/date_time.h"
#include "security/custom_storage.h"
#include "security/elgamal.h"

namespace qel {

class TqelRecordset;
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

class TUserList {
 public:
  enum Mode : int32_t { kPassword = 0, kUnchecked = 1, kKeepPrevious = 2, kKeyText = 3 };
  using TClock = std::function<TDateTime()>;
  // Called once a login ends: the user, or null and the failure's message.
  using TLoginDone = std::function<void(TUserList& list, const std::shared_ptr<TUser>& user,
                                        const std::string& error)>;
  static constexpr char kBrokerLoginMethod[] = "qelsystem.users.login";

  TUserList();
  ~TUserList();
  TUserList(const TUserList&) = delete;
  TUserList& operator=(const TUserList&) = delete;

  void SetStorage(TCustomStorage* storage) { storage_ = storage; }
  void SetClock(TClock clock) { clock_ = std::move(clock); }
  // The list of the broker that answers "qelsystem.users.login" itself: names holding "@"
  // are read from their records like any other, never sent back to the broker.
  void SetDecidesBrokerLogins(bool decides) { decides_broker_logins_ = decides; }
  // The group of "@" logins whose answer names none; empty refuses such logins.
  void SetDefaultBrokerGroup(std::string group) { default_broker_group_ = std::move(group); }
  // The installation's checking key: a record opening any other key is refused.
  void SetTrustedKey(const TPublicKey& key) { trusted_key_ = key; }

  // Logs the user in and returns it; raises with the message of the failure. The password
  // is taken by value and wiped before returning.
  std::shared_ptr<TUser> Authenticate(std::string user_name, std::string password, Mode mode);
  // Starts a login through the storage: the user's record is read with OpenStream, a name
  // holding "@" is decided by the storage's Call of "qelsystem.users.login". The handler
  // runs when the storage answers (at once for a storage that answers on the calling
  // thread). Raises "Login em andamento" while a login of this list is under way; a
  // failure to start is raised, every later one reaches the handler.
  void Login(const std::string& user_name, std::string password, int32_t flags, TLoginDone done,
             Mode mode);
  bool LoginInProgress() const { return in_progress_; }
  // Reads the user's record checked with the store's key, without a password, for a login
  // that was checked elsewhere: the record's signature, access hours and group still
  // apply. Raises as Authenticate.
  std::shared_ptr<TUser> LoadVouched(const std::string& user_name, const TPublicKey& key);

  const std::shared_ptr<TUser>& User() const { return user_; }
  const TPublicKey& Key() const { return key_; }
  const TPrivateKey& K() const { return k_; }

 private:
  void OnUserStream(const std::string& error, TCustomStorageStream* stream);
  void OnBrokerLogin(TqelRecordset& result);
  std::shared_ptr<TUser> UserFromRecord(TCustomStorageStream& stream);
  std::shared_ptr<TUser> UserFromBroker(TqelRecordset& result);
  void Finish(const std::shared_ptr<TUser>& user, const std::string& error);
  void CheckPassword(TStream& stream, TUser& user, const std::string& name, bool allow_empty,
                     bool skip_expiry, std::string& password, Mode mode);
  void ReadUserRecord(TStream& stream, TUser& user, Mode mode);
  TDateTime Today() const;

  TCustomStorage* storage_ = nullptr;
  TClock clock_;
  bool decides_broker_logins_ = false;
  std::string default_broker_group_;
  TPublicKey trusted_key_;
  TPrivateKey k_;
  TPublicKey key_;
  std::shared_ptr<TUser> user_;
  bool in_progress_ = false;
  // The login under way.
  std::string name_;
  std::string password_;
  Mode mode_ = kPassword;
  TLoginDone done_;
  std::shared_ptr<IAsyncToken> token_;
};

// Slows failed logins, keeping no thread waiting: a refused attempt is answered at once.
// The user name is taken without its domain prefix ("DOMAIN\\ana" is "ana") and without
// case. Three tables, each delay doubling from 1 s up to 5 min:
// - a user from one address: that address's failures for that user;
// - an address: engaged only once failures from it came for several users, and never
//   for a user who logged in from it before; so one client's failures never lock another
//   user out of a shared address (loopback is every local client's), and a guesser who
//   tries many names from one address is slowed all the same;
// - a user from everywhere: engaged only once failures for the user came from several
//   addresses, and never for an address the user logged in from before; so one address's
//   failures never lock the user out elsewhere, and a guesser who changes address per try
//   is slowed all the same.
class TLoginThrottle {
 public:
  using TClock = std::function<TDateTime()>;
  explicit TLoginThrottle(TClock clock = {});

  // False while the attempt must wait, or while another attempt of the user from the
  // address is being checked.
  bool Allowed(const std::string& user_name, const std::string& address);
  // Starts an attempt, so that it counts from its start: while one attempt of a user from
  // an address is being checked, the next waits for its end (at most `patience`) and is
  // then refused when its failure opened a wait. False when the attempt must wait. A
  // started attempt ends with Failed, Succeeded or Abandoned (TLoginAttempt does that).
  bool Begin(const std::string& user_name, const std::string& address,
             std::chrono::milliseconds patience = kPatience);
  void Failed(const std::string& user_name, const std::string& address);
  void Succeeded(const std::string& user_name, const std::string& address);
  // An attempt that reached no verdict on the password (the check could not be made).
  void Abandoned(const std::string& user_name, const std::string& address);

  static constexpr std::chrono::milliseconds kPatience{20000};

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
  struct TAddressFailures {
    TFailures failures;
    std::vector<std::string> failing_users;  // bounded
    std::vector<std::string> known_users;    // who logged in from the address; bounded
  };
  void Record(std::map<std::string, TFailures>& table, const std::string& key, TDateTime now);
  bool Waits(const std::string& name, const std::string& address) const;
  void Ended(const std::string& name, const std::string& address);
  TDateTime NowTime() const;

  TClock clock_;
  std::mutex lock_;
  std::condition_variable ended_;
  std::set<std::string> checking_;  // pairs of user and address whose attempt is under way
  std::map<std::string, TFailures> by_pair_;
  std::map<std::string, TAddressFailures> by_address_;
  std::map<std::string, TUserFailures> by_user_;
};

// One login attempt in a throttle: started at once (Started() says whether it may go on),
// abandoned without a verdict unless it ends as failed or succeeded.
class TLoginAttempt {
 public:
  TLoginAttempt(TLoginThrottle& throttle, std::string user_name, std::string address);
  ~TLoginAttempt();
  TLoginAttempt(const TLoginAttempt&) = delete;
  TLoginAttempt& operator=(const TLoginAttempt&) = delete;

  bool Started() const { return open_; }
  void Failed();
  void Succeeded();

 private:
  TLoginThrottle& throttle_;
  std::string user_name_;
  std::string address_;
  bool open_ = false;
};

// The process's one throttle of logins by user name: every road a user logs in by (the
// binary port, HTTP Basic, the gateway's login) counts against it, so no road gives a
// guesser tries of its own.
TLoginThrottle& ProcessLoginThrottle();

// Wipes a secret text's bytes, then empties it.
void WipeText(std::string& text);

}  // namespace qel
