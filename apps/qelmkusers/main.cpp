// qelmkusers: makes the sample's security items once, so that a fresh ./run.sh can be
// logged in to. Used by ./run.sh right after qelmkdb, before the broker starts:
//   qelmkusers <database file | data-source alias> <users file> <method source folder>
// An alias is read from the "qeldatasources.ini" that a broker in this program's folder
// reads (the sample on PostgreSQL: a copy of qelmkusers beside the broker, and its alias).
// When the database's table QELSEC_ITEMS holds any item, nothing is made (the users are as
// the last run left them). Otherwise it makes a new signing key, an access list "sample"
// of the methods whose sources lie in the folder, the group records "root" and
// "root\sales" (row filter: the customers of Porto and their orders), and three users with
// random passwords: "admin" and "guard" (the login of qelguard) in the administrators'
// group and "vendas" in root\sales. The passwords are written to the users file
// (owner-only) and printed once, and the guard's login also to "qelguard_login.ini"
// (owner-only) beside the users file, where qelguard reads it; no key or password goes
// anywhere else. The signing key lives only inside the administrators' records, enciphered
// under their passwords; the sales user's holds only the part that checks records. That
// checking part is also written beside the users file, owner-only, as "qelsecurity.key":
// the broker believes a user or group record only when it verifies against that key.
// A database made before that file existed gets it from the administrator's record, opened
// with the password the users file keeps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "item_table.h"
#include "foundation/secure_random.h"
#include "security/access_list.h"
#include "security/custom_storage.h"
#include "security/elgamal.h"
#include "security/group.h"
#include "security/trust_anchor.h"
#include "security/user.h"

namespace {

namespace fs = std::filesystem;

// Bits of the signing key's prime (a safe prime: some seconds to find).
constexpr unsigned kKeyBits = 1024;
constexpr size_t kPasswordLength = 16;
// The customers of Porto, and the rows that belong to a customer (orders, pictures)
// through that customer.
constexpr char kSalesFilter[] =
    "CITY|#.CITY = 'Porto'\n"
    "CUSTOMER_ID|#.CUSTOMER_ID in (select fc.ID from CUSTOMERS fc where fc.CITY = 'Porto')";

// The items made, in memory until they go into the table together.
class TCollectedStorage : public qel::TCustomStorage {
 public:
  struct TItem {
    std::string bytes;
    qel::TStorageValues values;
  };
  std::map<std::string, TItem> items;

  std::vector<std::string> ListItems(const std::string& pattern) override {
    const std::string prefix = pattern.substr(0, pattern.find('%'));
    std::vector<std::string> keys;
    for (const auto& [key, item] : items)
      if (key.compare(0, prefix.size(), prefix) == 0) keys.push_back(key);
    return keys;
  }
  std::unique_ptr<qel::TCustomStorageStream> ReadItem(const std::string& key, bool for_write,
                                                      const qel::TStorageValues* values) override {
    auto stream = std::make_unique<Stream>(*this, key, for_write, values);
    if (!for_write) {
      const auto found = items.find(key);
      if (found != items.end())
        stream->WriteBuffer(found->second.bytes.data(),
                            static_cast<int64_t>(found->second.bytes.size()));
      stream->SetPosition(0);
    }
    return stream;
  }
  int32_t GetChecksum(const std::string& key) override {
    const auto found = items.find(key);
    return found == items.end() ? 0 : qel::ItemChecksum(found->second.bytes);
  }

 private:
  class Stream : public qel::TCustomStorageStream {
   public:
    Stream(TCollectedStorage& owner, std::string key, bool for_write,
           const qel::TStorageValues* values)
        : owner_(owner), key_(std::move(key)), for_write_(for_write) {
      if (values != nullptr) values_ = *values;
    }
    void Cancel() override { cancelled_ = true; }
    void Close() override {
      if (for_write_ && !cancelled_) owner_.items[key_] = TItem{ToString(), values_};
    }

