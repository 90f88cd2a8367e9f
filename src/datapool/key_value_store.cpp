/*
 * Keeps typed values under a namespace and a name in a database table, with long texts and stream
 * contents also copied to cache files. The setters share one write path, which picks the column
 * for the value's type, draws a fresh handle and names the cache file by it; readers go by the
 * handle in the row and so pass over files of older values. Locking operations take a database
 * lock on the key and work in a subtransaction, or in the call's own transaction when that has
 * already changed the key. Some return with the lock held; a later write through the same store
 * then commits and unlocks, while the destructor rolls back. The pool carries what its stores
 * share: remembered texts and the keys changed in the call's transaction.
 */
#include "datapool/key_value_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "datapool/custom_data.h"
#include "datapool/data_pool.h"
#include "db/factory_pool.h"
#include "db/system_tables.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/component_interfaces.h"
#include "foundation/crc32.h"
#include "foundation/log_files.h"
#include "foundation/stream_adapters.h"
#include "platform/program.h"
#include "script/script_text.h"

namespace qel {
namespace {

// Counted in bytes and equal to the width of VALUE_STRING in TableDdl, so the two must change
// together. A text of 100 bytes still fits the column; one of 101 goes to VALUE_BLOB.
constexpr size_t kShortTextLimit = 100;  // longer texts go to VALUE_BLOB and a cache file
// The usual limit for one file name, without its folder, on Linux file systems.
constexpr size_t kMaxFileName = 255;

// Used for making the table; the statements below spell the name out and would have to change with
// it.
constexpr const char* kTable = "QELSYS_KEY_VALUES";
// The two columns are the primary key, so this matches one row at most. The parameter names must
// stay the ones that Command and the helper in Increment bind.
constexpr const char* kWhereKey = " WHERE NAMESPACE=:NAMESPACE AND NAME=:NAME";

// --- Cache files -----------------------------------------------------------------------

std::mutex g_folder_lock;
// Kept apart from g_folder because an empty folder name is a valid outcome: a folder that could
// not be made is not tried again on each use.
bool g_folder_ready = false;
std::string g_folder;

// Returns the folder with a closing slash ("/tmp/kv" gives "/tmp/kv/"), or an empty string when
// there is no such directory and none could be made.
std::string MakeFolder(const std::string& wanted) {
  std::error_code error;
  std::filesystem::create_directories(wanted, error);
  // The result of create_directories is not looked at; what counts is whether a directory is there
  // now, whoever made it.
  if (!std::filesystem::is_directory(wanted, error)) return {};
  ::chmod(wanted.c_str(), 0700);  // the values may be private
  return wanted.empty() || wanted.back() == '/' ? wanted : wanted + "/";
}

// Two digits per byte make any text fit for a file name: "a/b" becomes "612f62". Different texts
// give different names, even on a file system that ignores case.
std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// 64-bit FNV-1a, for names too long to spell out in a file name.
std::string Digest(const std::string& ns, const std::string& name) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&](unsigned char c) {
    hash ^= c;
    hash *= 1099511628211ull;
  };
  for (unsigned char c : ns) add(c);
  // The zero byte marks where the namespace ends; without it "ab" with "c" and "a" with "bc" would
  // hash alike.
  add(0);
  for (unsigned char c : name) add(c);
  // Sixteen hex digits and the closing zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// On failure the content is left as it was. An empty file counts as read and gives an empty text.
bool ReadWholeFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  content = buffer.str();
  return true;
}

// Written under another name and renamed, so a reader never meets half a file.
void WriteCacheFile(const std::string& path, const std::string& content) {
  // Process id and serial number together keep two writers, in one process or in several, from
  // sharing a temporary file.
  static std::atomic<uint64_t> serial{0};
  const std::string temporary =
      path + "." + std::to_string(::getpid()) + "_" + std::to_string(++serial) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A failure is not reported: the value is in the database as well, and ReadValue falls back on
  // it when the file is missing.
  if (fd < 0) return;
  size_t done = 0;
  // One write call may take just part of the data, so the rest is offered again. An error leaves
  // done short of the size, which discards the file below.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close stands first in the condition so that the descriptor is given back even after a short
  // write.
  const bool ok = ::close(fd) == 0 && done == content.size();
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

// A file that does not exist is no error; a value may have no cache file at all.
void DeleteCacheFile(const std::string& path) {
  ::unlink(path.c_str());
}

// The range fits the INTEGER column HANDLE and is not negative. A generator per thread needs no
// lock.
int32_t NewHandle() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, 2147483646)(generator);
}

// --- Values ----------------------------------------------------------------------------

Variant Field(TqelCustomData& command, const char* name) {
  VarData value;
  command.GetFieldValueByName(name, value.Out());
  return ToVariant(value.Raw());
}

bool Present(const Variant& value) {
  return !value.IsEmpty() && !value.IsNull();
}

int32_t HandleOf(const Variant& value) {
  return static_cast<int32_t>(value.AsInt64());
}

// A stream value: a fresh stream over the bytes, positioned at its start.
Variant StreamValue(const std::string& bytes) {
  auto memory = std::make_unique<TMemoryStream>();
  if (!bytes.empty()) memory->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, where a reader would find nothing.
  memory->SetPosition(0);
  ComPtr<IStream> stream = StreamToIStream(std::move(memory));
  return Variant::Interface(stream.Get());
}

