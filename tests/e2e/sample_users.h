// Users of the sample application made over the binary port (through its open security
// methods) and logins made from the test's own thread, whose later typed calls then run
// as that user, for the application the login named.
#pragma once

#include <unistd.h>

#include <string>

#include "contract/interface_registry.h"
#include "e2e/sample_fixture.h"
#include "foundation/byte_stream.h"
#include "foundation/scratch_folder.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "security/client_storage.h"
#include "security/group.h"
#include "security/user.h"
#include "wire/call_context.h"

namespace qel::test {

// What a broker must open to anonymous callers for WriteSampleUser.
inline constexpr char kSampleUserSetupMethods[] =
    "castelwyn.users.salvagrupo,castelwyn.users.carregagrupo,castelwyn.users.ConsultaChecksum,"
    "castelwyn.users.listagrupos";

// The user's record in the group, sealed with the key, staged in the storage (the caller
// applies the updates).
inline void StageUserRecord(TqelClientStorage& storage, const TPublicKey& key,
                            const std::string& name, const std::string& group,
                            const std::string& password, const std::string& employee_id) {
  TUserRecordFields fields;
  fields.user.name = name;
  fields.user.group = group;
  fields.user.employee_id = employee_id;
  const std::string record = WriteUserRecord(fields, key, TPrivateKey{}, password);
  const TStorageValues values{{"LOGIN", name}, {"GROUP", group}, {"FUNCIONARIO", employee_id}};
  auto stream = storage.ReadItem("USER=" + name + ";GROUP=%", true, &values);
  stream->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
  stream->Close();
}

// The group "root\<group>" (no row filter) and its user, at any hour.
inline void WriteSampleUser(int32_t port, const std::string& group, const std::string& name,
                            const std::string& password) {
  QELInterfaces();
  ScratchFolder cache;
  TqelCustomStorage::SetCacheFolder(cache.Path().string());
  {
    TqelClientStorage storage("127.0.0.1:" + std::to_string(port), "sample");
    const TPublicKey key = GenerateKey(256);
    TSecurityGroupRoot root;
    root.SetStorage(&storage);
    root.SetKeys(TPrivateKey{}, key, false);
    root.LoadGroup();
    TSecurityGroup& added = root.AddSubgroup(group);
    added.LoadGroup();
    added.MarkChanged();
    added.SaveGroup(false);
    StageUserRecord(storage, key, name, "root\\" + group, password, "1");
    storage.ApplyUpdates();
  }
  TqelCustomStorage::SetCacheFolder({});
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

}  // namespace qel::test