   private:
    TCollectedStorage& owner_;
    std::string key_;
    bool for_write_;
    bool cancelled_ = false;
    qel::TStorageValues values_;
  };
};

struct TNewUser {
  std::string name;
  std::string group;  // empty: the administrators' group
  std::string password;
};

std::string NewPassword() {
  static const char kCharacters[] =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string password;
  for (size_t i = 0; i < kPasswordLength; ++i)
    password += kCharacters[qel::SecureRandomBelow(sizeof kCharacters - 1)];
  return password;
}

// "customers.list.script" in the folder is the method "sample.customers.list", its entry
// captioned "sample\customers\list".
std::vector<qel::TAccessRec> MethodEntries(const std::string& folder) {
  std::vector<std::string> methods;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".script") continue;
    methods.push_back("sample." + entry.path().stem().string());
  }
  if (methods.empty()) throw std::runtime_error("no method sources in " + folder);
  std::sort(methods.begin(), methods.end());
  std::vector<qel::TAccessRec> entries;
  for (const std::string& method : methods) {
    qel::TAccessRec rec;
    rec.Key = method;
    rec.Caption = method;
    std::replace(rec.Caption.begin(), rec.Caption.end(), '.', '\\');
    // A menu item: "/api/routes" shows the methods a group may call as its menu tree.
    rec.Marked = 1;
    entries.push_back(rec);
  }
  return entries;
}

qel::TPublicKey MakeItems(TCollectedStorage& storage, const std::string& method_folder,
                          const std::vector<TNewUser>& users) {
  const qel::TPublicKey key = qel::GenerateKey(kKeyBits);

  const std::vector<qel::TAccessRec> entries = MethodEntries(method_folder);
  std::string keys;
  for (const qel::TAccessRec& rec : entries) keys += rec.Key + "\n";
  qel::TMemoryStream list;
  qel::WriteAccessList(list, 9, qel::ItemChecksum(keys), "sample", entries);
  storage.items["ACCESSLIST=sample"] = {list.ToString(), {}};

  {
    qel::TSecurityGroupRoot root;
    root.SetStorage(&storage);
    root.SetKeys(qel::TPrivateKey{}, key, false);
    root.Synchronize();  // the root's lists, from the access list
    qel::TSecurityGroup& sales = root.AddSubgroup("sales");
    sales.LoadGroup();
    sales.AddDataFilter({"castelwyne_std_filter", "", kSalesFilter});
    sales.MarkChanged();
    root.MarkChanged();
    root.SaveGroup(true);
  }

  for (const TNewUser& user : users) {
    qel::TUserRecordFields fields;
    fields.user.name = user.name;
    fields.user.group = user.group;
    fields.signing_part = user.group.empty();
    const std::string record = qel::WriteUserRecord(fields, key, qel::TPrivateKey{}, user.password);
    const qel::TStorageValues values{{"LOGIN", user.name}, {"GROUP", user.group}, {"FUNCIONARIO", ""}};
    auto stream = storage.ReadItem("USER=" + user.name + ";GROUP=%", true, &values);
    stream->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    stream->Close();
  }
  return key;
}

void LoadItems(qelmkusers::TItemTable& table, TCollectedStorage& storage) {
  for (auto& [name, bytes] : table.Load()) storage.items[name] = {std::move(bytes), {}};
}

// The administrator's password from the users file an earlier run wrote.
std::string AdminPassword(const std::string& users_file) {
  std::FILE* file = std::fopen(users_file.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("cannot read " + users_file);
  std::string password;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.rfind("admin=", 0) == 0) password = text.substr(6);
    std::fill(text.begin(), text.end(), '\0');
  }
  std::fclose(file);
  if (password.empty()) throw std::runtime_error("no admin password in " + users_file);
  return password;
}