// The whole content of a stream value, from its start; false for an interface that is no
// stream.
bool StreamBytes(const Variant& value, std::string& bytes) {
  // Asks the object itself for the stream interface, since a value of this type may hold any
  // interface.
  ComPtr<IStream> stream = QueryAs<IStream>(value.AsInterface(), IID_IStream);
  if (!stream) return false;
  bytes = IStreamToString(stream.Get());
  return true;
}

// The statement that makes the table, in the dialect's types.
std::string TableDdl(const std::string& dialect) {
  const std::string d = AnsiUpperCase(dialect);
  // The starting types suit Firebird and InterBase. MSSQL and ORACLE replace what differs, and any
  // other dialect changes just the blob type to TEXT; "mssql", for example, ends with BIGINT,
  // VARCHAR, DATETIME and VARCHAR(MAX).
  std::string number = "BIGINT", text = "VARCHAR", date = "TIMESTAMP", blob = "BLOB SUB_TYPE 1";
  if (d == "MSSQL") {
    date = "DATETIME";
    blob = "VARCHAR(MAX)";
  } else if (d == "ORACLE") {
    number = "NUMBER(19)";
    text = "VARCHAR2";
    blob = "CLOB";
  } else if (d.find("FIREBIRD") == std::string::npos && d != "INTRBASE") {
    blob = "TEXT";
  }
  return std::string("CREATE TABLE ") + kTable + " (NAMESPACE " + text + "(100) NOT NULL, NAME " +
         text + "(200) NOT NULL, VALUE_TYPE INTEGER, VALUE_NUMERIC " + number + ", VALUE_STRING " +
         text + "(100), VALUE_BOOL SMALLINT, VALUE_DATE " + date + ", VALUE_BLOB " + blob +
         ", TIMEOUT INTEGER, DATECREATED " + date + ", DATEUPDATE " + date +
         ", HANDLE INTEGER, PRIMARY KEY (NAMESPACE, NAME))";
}

// Plain statements of the connection (which the change log does not see).
class Plain {
 public:
  // The parameter list is fetched after Prepare, and the values are set through it before Exec or
  // Open.
  Plain(IqelConnection& connection, const std::string& sql) {
    connection.PrepareQuery(sql.c_str(), query_.Receive());
    query_->Prepare();
    query_->GetParams(params_.Receive());
  }
  // A name the statement does not contain is passed over. Increment relies on this: it sets KV_NOW
  // for its select too, which has no such parameter.
  void Set(const char* name, const Variant& value) {
    const int32_t index = params_->IndexOf(name);
    if (index < 0) return;
    const VarData data = FromVariant(value);
    params_->SetValue(index, VarTypeToFieldType(value.Type()), data.In());
  }
  void Exec() { query_->ExecSQL(); }
  void Open() {
    query_->Open();
    query_->GetFields(fields_.Receive());
  }
  bool Eof() { return query_->Eof(); }
  // Gives Null both for a null field and for a column the result does not have, so callers need
  // one test. Open must have run before.
  Variant Get(const char* name) {
    const int32_t index = fields_->IndexOf(name);
    if (index < 0 || fields_->IsNull(index)) return Variant::Null();
    VarData value;
    fields_->GetValue(index, value.Out());
    return ToVariant(value.Raw());
  }
  // The destructor may run while another exception is on its way, and a second one leaving it
  // would end the program; an error in closing is therefore swallowed.
  ~Plain() {
    try {
      if (query_->GetActive()) query_->Close();
    } catch (...) {
    }
  }

 private:
  ComPtr<IqelQuery> query_;
  ComPtr<IqelParams> params_;
  ComPtr<IqelFields> fields_;
};

}  // namespace

// Made on first use and then remembered. The lock covers the making too, so two threads do not
// both set the name.
std::string KeyValueCacheFolder() {
  std::lock_guard guard(g_folder_lock);
  if (!g_folder_ready) {
    g_folder = MakeFolder(platform::ProgramFolder() + "kvcache/");
    g_folder_ready = true;
  }
  return g_folder;
}

// When this runs before the first use, the default folder is not made. Files in a folder used
// before stay where they are.
void SetKeyValueCacheFolder(const std::string& folder) {
  std::lock_guard guard(g_folder_lock);
  g_folder = MakeFolder(folder);
  g_folder_ready = true;
}

// Handle 7, namespace "a" and name "b" give "7_61_62.kv". The handle ties the file to one write of
// the key, so each new value gets a new name.
std::string KeyValueCacheFileName(int32_t handle, const std::string& ns, const std::string& name) {
  std::string base = std::to_string(handle) + "_" + Hex(ns) + "_" + Hex(name) + ".kv";
  // The limit is 255 - 32 = 223 characters. With a ten-digit handle the plain form takes 15
  // characters plus two per byte, so namespace and name may have 104 bytes together; beyond that
  // the digest stands in. Its "h" is no hex digit, so the two forms cannot be mistaken for each
  // other.
  if (base.size() > kMaxFileName - 32)  // room for the temporary suffix
    base = std::to_string(handle) + "_h" + Digest(ns, name) + ".kv";
  return KeyValueCacheFolder() + base;
}

// --- The store -------------------------------------------------------------------------

