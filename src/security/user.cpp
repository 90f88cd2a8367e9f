/*
 * Builds and opens user records, logs users in, and slows down repeated failed logins. A record
 * has a private part enciphered under the password, a public part enciphered under the user's key,
 * and a signature over the public part. TUserList holds one login's state in its members while the
 * storage or the broker answers; both answers end in Finish, which calls the caller back. The
 * login throttle stands apart from the list: an attempt is reserved with Begin and closed as
 * failed, succeeded or abandoned, under one lock.
 */
#include "security/user.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/trimmed.h"
#include "platform/ini_file.h"
#include "security/digest.h"
#include "security/password_key.h"
#include "security/record_cipher.h"
#include "security/record_primitives.h"
#include "recordset/recordset.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// Limits the name read from the private part, where a wrong password leaves noise instead of a
// real length.
constexpr size_t kMaxLoginName = 50;

// The token of a login decided by the broker: the number of its call.
class TCallToken : public IAsyncToken {
 public:
  void SetCallNumber(int32_t number) { number_ = number; }

 private:
  int32_t number_ = 0;
};

const std::string& InvalidPassword() {
  static const std::string& text =
      LastingAnsi("Não é possível autenticar o usuário. Senha inválida.");
  return text;
}
const std::string& BlankNameOrPassword() {
  static const std::string& text = LastingAnsi("Usuário ou senha em branco.");
  return text;
}
// CheckPassword tells this failure from a wrong password by comparing the message, so the text
// must stay different from InvalidPassword's.
const std::string& RecordViolated() {
  static const std::string& text = LastingAnsi(
      "Não é possível acessar o usuário. Checagem de segurança falhou (os dados foram violados)");
  return text;
}
const std::string& OutsideHours() {
  static const std::string& text =
      LastingAnsi("Não é possivel autenticar o usuário. Periodo de Acesso não permitido");
  return text;
}
const std::string& PasswordExpired() {
  static const std::string& text =
      LastingAnsi("Não é possível autenticar o usuário. Senha Expirada");
  return text;
}
std::string NotFound(const std::string& name) {
  return Ansi("Usuário") + " \"" + name + "\" " + Ansi("não encontrado.");
}

// Writing leaves the position at the end, so it is set back for the reader.
TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  return stream;
}