// The checking key of a store made before the key file existed: the administrator's.
void WriteMissingTrustAnchor(qelmkusers::TItemTable& table, const std::string& users_file,
                             const std::string& anchor) {
  if (fs::exists(anchor)) return;
  TCollectedStorage storage;
  LoadItems(table, storage);
  qel::TUserList users;
  users.SetStorage(&storage);
  users.Authenticate("admin", AdminPassword(users_file), qel::TUserList::kPassword);
  qel::WriteTrustAnchor(anchor, users.Key());
}

// Written under a temporary name, flushed and renamed: the file is either whole or absent.
void WritePrivateFile(const std::string& path, std::string text) {
  try {
    qel::WriteOwnerOnlyFile(path, text);
  } catch (...) {
    std::fill(text.begin(), text.end(), '\0');
    throw;
  }
  std::fill(text.begin(), text.end(), '\0');
}

void WriteUsersFile(const std::string& path, const std::vector<TNewUser>& users) {
  std::string text =
      "# The sample's users, made by the first ./run.sh. Keep this file to yourself.\n"
      "# user=password (admin, guard: the administrators' group; vendas: root\\sales)\n";
  for (const TNewUser& user : users) text += user.name + "=" + user.password + "\n";
  WritePrivateFile(path, std::move(text));
}

// The guard's login, beside the users file.
void WriteGuardLoginFile(const std::string& users_file, const TNewUser& guard) {
  WritePrivateFile((fs::path(users_file).parent_path() / "qelguard_login.ini").string(),
                   "[LOGIN]\nuser=" + guard.name + "\npassword=" + guard.password + "\n");
}

// A plain name that names no file is a data-source alias; anything else a database file.
bool IsAlias(const std::string& argument) {
  return argument.find('/') == std::string::npos && !fs::exists(argument) &&
         fs::path(argument).extension() != ".fdb";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: %s <database file | data-source alias> <users file> <method source folder>\n",
                 argv[0]);
    return 2;
  }
  const bool alias = IsAlias(argv[1]);
  const std::string database = alias ? std::string(argv[1]) : fs::absolute(argv[1]).string();
  const std::string users_file = fs::absolute(argv[2]).string();
  try {
    std::unique_ptr<qelmkusers::TItemTable> table =
        alias ? qelmkusers::OpenDataSource(database) : qelmkusers::OpenFirebirdFile(database);
    const std::string anchor =
        (fs::path(users_file).parent_path() / qel::kTrustAnchorFileName).string();
    if (table->Count() > 0) {
      WriteMissingTrustAnchor(*table, users_file, anchor);
      table->Commit();
      return 0;  // made before: the users are in the users file of that run
    }
    std::vector<TNewUser> users = {{"admin", "", NewPassword()},
                                   {"vendas", "root\\sales", NewPassword()},
                                   {"guard", "", NewPassword()}};
    TCollectedStorage storage;
    const qel::TPublicKey key = MakeItems(storage, argv[3], users);
    for (const auto& [name, item] : storage.items) table->Insert(name, item.bytes, item.values);
    // The passwords and the key are on disk before the items are: a failure leaves no user
    // unknown.
    WriteUsersFile(users_file, users);
    WriteGuardLoginFile(users_file, users.back());
    try {
      qel::WriteTrustAnchor(anchor, key);
      table->Commit();
    } catch (...) {
      ::unlink(users_file.c_str());
      ::unlink(anchor.c_str());
      throw;
    }
    std::printf("The sample's users (written to %s, shown only now):\n", users_file.c_str());
    for (TNewUser& user : users) {
      std::printf("  %-8s %s\n", user.name.c_str(), user.password.c_str());
      std::fill(user.password.begin(), user.password.end(), '\0');
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", database.c_str(), e.what());
    return 1;
  }
}

// The client library and the embedded engine keep caches for the life of the process;
// builds with the leak checker must not take them for leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libEngine12.so\nleak:libicuuc.so\nleak:libicui18n.so\n"
         "leak:gconv\nleak:libfbintl.so\n";
}