TqelCommandKeyValue::TqelCommandKeyValue(TqelCustomDataPool& pool, const std::string& alias)
    : pool_(&pool) {
  alias_ = alias.empty() ? ReadText([&](IqelString** r) { pool.GetDefaultAlias(r); }) : alias;
  item_ = pool.GetConnection(alias_);
  // The destructor does not run for an object whose constructor throws, so the connection has to
  // be given back here.
  try {
    dialect_ = ReadText([&](IqelString** r) { item_->Connection->GetDialect(r); });
    EnsureSystemTable(alias_, kTable, TableDdl(dialect_));
  } catch (...) {
    TqelFactoryPool::Instance().Release(item_);
    throw;
  }
}

// A lock still held is rolled back first, because that needs the connection, which is released
// after it. Errors are logged, since none may leave a destructor.
TqelCommandKeyValue::~TqelCommandKeyValue() {
  if (locked_) AbandonKeyLock();
  try {
    TqelFactoryPool::Instance().Release(item_);
  } catch (const std::exception& e) {
    WriteLog(-1, std::string("ERROR_KEY_VALUE_RELEASE:") + e.what());
  }
}

HRESULT TqelCommandKeyValue::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelKeyValueStore) {
    *object = static_cast<IqelKeyValueStore*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

IqelConnection& TqelCommandKeyValue::Connection() const {
  return *item_->Connection;
}

// The connection back among the context's, in a transaction: the store may have outlived
// the context's last commit.
void TqelCommandKeyValue::Join() {
  TChangeLogger& logger = *item_->ChangeLogger;
  // A running transaction is joined as it is, so the statements of several operations end together
  // with the call's other work.
  if (!logger.InTransaction()) logger.StartTransaction();
  pool_->Rejoin(item_);
}

// Each statement gets a command of its own with the key already bound; the caller adds its further
// parameters before Execute.
ComPtr<TqelCustomData> TqelCommandKeyValue::Command(const std::string& ns,
                                                    const std::string& name) {
  ComPtr<TqelCustomData> command = pool_->NewData(alias_);
  command->SetParamValue("NAMESPACE", Variant(ns));
  command->SetParamValue("NAME", Variant(name));
  return command;
}

// Gives the SQL text for the current time: "#NOW()", or, when a clock is set, ":KV_NOW" with the
// clock's value bound to the command. It must therefore be called on the same command and before
// Execute.
std::string TqelCommandKeyValue::NowText(TqelCustomData& command, const char* parameter) {
  if (!clock_) return "#NOW()";
  command.SetParamValue(parameter, Variant::Date(clock_()));
  return std::string(":") + parameter;
}

// Dates count in days and the timeout in seconds. With a timeout of 10, an age of 10.9 s is 10900
// ms, counts as 10 and is still valid; 11 s counts as 11 and has expired. A missing or
// non-positive timeout, a missing creation date or an unknown current time means the value does
// not expire.
bool TqelCommandKeyValue::Expired(const Variant& timeout, const Variant& created,
                                  const Variant& db_now) const {
  if (!Present(timeout) || timeout.AsInt64() <= 0 || !Present(created)) return false;
  // A set clock goes before the database's time; NaN marks that neither is there.
  const double now = clock_ ? clock_() : (Present(db_now) ? db_now.AsDouble() : NAN);
  if (std::isnan(now)) return false;
  // Whole seconds, counted on milliseconds so that day fractions do not round 11 s to 10.
  const int64_t milliseconds = std::llround((now - created.AsDouble()) * 86400000.0);
  return milliseconds / 1000 > timeout.AsInt64();
}

// --- Key locks -------------------------------------------------------------------------

std::string KeyLockName(const std::string& lock_name) {
  // Names up to 100 bytes stay as they are. A longer one keeps its first 75 bytes, followed by
  // "~", 16 digits of FNV-1a and 8 of CRC-32, which is 100 again. The whole name goes into both
  // sums, so long names with the same beginning still get different locks; two that met by chance
  // would just wait for each other.
  constexpr size_t kLockNameWidth = 100;
  if (lock_name.size() <= kLockNameWidth) return lock_name;
  uint64_t fnv = 14695981039346656037ull;
  for (unsigned char c : lock_name) fnv = (fnv ^ c) * 1099511628211ull;
  char digest[32];
  std::snprintf(digest, sizeof digest, "~%016llx%08x", static_cast<unsigned long long>(fnv),
                static_cast<unsigned>(CRC32OfString(lock_name)));
  return lock_name.substr(0, kLockNameWidth - std::strlen(digest)) + digest;
}

// Tells whether the call's own transaction has changed this key, or its whole namespace. Without a
// name, a change to any key of the namespace counts.
bool TqelCommandKeyValue::ChangedInCall(const std::string& ns, const std::string* name) const {
  const auto& writes = pool_->KeyValueWrites();
  // The alias is compared in upper case, here and when noting, so that two spellings of it mean
  // the same database.
  const std::string alias = AnsiUpperCase(alias_);
  if (writes.Namespaces.count({alias, ns})) return true;
  if (name) return writes.Keys.count({alias, ns, *name}) > 0;
  // The set is sorted, and an empty name sorts before the others, so this lands on the first key
  // of the namespace if there is one. Otherwise it lands on a later namespace or the end, hence
  // the checks that follow.
  const auto at = writes.Keys.lower_bound({alias, ns, std::string()});
  return at != writes.Keys.end() && std::get<0>(*at) == alias && std::get<1>(*at) == ns;
}

// For changes made in the call's own transaction; those made in a subtransaction are committed
// apart from it and are not noted. The notes belong to the pool, so its other stores see them when
// they take a lock.
void TqelCommandKeyValue::NoteChangedInCall(const std::string& ns, const std::string* name) {
  auto& writes = pool_->KeyValueWrites();
  const std::string alias = AnsiUpperCase(alias_);
  if (name)
    writes.Keys.insert({alias, ns, *name});
  else
    writes.Namespaces.insert({alias, ns});
}

// A store holds one lock at a time, and a second request throws instead of waiting for itself.
// Without a name the lock is that of the namespace.
void TqelCommandKeyValue::TakeKeyLock(const std::string& ns, const std::string* name) {
  if (locked_) throw Exception("Key value is ALREADY locked");
  Join();
  const std::string lock_name = "KV" + ns + (name ? *name : std::string());
  // Taken before the subtransaction begins, so that what is read there is read under the lock.
  Connection().DbLock(KeyLockName(lock_name).c_str());
  // When the call has already changed the key, the work has to stay in the transaction that holds
  // the change, and no subtransaction is opened.
  in_call_transaction_ = ChangedInCall(ns, name);
  if (!in_call_transaction_) {
    try {
      Connection().BeginSubTransaction();
    } catch (...) {
      // locked_ is still false at this point, so AbandonKeyLock would do nothing and the database
      // lock would stay.
      Connection().DbUnlock();
      throw;
    }
  }
  locked_ = true;
}

// commit decides the fate of the subtransaction. Under a lock that works in the call's transaction
// it has no effect: the changes wait for the call's own commit or rollback, and just the lock
// ends.
void TqelCommandKeyValue::ReleaseKeyLock(bool commit) {
  if (!locked_) throw Exception("Key value is NOT locked");
  // Cleared before anything can fail, so that a caller's AbandonKeyLock after an error here does
  // not release a second time.
  locked_ = false;
  if (!in_call_transaction_) {
    try {
      Connection().ResumeSubTransaction();  // a kept lock waits set aside
      if (commit)
        Connection().CommitSubTransaction();
      else
        Connection().RollbackSubTransaction();
      // Another store may still share the subtransaction: it waits set aside, so that the
      // call's own statements never run in it.
      Connection().SuspendSubTransaction();
    } catch (...) {
      // The database lock is given back even when the subtransaction could not be ended. An error
      // in unlocking is dropped so that the first one reaches the caller.
      try {
        Connection().DbUnlock();
      } catch (...) {
      }
      throw;
    }
  }
  in_call_transaction_ = false;
  // Unlocking comes after the commit, so the next holder of the lock finds the new value.
  Connection().DbUnlock();
}

// The lock itself stays; the subtransaction is set aside so that the call's other statements do
// not run in it. WriteValue and ReleaseKeyLock resume it.
void TqelCommandKeyValue::KeepKeyLock() {
  if (!in_call_transaction_) Connection().SuspendSubTransaction();
}

// For error paths and the destructor: rolls back and unlocks, does nothing without a lock, and
// logs a failure, so it can be called from any catch block without replacing the error in hand.
void TqelCommandKeyValue::AbandonKeyLock() noexcept {
  if (!locked_) return;
  try {
    ReleaseKeyLock(false);
  } catch (const std::exception& e) {
    locked_ = false;
    WriteLog(-1, std::string("ERROR_KEY_VALUE_UNLOCK:") + e.what());
  }
}

// Has to follow each change of a key, or GetValueOrLock would go on returning the old text from
// memory. Without a name the whole namespace is forgotten.
void TqelCommandKeyValue::ForgetRemembered(const std::string& ns, const std::string* name) {
  auto& memo = pool_->KeyValueMemo();
  for (auto it = memo.begin(); it != memo.end();) {
    if (it->first.first == ns && (name == nullptr || it->first.second == *name))
      it = memo.erase(it);
    else
      ++it;
  }
}

// --- Reading ---------------------------------------------------------------------------

Variant TqelCommandKeyValue::ReadValue(const std::string& ns, const std::string& name) {
  // An empty result means there is no row or it has expired; Null means a row without a usable
  // value. GetValueOrLock depends on the difference, as it keeps its lock for an empty result.
  WriteLog(1, "KEY_VALUE GET_VALUE " + ns + " " + name);
  Join();
  ComPtr<TqelCustomData> command = Command(ns, name);
  // VALUE_BLOB is left out of this select, so a long value that has a cache file is not fetched
  // from the database.
  command->Execute(
      std::string(
          "SELECT VALUE_TYPE,VALUE_NUMERIC,VALUE_STRING,VALUE_BOOL,VALUE_DATE,TIMEOUT,DATECREATED,"
          "DATEUPDATE, #NULL_TO_Z(HANDLE) AS HANDLE, #NOW() AS DB_NOW FROM QELSYS_KEY_VALUES") +
      kWhereKey);
  if (command->GetEof()) return {};
  // An expired row stays in the table; it is just read as absent.
  if (Expired(Field(*command, "TIMEOUT"), Field(*command, "DATECREATED"),
              Field(*command, "DB_NOW")))
    return {};
  const int64_t type = Field(*command, "VALUE_TYPE").AsInt64();
  Variant value;
  // The numbers are the type codes that WriteValue takes from the value's type and stores in
  // VALUE_TYPE.
  switch (type) {
    case 2:
    case 3: {
      const Variant number = Field(*command, "VALUE_NUMERIC");
      if (!Present(number)) return Variant::Null();
      return type == 2 ? Variant::Smallint(static_cast<int16_t>(number.AsInt64()))
                       : Variant(static_cast<int32_t>(number.AsInt64()));
    }
    case 7: {
      const Variant date = Field(*command, "VALUE_DATE");
      return Present(date) ? Variant::Date(date.AsDouble()) : Variant::Null();
    }
    case 11: {
      const Variant flag = Field(*command, "VALUE_BOOL");
      return Present(flag) ? Variant(flag.AsInt64() != 0) : Variant::Null();
    }
    case 256:
      value = Field(*command, "VALUE_STRING");
      break;
    case 13:  // the bytes of a stream, in VALUE_BLOB
      break;
    default:
      return Variant::Null();
  }
  // A text in VALUE_STRING ends the reading here. A long text left that column null and goes on to
  // the file.
  if (Present(value)) return Variant(std::string(value.AsString()));
  // A long text or a stream's bytes: from the cache file, else from the database (and the
  // file made again).
  const bool stream = type == 13;
  // The handle comes from the row just read, so a file from an earlier write, made under another
  // handle, is not picked up.
  const std::string path = KeyValueCacheFileName(HandleOf(Field(*command, "HANDLE")), ns, name);
  std::string text;
  if (ReadWholeFile(path, text)) return stream ? StreamValue(text) : Variant(std::move(text));
  ComPtr<TqelCustomData> blob = Command(ns, name);
  // The handle is read again together with the content, because the row may have been rewritten
  // since the first select. The file must bear the handle of the bytes it holds.
  blob->Execute(std::string("SELECT VALUE_BLOB,HANDLE FROM QELSYS_KEY_VALUES") + kWhereKey);
  // The row was deleted between the two selects; the result is then an empty text or stream, not
  // an absent value.
  if (blob->GetEof()) return stream ? StreamValue(std::string()) : Variant(std::string());
  text = ReadText([&](IqelString** r) { blob->GetFieldAsString("VALUE_BLOB", r); });
  // The same rule as in WriteValue: streams with content and texts over the limit get a file.
  if (stream ? !text.empty() : text.size() > kShortTextLimit)
    WriteCacheFile(KeyValueCacheFileName(HandleOf(Field(*blob, "HANDLE")), ns, name), text);
  return stream ? StreamValue(text) : Variant(std::move(text));
}

void TqelCommandKeyValue::GetValue(const char* ns, const char* name, TqelVarData* value) {
  FromVariant(ReadValue(std::string(TextArg(ns)), std::string(TextArg(name)))).CopyTo(value);
}

// Looks for the row alone and not at its timeout, so an expired key exists here until it is
// deleted.
bool TqelCommandKeyValue::KeyExists(const char* ns, const char* name) {
  Join();
  ComPtr<TqelCustomData> command = Command(std::string(TextArg(ns)), std::string(TextArg(name)));
  command->Execute(std::string("SELECT 1 FROM QELSYS_KEY_VALUES") + kWhereKey);
  return !command->GetEof();
}

// The age is taken in SQL from DATEUPDATE by the database's time, in seconds: a row with timeout
// 60 updated 45 s ago counts, one updated 75 s ago does not. Rows with no timeout or 0 count too.
int32_t TqelCommandKeyValue::CountKeys(const char* ns) {
  Join();
  ComPtr<TqelCustomData> command = pool_->NewData(alias_);
  command->SetParamValue("NAMESPACE", Variant(std::string(TextArg(ns))));
  command->Execute(
      "SELECT COUNT(*) AS QTD FROM QELSYS_KEY_VALUES WHERE (NAMESPACE=:NAMESPACE) AND ((TIMEOUT >= "
      "(CAST(#NOW()-DATEUPDATE AS FLOAT)*24*60*60)) OR (#NULL_TO_Z(TIMEOUT)=0))");
  if (command->GetEof()) return 0;
  return static_cast<int32_t>(Field(*command, "QTD").AsInt64());
}

// --- Writing ---------------------------------------------------------------------------

void TqelCommandKeyValue::WriteValue(const std::string& ns, const std::string& name,
                                     const Variant& value, int32_t timeout) {
  // Without a lock the row is written in the call's transaction and stays open with it. With a
  // lock held by this store, the write completes the locked operation: it commits and unlocks at
  // the end, and on any error it rolls back and unlocks.
  try {
    Join();
    if (locked_ && !in_call_transaction_ && ChangedInCall(ns, &name)) {
      // The call changed the key in its own transaction since the lock was taken: the
      // subtransaction (which only read) gives way to the call's transaction.
      Connection().ResumeSubTransaction();
      Connection().RollbackSubTransaction();
      Connection().SuspendSubTransaction();
      in_call_transaction_ = true;
    }
    // KeepKeyLock set the subtransaction aside; the write has to run in it to be committed along
    // with the lock's release.
    if (locked_ && !in_call_transaction_) Connection().ResumeSubTransaction();
    const char* column = nullptr;
    Variant bound = value;
    bool long_text = false;
    std::string bytes;  // a stream's content
    switch (value.Type()) {
      case VarType::kSmallint:
      case VarType::kInteger:
        column = "VALUE_NUMERIC";
        break;
      case VarType::kDate:
        column = "VALUE_DATE";
        break;
      case VarType::kBoolean:
        column = "VALUE_BOOL";
        // VALUE_BOOL is a SMALLINT column, so the flag is bound as 1 or 0.
        bound = Variant(int32_t{value.AsBool() ? 1 : 0});
        break;
      case VarType::kString:
        long_text = value.AsString().size() > kShortTextLimit;
        column = long_text ? "VALUE_BLOB" : "VALUE_STRING";
        break;
      case VarType::kUnknown:
        // Read once here: the cache file gets the same bytes as the column.
        if (!StreamBytes(value, bytes)) throw Exception("Data type not supported");
        column = "VALUE_BLOB";
        // Reading has used up the caller's stream, so the command gets a new one over the same
        // bytes.
        bound = StreamValue(bytes);
        break;
      default:
        // Types without a column, an empty or null value among them, are refused before any row is
        // touched.
        throw Exception("Data type not supported");
    }
    const int32_t type_code = static_cast<int32_t>(value.Type());
    // A new number for each write, also when the key stays the same: it makes older cache files
    // unreachable from the row.
    const int32_t handle = NewHandle();
    WriteRow(ns, name, column, type_code, bound, timeout, handle);
    // A write in the subtransaction is left out, since it is committed separately and later locks
    // need not join the call's transaction for it.
    if (!locked_ || in_call_transaction_) NoteChangedInCall(ns, &name);
    if (long_text) WriteCacheFile(KeyValueCacheFileName(handle, ns, name), value.AsString());
    // An empty stream gets no file; ReadValue then takes it from the database.
    if (!bytes.empty()) WriteCacheFile(KeyValueCacheFileName(handle, ns, name), bytes);
    ForgetRemembered(ns, &name);
    if (locked_) ReleaseKeyLock(true);
  } catch (...) {
    AbandonKeyLock();
    throw;
  }
}

// The statements end here, before a key lock is released: a statement must not outlive
// the subtransaction it ran in.
void TqelCommandKeyValue::WriteRow(const std::string& ns, const std::string& name,
                                   const char* column, int32_t type_code, const Variant& bound,
                                   int32_t timeout, int32_t handle) {
  {
    // The lookup decides between insert and update and gives the handle of the cache file that is
    // about to go out of use.
    ComPtr<TqelCustomData> lookup = Command(ns, name);
    lookup->Execute(std::string("SELECT NAMESPACE,NAME,#NULL_TO_Z(HANDLE) AS HANDLE  FROM "
                                "QELSYS_KEY_VALUES") +
                    kWhereKey);
    const bool found = !lookup->GetEof();
    const int32_t old_handle = found ? HandleOf(Field(*lookup, "HANDLE")) : 0;

    ComPtr<TqelCustomData> write = Command(ns, name);
    write->SetParamValue("VALUE_TYPE", Variant(type_code));
    write->SetParamValue("VALUE", bound);
    write->SetParamValue("TIMEOUT", Variant(timeout));
    write->SetParamValue("HANDLE", Variant(handle));
    if (!found) {
      // One text serves both dates, so a new row starts with DATECREATED and DATEUPDATE alike.
      const std::string now = NowText(*write, "KV_NOW");
      write->Execute(std::string("#RPL(no) INSERT INTO QELSYS_KEY_VALUES (NAME,NAMESPACE,"
                                 "VALUE_TYPE,") +
                     column +
                     ",DATECREATED,DATEUPDATE,TIMEOUT,HANDLE) VALUES (:NAME,:NAMESPACE,"
                     ":VALUE_TYPE,:VALUE," +
                     now + "," + now + ",:TIMEOUT,:HANDLE);");
    } else {
      // After the update no row names this handle any more, so the file has to go while the old
      // handle is still known.
      DeleteCacheFile(KeyValueCacheFileName(old_handle, ns, name));
      // A value of another kind leaves no older value behind in the other columns.
      std::string others;
      // When a text of 500 bytes replaces one of 50, VALUE_STRING must become NULL, or ReadValue
      // would find the old short text there and return it. DeleteKey likewise goes by VALUE_BLOB
      // to see whether there may be a file.
      for (const char* other :
           {"VALUE_NUMERIC", "VALUE_STRING", "VALUE_BOOL", "VALUE_DATE", "VALUE_BLOB"})
        if (std::string(other) != column) others += std::string(other) + "=NULL, ";
      const std::string now = NowText(*write, "KV_NOW");
      // DATECREATED is set anew as well, since Expired counts from it: each write starts the
      // timeout again.
      write->Execute(std::string("#RPL(no) UPDATE QELSYS_KEY_VALUES SET ") + column + "=:VALUE, " +
                     others + "VALUE_TYPE =:VALUE_TYPE, DATEUPDATE=" + now +
                     ",TIMEOUT=:TIMEOUT,"
                     "DATECREATED=" +
                     now + ",HANDLE=:HANDLE" + kWhereKey);
    }
  }
}

void TqelCommandKeyValue::SetInteger(const char* ns, const char* name, int32_t value,
                                     int32_t timeout) {
  WriteValue(std::string(TextArg(ns)), std::string(TextArg(name)), Variant(value), timeout);
}

void TqelCommandKeyValue::SetString(const char* ns, const char* name, const char* value,
                                    int32_t timeout) {
  WriteValue(std::string(TextArg(ns)), std::string(TextArg(name)),
             Variant(std::string(TextArg(value))), timeout);
}

void TqelCommandKeyValue::SetBoolean(const char* ns, const char* name, bool value,
                                     int32_t timeout) {
  WriteValue(std::string(TextArg(ns)), std::string(TextArg(name)), Variant(value), timeout);
}

void TqelCommandKeyValue::SetDateTime(const char* ns, const char* name, double value,
                                      int32_t timeout) {
  WriteValue(std::string(TextArg(ns)), std::string(TextArg(name)), Variant::Date(value), timeout);
}

// An object that offers no stream interface is refused in WriteValue with an exception.
void TqelCommandKeyValue::SetStream(const char* ns, const char* name, IUnknown* stream,
                                    int32_t timeout) {
  WriteValue(std::string(TextArg(ns)), std::string(TextArg(name)), Variant::Interface(stream),
             timeout);
}

// --- Locking reads ---------------------------------------------------------------------

void TqelCommandKeyValue::GetValueAndLock(const char* ns_arg, const char* name_arg,
                                          TqelVarData* value) {
  const std::string ns(TextArg(ns_arg)), name(TextArg(name_arg));
  WriteLog(1, "KEY_VALUE GET_VALUE_AND_LOCK " + ns + " " + name);
  // On success the lock stays with this store whatever was read, a missing key included. Until a
  // write releases it, another locking call on the store throws.
  TakeKeyLock(ns, &name);
  try {
    const Variant read = ReadValue(ns, name);
    KeepKeyLock();
    // Still inside the try block, so a failure in handing over the value gives the lock up too.
    FromVariant(read).CopyTo(value);
  } catch (...) {
    AbandonKeyLock();
    throw;
  }
}

// Returns true when the key is absent or expired: the caller then holds the lock and is to compute
// the value and write it, while others asking for the lock wait. False means the value is
// delivered and no lock is held.
bool TqelCommandKeyValue::GetValueOrLock(const char* ns_arg, const char* name_arg,
                                         TqelVarData* value) {
  const std::string ns(TextArg(ns_arg)), name(TextArg(name_arg));
  WriteLog(1, "KEY_VALUE GET_VALUE_OR_LOCK " + ns + " " + name);
  auto& memo = pool_->KeyValueMemo();
  const auto remembered = memo.find({ns, name});
  // A remembered text is returned without lock or database. An empty one is passed over and read
  // again, since it may come from a key that was absent.
  if (remembered != memo.end() && !remembered->second.empty()) {
    FromVariant(Variant(remembered->second)).CopyTo(value);
    return false;
  }
  TakeKeyLock(ns, &name);
  Variant read;
  bool must_compute = false;
  try {
    read = ReadValue(ns, name);
    // A row holding Null is not empty, so it counts as a value and does not ask for computing.
    must_compute = read.IsEmpty();
    if (must_compute)
      KeepKeyLock();
    else
      ReleaseKeyLock(true);
  } catch (...) {
    AbandonKeyLock();
    throw;
  }
  // Numbers, dates, flags and streams are not remembered and are read afresh each time.
  if (read.IsEmpty() || read.IsString()) memo[{ns, name}] = read.AsString();
  FromVariant(read).CopyTo(value);
  return must_compute;
}

// Returns false with the new number when there was one to add to: 5 with a delta of -2 gives 3.
// With no row, an expired one or no number it returns true, leaves the value at 0 and keeps the
// lock, so that the caller can write the starting value.
bool TqelCommandKeyValue::Increment(const char* ns_arg, const char* name_arg, int32_t* value,
                                    int32_t delta) {
  const std::string ns(TextArg(ns_arg)), name(TextArg(name_arg));
  *value = 0;
  bool must_start = true;
  TakeKeyLock(ns, &name);
  try {
    const bool mssql = AnsiSameText(dialect_, "MSSQL");
    // These statements do not go through a data command and use no #NOW(), so the database's own
    // expression for the time is chosen here.
    const std::string db_now = mssql ? "GETDATE()" : "CURRENT_TIMESTAMP";
    const std::string now = clock_ ? ":KV_NOW" : db_now;
    auto key = [&](Plain& statement) {
      statement.Set("NAMESPACE", Variant(ns));
      statement.Set("NAME", Variant(name));
      if (clock_) statement.Set("KV_NOW", Variant::Date(clock_()));
    };
    {
      Plain select(Connection(), "SELECT VALUE_NUMERIC,DATECREATED,DATEUPDATE,TIMEOUT," + db_now +
                                     " AS DB_NOW FROM QELSYS_KEY_VALUES" + kWhereKey);
      key(select);
      select.Open();
      const bool found = !select.Eof();
      // The row gets a new creation date but keeps its number, and must_start stays true: the
      // starting value is still the caller's to write.
      if (found &&
          Expired(select.Get("TIMEOUT"), select.Get("DATECREATED"), select.Get("DB_NOW"))) {
        Plain restart(Connection(),
                      "UPDATE QELSYS_KEY_VALUES SET DATECREATED=" + now + std::string(kWhereKey));
        key(restart);
        restart.Exec();
        if (in_call_transaction_) NoteChangedInCall(ns, &name);
      } else if (found && Present(select.Get("VALUE_NUMERIC"))) {
        // Added in 64 bits, the width of the column.
        const int64_t next = select.Get("VALUE_NUMERIC").AsInt64() + delta;
        // DATECREATED is left alone, so counting up does not extend the timeout.
        Plain update(Connection(),
                     "UPDATE QELSYS_KEY_VALUES SET VALUE_NUMERIC=:VALUE, DATEUPDATE=" + now +
                         std::string(kWhereKey));
        key(update);
        update.Set("VALUE", Variant(next));
        update.Exec();
        if (in_call_transaction_) NoteChangedInCall(ns, &name);
        *value = static_cast<int32_t>(next);
        must_start = false;
      }
    }
    // The statements above ended with their block; they must be gone before the subtransaction is
    // set aside or committed.
    if (must_start)
      KeepKeyLock();
    else
      ReleaseKeyLock(true);
  } catch (...) {
    AbandonKeyLock();
    throw;
  }
  if (!must_start) ForgetRemembered(ns, &name);
  return must_start;
}

// With 10 stored, an expected 10 and an amount of 3 store 7 and return true; with 9 stored nothing
// changes and the result is false. The lock spans the read and the write, so no other holder of it
// can come between.
bool TqelCommandKeyValue::CompareAndSubtract(const char* ns_arg, const char* name_arg,
                                             int32_t expected, int32_t amount) {
  const std::string ns(TextArg(ns_arg)), name(TextArg(name_arg));
  TakeKeyLock(ns, &name);
  Variant read;
  try {
    read = ReadValue(ns, name);
  } catch (...) {
    AbandonKeyLock();
    throw;
  }
  if (read.IsInteger() && read.AsInt64() == expected) {
    // The timeout of 0 means the new value does not expire, whatever the old one had. No try block
    // is needed, as WriteValue gives the lock up itself when it fails.
    WriteValue(ns, name, Variant(int32_t(expected - amount)), 0);  // commits and unlocks
    return true;
  }
  ReleaseKeyLock(true);
  return false;
}

// --- Deleting --------------------------------------------------------------------------

void TqelCommandKeyValue::DeleteKey(const char* ns_arg, const char* name_arg) {
  const std::string ns(TextArg(ns_arg)), name(TextArg(name_arg));
  TakeKeyLock(ns, &name);
  try {
    {
      // Rows without a blob have no cache file, so they are left out. The lookup must come before
      // the delete, which takes the handle with it.
      ComPtr<TqelCustomData> lookup = Command(ns, name);
      lookup->Execute(std::string("SELECT #NULL_TO_Z(HANDLE) AS HANDLE FROM QELSYS_KEY_VALUES") +
                      kWhereKey + " AND VALUE_BLOB IS NOT NULL");
      if (!lookup->GetEof())
        DeleteCacheFile(KeyValueCacheFileName(HandleOf(Field(*lookup, "HANDLE")), ns, name));
      Command(ns, name)->Execute(std::string("#RPL(no) DELETE FROM QELSYS_KEY_VALUES") + kWhereKey);
    }
    // Tells later locks in this call to work in its transaction, where the key is already gone.
    if (in_call_transaction_) NoteChangedInCall(ns, &name);
    ForgetRemembered(ns, &name);
    ReleaseKeyLock(true);
  } catch (...) {
    AbandonKeyLock();
    throw;
  }
}

void TqelCommandKeyValue::ClearNamespace(const char* ns_arg) {
  const std::string ns(TextArg(ns_arg));
  // No name is given, so this takes the lock of the namespace itself.
  TakeKeyLock(ns, nullptr);
  try {
    {
      ComPtr<TqelCustomData> rows = pool_->NewData(alias_);
      rows->SetParamValue("NAMESPACE", Variant(ns));
      rows->Execute(
          "SELECT NAMESPACE,NAME,#NULL_TO_Z(HANDLE) AS HANDLE FROM QELSYS_KEY_VALUES WHERE "
          "NAMESPACE=:NAMESPACE AND VALUE_BLOB IS NOT NULL");
      // A file name is built from handle and key name, so the rows have to be walked before they
      // are deleted.
      for (; !rows->GetEof(); rows->Next())
        DeleteCacheFile(KeyValueCacheFileName(HandleOf(Field(*rows, "HANDLE")), ns,
                                              Field(*rows, "NAME").AsString()));
      ComPtr<TqelCustomData> erase = pool_->NewData(alias_);
      erase->SetParamValue("NAMESPACE", Variant(ns));
      erase->Execute("#RPL(no) DELETE FROM QELSYS_KEY_VALUES WHERE NAMESPACE=:NAMESPACE");
    }
    // Noted once for the namespace, which ChangedInCall then takes as a change of each key in it.
    if (in_call_transaction_) NoteChangedInCall(ns, nullptr);
    ForgetRemembered(ns, nullptr);
    ReleaseKeyLock(true);
  } catch (...) {
    // The namespace's lock ends with a commit even after a failure.
    if (locked_) {
      // Reached when the failure came before the release. An error in releasing is logged, so that
      // the caller gets the first one.
      try {
        ReleaseKeyLock(true);
      } catch (const std::exception& e) {
        WriteLog(-1, std::string("ERROR_KEY_VALUE_UNLOCK:") + e.what());
      }
    }
    throw;
  }
}

}  // namespace qel