// Accepts only a whole decimal number within 32 bits: " 08 " gives 8, while "8h" and blank text
// fail and leave value as it was.
bool ParseInteger(const std::string& text, int32_t& value) {
  const std::string trimmed = Trimmed(text);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  const long parsed = std::strtol(trimmed.c_str(), &end, 10);
  if (*end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

// Takes a comma or a point as the decimal mark, so "45000,5" gives 45000.5. The finite check
// refuses "inf" and "nan", which strtod accepts.
bool ParseDayCount(const std::string& text, double& value) {
  std::string trimmed = Trimmed(text);
  std::replace(trimmed.begin(), trimmed.end(), ',', '.');
  if (trimmed.empty()) return false;
  char* end = nullptr;
  value = std::strtod(trimmed.c_str(), &end);
  return *end == '\0' && std::isfinite(value);
}

// Leaves x out, since a key that only checks signatures has none.
bool SameKey(const TPublicKey& a, const TPublicKey& b) {
  return a.p == b.p && a.g == b.g && a.y == b.y;
}

void CheckedShortString(TStream& stream, const std::string& value) {
  if (value.size() > 0xFFFF) throw Exception("User record part too long");
  WriteShortString(stream, value);
}

}  // namespace

// The writes go through a volatile pointer so that the compiler keeps them, though the text is not
// read again before it is cleared.
void WipeText(std::string& text) {
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

// --- Writing ---------------------------------------------------------------------------

std::string WriteUserRecord(const TUserRecordFields& fields, const TPublicKey& key,
                            const TPrivateKey& k, const std::string& password) {
  // The order and the version limits of the fields written here must match CheckPassword for the
  // private part and ReadUserRecord for the public part; the parts carry no field names.
  const uint8_t v = fields.version;
  const TUser& u = fields.user;

  TMemoryStream private_plain;
  CheckedShortString(private_plain, u.name);
  WriteBigInt(private_plain, key.p);
  WriteBigInt(private_plain, key.g);
  WriteBigInt(private_plain, key.y);
  // Without the signing part an empty number still takes x's place, so the fields after it are
  // read from the right position.
  WriteBigInt(private_plain, fields.signing_part ? key.x : BigInt());
  if (v >= 7) WriteBigInt(private_plain, k.k);
  WriteSignature(private_plain, TSignature{});  // read and not used
  // An unsalted record uses default parameters, and CheckPassword falls back to the same defaults
  // when the flag is clear.
  const TPasswordKeyParams params = fields.salted ? NewPasswordKeyParams() : TPasswordKeyParams{};
  std::string private_key = PasswordKeyText(password, params);
  std::string private_bytes = private_plain.ToString();
  const std::string private_part = RecordEncipher(private_key, private_bytes);
  WipeText(private_key);
  WipeText(private_bytes);

  TMemoryStream public_plain;
  for (const std::string* text : {&u.name, &u.text2, &u.text3, &u.text4, &u.text5, &u.group}) {
    CheckedShortString(public_plain, *text);
  }
  // Each limit adds fields to those of older versions: version 6 ends with max_logins, version 7
  // adds password_date, and version 8 has the same public fields as 7.
  if (v >= 2) CheckedShortString(public_plain, u.employee_account);
  if (v >= 3) CheckedShortString(public_plain, u.employee_id);
  if (v >= 4) CheckedShortString(public_plain, u.text6);
  WriteByte(public_plain, u.flag);
  if (v >= 5) {
    CheckedShortString(public_plain, u.validity_days);
    CheckedShortString(public_plain, u.hour_from);
    CheckedShortString(public_plain, u.hour_to);
  }
  if (v >= 6) CheckedShortString(public_plain, u.max_logins);
  if (v >= 7) CheckedShortString(public_plain, u.password_date);
  if (v >= 9) CheckedShortString(public_plain, u.text7);
  // This part depends on the key and not on the password, which lets LoadVouched open it with no
  // password at all.
  const std::string public_part = RecordEncipher(KeyToCipherText(key), public_plain.ToString());

  // The signature covers the enciphered bytes, so a reader can verify them before deciphering
  // anything.
  TSignature signature;
  SignUntilValid(key, DigestText(public_part), signature);
  TMemoryStream record;
  // The salt flag shares the byte with the version, so version numbers must not use that bit. The
  // parameters follow only when the flag is set.
  WriteByte(record, fields.salted ? static_cast<uint8_t>(v | kSaltedRecordFlag) : v);
  if (fields.salted) WritePasswordKeyParams(record, params);
  CheckedShortString(record, private_part);
  CheckedShortString(record, public_part);
  WriteSignature(record, signature);
  return record.ToString();
}

// --- TUserList -------------------------------------------------------------------------

TUserList::TUserList() : clock_([] { return Now(); }) {}

TUserList::~TUserList() = default;

TDateTime TUserList::Today() const { return clock_ ? clock_() : Now(); }

// Runs Login with a callback that stores the outcome in locals, then returns the user or throws
// the message. It needs a storage that answers before Login returns.
std::shared_ptr<TUser> TUserList::Authenticate(std::string user_name, std::string password,
                                               Mode mode) {
  struct Wipe {
    std::string& text;
    ~Wipe() { WipeText(text); }
  } wipe{password};
  // A zero byte ends no credential early: a name or password holding one is no user's.
  if (password.empty() || password.find('\0') != std::string::npos ||
      user_name.find('\0') != std::string::npos)
    throw Exception(InvalidPassword());
  // Drops a domain prefix: "DOM\ana" becomes "ana". A name ending in the backslash becomes empty,
  // and Login refuses it as blank.
  const size_t slash = user_name.find_last_of('\\');
  if (slash != std::string::npos) user_name = user_name.substr(slash + 1);
  bool finished = false;
  std::shared_ptr<TUser> result;
  std::string error;
  Login(user_name, std::move(password), 1,
        [&](TUserList&, const std::shared_ptr<TUser>& user, const std::string& message) {
          finished = true;
          result = user;
          error = message;
        },
        mode);
  // A storage that answers later leaves the login under way.
  if (!finished) throw Exception("Login em andamento");
  if (!result) throw Exception(error);
  return result;
}

// Starts a login whose outcome reaches done through Finish. A busy list, a blank name or an absent
// storage throws before any member changes, so a login under way is not disturbed.
void TUserList::Login(const std::string& user_name, std::string password, int32_t flags,
                      TLoginDone done, Mode mode) {
  // Wipes the parameter on every way out, including the throws below.
  struct Wipe {
    std::string& text;
    ~Wipe() { WipeText(text); }
  } wipe{password};
  if (in_progress_) throw Exception("Login em andamento");
  if (user_name.empty()) throw Exception(BlankNameOrPassword());
  if (!storage_) throw Exception(NotFound(user_name));
  // Set before the storage is called, because the answer may arrive inside that call and Finish
  // then clears it.
  in_progress_ = true;
  name_ = user_name;
  password_ = std::move(password);
  mode_ = mode;
  done_ = std::move(done);
  try {
    // A name with "@" goes to the broker, unless this list decides such logins itself and looks
    // the name up as a stored record.
    if (user_name.find('@') == std::string::npos || decides_broker_logins_) {
      storage_->OpenStream(
          "USER=" + user_name + ";GROUP=%", false, token_, flags,
          [this](TCustomStorage&, const std::string&, const std::string& error,
                 std::unique_ptr<TCustomStorageStream>& stream) { OnUserStream(error, stream.get()); });
    } else {
      auto call = std::make_shared<TCallToken>();
      token_ = call;
      std::vector<Variant> values{Variant(user_name), Variant(password_)};
      // The broker's values now carry the password, so the member's copy is not kept while
      // waiting.
      WipeText(password_);
      // The number is known only after Call returns. Finish may have reset token_ by then, but the
      // local pointer still holds the token.
      call->SetCallNumber(storage_->Call(
          kBrokerLoginMethod, {"username", "password"}, flags,
          [this](TqelRecordset&, TqelRecordset& result, std::shared_ptr<IAsyncToken>&) {
            OnBrokerLogin(result);
          },
          call, values));
    }
  } catch (...) {
    // A login that could not start is undone so that the next one can begin; the caller gets the
    // exception here.
    WipeText(password_);
    in_progress_ = false;
    done_ = nullptr;
    token_.reset();
    throw;
  }
}

// Failures while reading the record become a message for Finish instead of leaving through the
// storage's callback.
void TUserList::OnUserStream(const std::string& error, TCustomStorageStream* stream) {
  std::shared_ptr<TUser> user;
  std::string failure;
  try {
    if (!error.empty()) throw Exception(error);
    if (!stream || stream->Size() == 0) throw Exception(NotFound(name_));
    stream->SetPosition(0);
    user = UserFromRecord(*stream);
  } catch (const std::exception& e) {
    user.reset();
    failure = e.what();
  }
  // Wiped before Finish, because the callback may start another login, whose password would
  // otherwise be erased.
  WipeText(password_);
  Finish(user, failure);
}

std::shared_ptr<TUser> TUserList::UserFromRecord(TCustomStorageStream& stream) {
  auto user = std::make_shared<TUser>();
  if (mode_ == kKeyText) {
    // A key text only confirms the user this list already logged in with a password.
    TPublicKey key;
    // In this mode password_ holds the text of a key. It is wiped after parsing, so CheckPassword
    // gets an empty password and verifies the record with the key_ already held.
    KeyFromText(password_, key);
    WipeText(password_);
    // A broker user has no key to compare, so a key text cannot confirm one.
    if (!user_ || user_->broker_login || user_->name != name_ || !SameKey(key, key_)) {
      throw Exception(InvalidPassword());
    }
    CheckPassword(stream, *user, name_, true, false, password_, mode_);
    return user;
  }
  CheckPassword(stream, *user, name_, false, false, password_, mode_);
  return user;
}

void TUserList::OnBrokerLogin(TqelRecordset& result) {
  std::shared_ptr<TUser> user;
  std::string failure;
  try {
    if (result.GetError()) throw Exception(result.GetErrorMessage());
    user = UserFromBroker(result);
  } catch (const std::exception& e) {
    user.reset();
    failure = e.what();
  }
  Finish(user, failure);
}

// Builds the user from the broker's answer alone: no record is opened and no key is set, and the
// name is the one asked for.
std::shared_ptr<TUser> TUserList::UserFromBroker(TqelRecordset& result) {
  auto user = std::make_shared<TUser>();
  user->name = name_;
  user->broker_login = true;
  // The group the broker answered ("GROUPNAME", or "GROUP") or the configured default.
  std::string group;
  if (result.GetFieldDefs() != nullptr && result.GetRecordCount() > 0) {
    result.First();
    // GROUP is consulted only when GROUPNAME is absent, null or empty; with both filled, GROUPNAME
    // wins.
    for (const char* name : {"GROUPNAME", "GROUP"}) {
      const int32_t index = result.GetFieldIndex(name);
      if (index >= 0 && !result.IsFieldNull(index)) group = VarToText(result.GetFieldValue(index));
      if (!group.empty()) break;
    }
  }
  user->group = group.empty() ? default_broker_group_ : group;
  // The empty path is the administrators' group: never reached by default.
  if (user->group.empty()) throw Exception("No group for user " + name_);
  user->loaded = true;
  return user;
}

void TUserList::Finish(const std::shared_ptr<TUser>& user, const std::string& error) {
  // A failed login leaves the list's user as it was (a key-text login confirms it).
  if (user) user_ = user;
  // The login's state is released before the callback, so the callback may call Login again on
  // this list.
  in_progress_ = false;
  token_.reset();
  // Moved to a local first, since a new login started by the callback assigns done_.
  TLoginDone done = std::move(done_);
  done_ = nullptr;
  if (!done) return;
  try {
    done(*this, user, error);
  } catch (const std::exception& e) {
    // A callback that throws is called a second time, with no user and its own message, so it must
    // cope with two calls. A second throw goes to the caller.
    done(*this, nullptr, e.what());
  }
}

// Loads a user with no password, trusting the key passed in to verify the record. Expiry is
// skipped, but the permitted hours still apply.
std::shared_ptr<TUser> TUserList::LoadVouched(const std::string& user_name,
                                               const TPublicKey& key) {
  // Names with "@" belong to broker logins, which this lookup does not serve.
  if (user_name.empty() || user_name.find('@') != std::string::npos)
    throw Exception(NotFound(user_name));
  if (!storage_) throw Exception(NotFound(user_name));
  std::unique_ptr<TCustomStorageStream> item =
      storage_->ReadItem("USER=" + user_name + ";GROUP=%", false, nullptr);
  if (!item || item->Size() == 0) throw Exception(NotFound(user_name));
  item->SetPosition(0);
  // ReadUserRecord verifies and deciphers with key_, so it must be set before the check. k_ is
  // emptied because the private part, its source, stays closed.
  key_ = key;
  k_ = TPrivateKey{};
  auto user = std::make_shared<TUser>();
  std::string no_password;
  CheckPassword(*item, *user, user_name, true, true, no_password, kPassword);
  // The name inside the signed part must be the one asked for, apart from case; otherwise one
  // user's record stored under another's name would load as that other user.
  if (!AnsiSameText(user->name, user_name)) throw Exception(NotFound(user_name));
  user_ = user;
  return user;
}

// Reads the stream twice: first the private part, to prove the password and obtain the key, then
// the whole record through ReadUserRecord. With an empty password the first pass is skipped and
// key_ must already be set.
void TUserList::CheckPassword(TStream& stream, TUser& user, const std::string& name,
                              bool allow_empty, bool skip_expiry, std::string& password,
                              Mode mode) {
  if (name.empty() || (password.empty() && !allow_empty)) throw Exception(BlankNameOrPassword());
  std::string private_part;
  uint8_t version = 0;
  TPasswordKeyParams params;
  try {
    version = ReadByte(stream);
    if (version & kSaltedRecordFlag) params = ReadPasswordKeyParams(stream);
    // The flag is removed so that the version comparisons below see the plain number.
    version &= static_cast<uint8_t>(~kSaltedRecordFlag);
    ReadShortString(stream, private_part);
  } catch (const EReadError&) {
    throw Exception(RecordViolated());
  }
  if (!password.empty()) {
    std::string private_key = PasswordKeyText(password, params);
    WipeText(password);
    std::string plain = RecordDecipher(private_key, private_part);
    WipeText(private_key);
    TMemoryStream part = StreamOf(plain);
    WipeText(plain);
    std::string login_name;
    // A wrong password deciphers to noise: whatever fails to read is a wrong password.
    try {
      if (!ReadShortString(part, login_name, kMaxLoginName)) login_name.clear();
      // The name stored under the password is the proof: it reads back equal, case included, only
      // if the password deciphered the part.
      if (login_name != name) throw Exception(InvalidPassword());
      // Read into locals, so that key_ and k_ change only after every field was read and the key
      // was accepted.
      TPublicKey key;
      TPrivateKey k;
      ReadBigInt(part, key.p);
      ReadBigInt(part, key.g);
      ReadBigInt(part, key.y);
      ReadBigInt(part, key.x);
      if (version >= 7) ReadBigInt(part, k.k);
      TSignature unused;
      ReadSignature(part, unused);
      // A key other than the installation's makes a record anyone could have written.
      if (!trusted_key_.p.IsEmpty() && !SameKey(key, trusted_key_)) {
        std::memset(part.Memory(), 0, static_cast<size_t>(part.Size()));
        throw Exception(RecordViolated());
      }
      key_ = std::move(key);
      k_ = std::move(k);
    } catch (const Exception& e) {
      // The buffer holds the deciphered private key, so it is zeroed on the failing paths as well
      // as after success.
      std::memset(part.Memory(), 0, static_cast<size_t>(part.Size()));
      // A record under a foreign key keeps its own message; other failures here are reported as a
      // wrong password.
      if (e.Message() == RecordViolated()) throw;
      throw Exception(InvalidPassword());
    }
    std::memset(part.Memory(), 0, static_cast<size_t>(part.Size()));
  }
  // ReadUserRecord starts again from the version byte.
  stream.SetPosition(0);
  ReadUserRecord(stream, user, mode);

  const TDateParts now = DecodeDateTime(Today());
  // Blank bounds leave the whole day open. Both hours are inclusive: "8" to "17" admits from 8:00
  // until 17:59. Text that is not a number refuses the login.
  int32_t from = 0;
  int32_t to = 23;
  const bool from_ok = Trimmed(user.hour_from).empty() || ParseInteger(user.hour_from, from);
  const bool to_ok = Trimmed(user.hour_to).empty() || ParseInteger(user.hour_to, to);
  if (!from_ok || !to_ok || now.hour < from || now.hour > to) throw Exception(OutsideHours());

  // A password expires only if both the day count and the date of change are filled in.
  if (!skip_expiry && !Trimmed(user.validity_days).empty() &&
      !Trimmed(user.password_date).empty()) {
    int32_t days = 0;
    double changed = 0;
    if (!ParseInteger(user.validity_days, days) || !ParseDayCount(user.password_date, changed)) {
      throw Exception(PasswordExpired());
    }
    // Whole days are compared, and the last day still counts: changed at 45000.75 with 30 days,
    // the password works through day 45030 and is refused from 45031.
    if (std::trunc(changed) + days < std::trunc(Today())) throw Exception(PasswordExpired());
  }
}

// Verifies the signature with key_ before deciphering, so unverified fields are not parsed unless
// the mode is kUnchecked.
void TUserList::ReadUserRecord(TStream& stream, TUser& user, Mode mode) {
  std::string public_part;
  TSignature signature;
  uint8_t version = 0;
  try {
    version = ReadByte(stream);
    // The parameters are read only to move past them; the private part is kept enciphered.
    if (version & kSaltedRecordFlag) ReadPasswordKeyParams(stream);
    version &= static_cast<uint8_t>(~kSaltedRecordFlag);
    ReadShortString(stream, user.private_part);
    ReadShortString(stream, public_part);
    ReadSignature(stream, signature);
  } catch (const EReadError&) {
    throw Exception(RecordViolated());
  }
  const std::string digest = DigestText(public_part);
  if (mode != kUnchecked && !VerifySignature(key_, digest, signature)) {
    throw Exception(RecordViolated());
  }
  TMemoryStream plain = StreamOf(RecordDecipher(KeyToCipherText(key_), public_part));
  try {
    for (std::string* text :
         {&user.name, &user.text2, &user.text3, &user.text4, &user.text5, &user.group}) {
      ReadShortString(plain, *text);
    }
    // Fields newer than the record's version are not in the stream and keep the values the user
    // object had.
    if (version >= 2) ReadShortString(plain, user.employee_account);
    if (version >= 3) ReadShortString(plain, user.employee_id);
    if (version >= 4) ReadShortString(plain, user.text6);
    user.flag = ReadByte(plain);
    if (version >= 5) {
      ReadShortString(plain, user.validity_days);
      ReadShortString(plain, user.hour_from);
      ReadShortString(plain, user.hour_to);
    }
    if (version >= 6) ReadShortString(plain, user.max_logins);
    if (version >= 7) ReadShortString(plain, user.password_date);
    if (version >= 9) ReadShortString(plain, user.text7);
  } catch (const EReadError&) {
    throw Exception(RecordViolated());
  }
  // The signature was not verified in this mode, so what a later check needs is handed over with
  // the user.
  if (mode == kUnchecked) {
    user.key = key_;
    user.digest = digest;
    user.signature = signature;
  }
  // Set last: a user whose record failed partway is not marked as loaded.
  user.loaded = true;
}

// --- TLoginThrottle --------------------------------------------------------------------

namespace {
// Times are counted in days, so a second is 1/86400.
constexpr double kSecond = 1.0 / 86400.0;
constexpr double kFirstDelay = 1 * kSecond;
constexpr double kLongestDelay = 300 * kSecond;
constexpr size_t kMaxTracked = 100000;  // a flood of names cannot grow the tables forever
constexpr size_t kSpreadAddresses = 3;  // failing addresses that engage a user's own delay
constexpr size_t kSpreadUsers = 3;      // failing users that engage an address's own delay
constexpr size_t kAddressesKept = 16;   // also the users kept per address

// Doubles with each failure: counts 1, 2, 3 and 9 give 1, 2, 4 and 256 seconds, and from 10 on the
// limit of 300 holds. Capping the exponent keeps the power small for huge counts.
TDateTime Delay(int32_t count) {
  return std::min(kLongestDelay, kFirstDelay * std::pow(2.0, std::min(count - 1, 20)));
}

bool Holds(const std::vector<std::string>& addresses, const std::string& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// Keeps at most kAddressesKept entries, dropping the one added first. Seeing an entry again does
// not renew its place.
void Remember(std::vector<std::string>& addresses, const std::string& address) {
  if (Holds(addresses, address)) return;
  if (addresses.size() >= kAddressesKept) addresses.erase(addresses.begin());
  addresses.push_back(address);
}

// Makes room only for a new key in a full table: entries the predicate calls expired go first, and
// if none do, the table's first entry is given up. The insertion that follows thus stays within
// kMaxTracked.
template <typename Table, typename Expired>
void MakeRoom(Table& table, const std::string& key, Expired expired) {
  if (table.size() < kMaxTracked || table.count(key)) return;
  std::erase_if(table, expired);
  if (table.size() >= kMaxTracked) table.erase(table.begin());
}

// An IPv4 client reached through an IPv6 socket ("::ffff:127.0.0.1") is the same client
// as over IPv4, whichever road it came by.
std::string SameAddress(const std::string& address) {
  constexpr std::string_view kMapped = "::ffff:";
  // Only the dotted form is shortened; "::ffff:7f00:1" has no point and stays as given.
  if (address.size() > kMapped.size() && address.compare(0, kMapped.size(), kMapped) == 0 &&
      address.find('.') != std::string::npos)
    return address.substr(kMapped.size());
  return address;
}

// The separator keeps "ab" with "c" apart from "a" with "bc".
std::string PairKey(const std::string& user, const std::string& address) {
  return user + '\n' + address;
}

}  // namespace

TLoginThrottle::TLoginThrottle(TClock clock) : clock_(std::move(clock)) {}

TLoginThrottle& ProcessLoginThrottle() {
  static TLoginThrottle throttle;
  return throttle;
}

TDateTime TLoginThrottle::NowTime() const { return clock_ ? clock_() : Now(); }

// "DOM\ana", "Ana" and "ANA" share one name here, so their failures add up in the same entries.
std::string TLoginThrottle::ThrottledName(const std::string& user_name) {
  const size_t slash = user_name.find_last_of('\\');
  return AnsiUpperCase(slash == std::string::npos ? user_name : user_name.substr(slash + 1));
}

// Only looks and reserves nothing, so the answer may be out of date at once; Begin decides and
// reserves in one step.
bool TLoginThrottle::Allowed(const std::string& user_name, const std::string& given_address) {
  const std::string address = SameAddress(given_address);
  const std::string name = ThrottledName(user_name);
  const std::lock_guard lock(lock_);
  return checking_.count(PairKey(name, address)) == 0 && !Waits(name, address);
}

// Reserves the pair of user and address, so that one password check runs at a time for it. After
// true, the caller must end with Failed, Succeeded or Abandoned, or later attempts for the pair
// stay blocked.
bool TLoginThrottle::Begin(const std::string& user_name, const std::string& given_address,
                           std::chrono::milliseconds patience) {
  const std::string address = SameAddress(given_address);
  const std::string name = ThrottledName(user_name);
  const std::string key = PairKey(name, address);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(lock_);
  // Checked again after every wake-up, because the attempt just ended may have failed and started
  // a delay.
  while (!Waits(name, address)) {
    if (checking_.insert(key).second) return true;
    // The deadline is fixed before the loop, so wake-ups for other pairs do not extend it. If the
    // pair became free just at the timeout, the loop tries once more.
    if (ended_.wait_until(lock, deadline) == std::cv_status::timeout && checking_.count(key) != 0)
      return false;
  }
  return false;
}

// Expects the lock held and both names already normalised. All waiters are woken because the pairs
// share one condition variable.
void TLoginThrottle::Ended(const std::string& name, const std::string& address) {
  checking_.erase(PairKey(name, address));
  ended_.notify_all();
}

// Frees the pair without counting a failure or a success.
void TLoginThrottle::Abandoned(const std::string& user_name, const std::string& given_address) {
  const std::lock_guard lock(lock_);
  Ended(ThrottledName(user_name), SameAddress(given_address));
}

// Whether a wait holds for the user from the address (the lock held).
bool TLoginThrottle::Waits(const std::string& name, const std::string& address) const {
  const TDateTime now = NowTime();
  const auto pair = by_pair_.find(PairKey(name, address));
  // The pair's own delay comes first and spares nobody. The address's delay passes over users
  // known to have succeeded there, and the user's delay passes over addresses known for that user.
  if (pair != by_pair_.end() && now < pair->second.until) return true;
  const auto from = by_address_.find(address);
  if (from != by_address_.end() && now < from->second.failures.until &&
      !Holds(from->second.known_users, name))
    return true;
  const auto user = by_user_.find(name);
  return user != by_user_.end() && now < user->second.failures.until &&
         !Holds(user->second.known_addresses, address);
}

void TLoginThrottle::Record(std::map<std::string, TFailures>& table, const std::string& key,
                            TDateTime now) {
  MakeRoom(table, key, [now](const auto& entry) { return entry.second.until <= now; });
  // A new key starts from a count of zero. The count outlives its delay, so a failure after the
  // wait still doubles the next one.
  TFailures& failures = table[key];
  ++failures.count;
  failures.until = now + Delay(failures.count);
}

void TLoginThrottle::Failed(const std::string& user_name, const std::string& given_address) {
  const std::string address = SameAddress(given_address);
  const std::string name = ThrottledName(user_name);
  const std::lock_guard lock(lock_);
  const TDateTime now = NowTime();
  // Waiters are notified here but cannot go on until the lock is released, when the new delay is
  // already recorded.
  Ended(name, address);
  Record(by_pair_, PairKey(name, address), now);
  MakeRoom(by_address_, address, [now](const auto& entry) {
    return entry.second.failures.until <= now && entry.second.known_users.empty();
  });
  TAddressFailures& from = by_address_[address];
  // A user who once succeeded from this address does not count against it.
  if (!Holds(from.known_users, name)) {
    Remember(from.failing_users, name);
    // Two different failing users cause no delay; the third starts it at 1 second, and further
    // failures by users not known there lengthen it.
    if (from.failing_users.size() >= kSpreadUsers) {
      ++from.failures.count;
      from.failures.until = now + Delay(from.failures.count);
    }
  }
  MakeRoom(by_user_, name, [now](const auto& entry) {
    return entry.second.failures.until <= now && entry.second.known_addresses.empty();
  });
  TUserFailures& user = by_user_[name];
  // A known address affects only the pair's delay, so the user's own delay grows from unfamiliar
  // addresses alone.
  if (Holds(user.known_addresses, address)) return;
  Remember(user.failing_addresses, address);
  if (user.failing_addresses.size() < kSpreadAddresses) return;
  ++user.failures.count;
  user.failures.until = now + Delay(user.failures.count);
}

void TLoginThrottle::Succeeded(const std::string& user_name, const std::string& given_address) {
  const std::string address = SameAddress(given_address);
  const std::string name = ThrottledName(user_name);
  const std::lock_guard lock(lock_);
  // Ends the wait of the user from this address; the counts of the address (others may
  // still guess from it) and of the user from elsewhere stay. The user may come back to
  // the address, and the address is one the user may come back from, during a spread
  // attack.
  by_pair_.erase(PairKey(name, address));
  Ended(name, address);
  const TDateTime now = NowTime();
  MakeRoom(by_address_, address, [now](const auto& entry) {
    return entry.second.failures.until <= now && entry.second.known_users.empty();
  });
  TAddressFailures& from = by_address_[address];
  Remember(from.known_users, name);
  // Once known, the user no longer counts among the failing ones, so the address may drop below
  // the spread that lengthens its delay.
  std::erase(from.failing_users, name);
  MakeRoom(by_user_, name, [now](const auto& entry) {
    return entry.second.failures.until <= now && entry.second.known_addresses.empty();
  });
  TUserFailures& user = by_user_[name];
  Remember(user.known_addresses, address);
  std::erase(user.failing_addresses, address);
}

// Holds the reservation for the object's lifetime. If Begin refuses, open_ stays false and the
// other methods do nothing.
TLoginAttempt::TLoginAttempt(TLoginThrottle& throttle, std::string user_name, std::string address)
    : throttle_(throttle), user_name_(std::move(user_name)), address_(std::move(address)) {
  open_ = throttle_.Begin(user_name_, address_);
}

TLoginAttempt::~TLoginAttempt() {
  // An attempt left without an outcome, for instance by an exception, gives the pair back
  // uncounted.
  if (open_) throttle_.Abandoned(user_name_, address_);
}

void TLoginAttempt::Failed() {
  if (!open_) return;
  // Cleared before reporting, so the destructor does not end the attempt again and possibly free a
  // reservation made since by another.
  open_ = false;
  throttle_.Failed(user_name_, address_);
}

void TLoginAttempt::Succeeded() {
  if (!open_) return;
  open_ = false;
  throttle_.Succeeded(user_name_, address_);
}

}  // namespace qel
