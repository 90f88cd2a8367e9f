// Users of the sample application made the legitimate way: qelmkusers makes the
// installation (its key, the access list, the groups root and root\sales, the users admin
// and vendas) before the broker starts, as ./run.sh does; further groups and users are
// written over the binary port by the sample's administrator, logged in, with the signing
// key its password opens. Also logins made from the test's own thread, whose later typed
// calls then run as that user, for the application the login named.
#pragma once

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "contract/interface_registry.h"
#include "e2e/sample_fixture.h"
#include "foundation/byte_stream.h"
#include "foundation/scratch_folder.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "security/client_storage.h"
#include "security/group.h"
#include "security/security_list.h"
#include "security/user.h"
#include "wire/call_context.h"

namespace qel::test {

// Runs qelmkusers on the sample's database, before its broker starts (it opens the
// database itself); answers what went wrong, empty when the users are there.
inline std::string PrepareSampleUsers(const SampleBroker& sample) {
  std::string printed;
  if (sample.MakeUsers(printed) != 0)
    return "qelmkusers failed: " + testing::ReadFile(sample.Folder().Path() + "/mkusers.err");
  if (sample.Passwords().count("admin") == 0) return "no admin in " + sample.UsersFile();
  return {};
}

// Logs in from this thread; its later calls carry the ticket. Answers the broker's error
// text, empty on success. ~ThreadLogin forgets the login.
class ThreadLogin {
 public:
  ThreadLogin() = default;
  ThreadLogin(const ThreadLogin&) = delete;
  ThreadLogin& operator=(const ThreadLogin&) = delete;
  ~ThreadLogin() { SetThreadCallContext({}); }

  std::string LogIn(int32_t port, const std::string& user, const std::string& password,
                    const std::string& application) {
    TqelTagBag context;
    context.SetTag("client_wsid", "thread-login-" + std::to_string(::getpid()));
    context.SetTag("client_appname", application);
    SetThreadCallContext(Text(context));
    std::string error;
    const std::string ticket = CallLogin(port, user, password, error);
    if (!error.empty()) return error;
    context.SetTag("castelwyne_ticket", ticket);
    SetThreadCallContext(Text(context));
    return {};
  }

 private:
  static std::string Text(const TqelTagBag& bag) {
    TMemoryStream stream;
    bag.SaveToStream(stream);
    return stream.ToString();
  }
};

// What a user record written by SampleAdmin holds besides its name and group.
struct TSampleUserFields {
  std::string employee_id = "1";
  std::string hours;  // the one permitted hour (from and to), empty for any
};

// The sample's administrator writing security records on a running sample broker. Every
// step raises on failure; Apply sends what was staged.
class SampleAdmin {
 public:
  explicit SampleAdmin(const SampleBroker& sample) {
    QELInterfaces();
    TqelCustomStorage::SetCacheFolder(cache_.Path().string());
    const std::string password = sample.Passwords().at("admin");
    // No application named: the records it writes are no application's data changes.
    const std::string error = login_.LogIn(sample.Port(), "admin", password, "");
    if (!error.empty()) throw Exception("admin login: " + error);
    storage_ = std::make_unique<TqelClientStorage>("127.0.0.1:" + std::to_string(sample.Port()),
                                                   "sample");
    users_.SetStorage(storage_.get());
    users_.Authenticate("admin", password, TUserList::kPassword);
    root_.SetStorage(storage_.get());
    root_.SetKeys(users_.K(), users_.Key(), false);
    root_.LoadGroup();
  }
  ~SampleAdmin() { TqelCustomStorage::SetCacheFolder({}); }
  SampleAdmin(const SampleAdmin&) = delete;
  SampleAdmin& operator=(const SampleAdmin&) = delete;

  // The group root\<name>, with the root's rights but for the denied keys of the access
  // list "sample", and the row filter (none when empty).
  void StageGroup(const std::string& name, const std::string& filter = {},
                  const std::vector<std::string>& denied = {}) {
    TSecurityGroup& added = root_.AddSubgroup(name);
    added.LoadGroup();
    added.Synchronize();
    const int32_t list = added.IndexOfSecurityList("sample");
    for (const std::string& key : denied) {
      TAccess* item = list >= 0 ? added.GetSecurityList(list).Find(key) : nullptr;
      if (item == nullptr) throw Exception("no right to deny: " + key);
      item->state = 1;
    }
    if (!filter.empty()) added.AddDataFilter({"castelwyne_std_filter", "", filter});
    added.MarkChanged();
    added.SaveGroup(false);
  }

  // The user's record in the group (a path), sealed with the installation's key.
  // max_logins: the user's maximum of logins, empty for no bound.
  void StageUser(const std::string& name, const std::string& group, const std::string& password,
                 const TSampleUserFields& extra = {}, const std::string& max_logins = {}) {
    TUserRecordFields fields;
    fields.user.name = name;
    fields.user.group = group;
    fields.user.employee_id = extra.employee_id;
    fields.user.hour_from = extra.hours;
    fields.user.hour_to = extra.hours;
    fields.user.max_logins = max_logins;
    fields.signing_part = false;
    const std::string record = WriteUserRecord(fields, users_.Key(), TPrivateKey{}, password);
    const TStorageValues values{{"LOGIN", name}, {"GROUP", group}, {"FUNCIONARIO", extra.employee_id}};
    auto stream = storage_->ReadItem("USER=" + name + ";GROUP=%", true, &values);
    stream->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    stream->Close();
  }

  void Apply() { storage_->ApplyUpdates(); }

  TqelClientStorage& Storage() { return *storage_; }
  // The installation's key with its signing part.
  const TPublicKey& SigningKey() const { return users_.Key(); }

 private:
  ScratchFolder cache_;
  ThreadLogin login_;
  std::unique_ptr<TqelClientStorage> storage_;
  TUserList users_;
  TSecurityGroupRoot root_;
};

// The group "root\<group>" (no row filter, the root's rights) and its user, at any hour,
// written by the sample's administrator.
inline void WriteSampleUser(const SampleBroker& sample, const std::string& group,
                            const std::string& name, const std::string& password) {
  SampleAdmin admin(sample);
  admin.StageGroup(group);
  admin.StageUser(name, "root\\" + group, password);
  admin.Apply();
}

}  // namespace qel::test
