// The local half of the request pipeline: one call of a method in this process, from the
// interface checks to the result, and the nested calls that a running method makes.
#include <nettle/sha2.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/context_bridge.h"
#include "foundation/lasting_text.h"
#include "foundation/hash_of_string.h"
#include "foundation/log_files.h"
#include "foundation/request_end_log.h"
#include "foundation/secret_names.h"
#include "foundation/shared_mon.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "contract/interface_registry.h"
#include "recordset/recordset.h"
#include "recordset/requested_structure.h"
#include "recordset/variant_convert.h"
#include "server/sessions/call_rights.h"
#include "server/pipeline/client_data.h"
#include "server/seams/data_pool_services.h"
#include "server/events/event_controller.h"
#include "server/events/event_manager.h"
#include "foundation/named_pipe_stream.h"
#include "foundation/os_error.h"
#include "server/pipeline/input.h"
#include "server/pipeline/method_extensions.h"
#include "server/methods/method_invoker.h"
#include "server/pipeline/output.h"
#include "server/cache/request_cache.h"
#include "server/pipeline/request_tags.h"
#include "server/seams/script_engine.h"
#include "server/server.h"
#include "server/pipeline/server_command.h"
#include "server/server_errors.h"

namespace qel {
namespace {

// What the repository says of the method. The interface stays valid while it is read
// even when its library reloads meanwhile.
struct InterfaceInfo {
  bool known = false;
  std::string command_text;
  std::vector<std::string> extensions;  // "library.object.method", in name order
  uint8_t contract_type = 0;
  std::string parent;  // "library.object.method" of the method it derives from
  std::vector<TqelFieldOrigin> field_origins;  // the contract's fields that extensions brought
  std::unique_ptr<TQELSymbolDefs> absent_params;  // parameters of the contract the request lacks
  std::unique_ptr<TQELSymbolDefs> declared_params;  // the contract's, when the request types one otherwise
};

// Whether the request holds a parameter of the contract as another kind of value than the
// contract declares (a client without the library sends its values as texts).
bool TypedOtherwise(const TQELSymbolDefs& contract, const TqelRecordset& request) {
  for (int32_t i = 0; i < contract.GetCount(); ++i) {
    const TQELSymbolDef& wanted = contract.GetItem(i);
    const int32_t index = request.GetFieldIndex(wanted.Name());
    if (index < 0) continue;
    const TFieldInfo& sent = request.GetFieldInfo(index);
    if (sent.kind != FieldKindOf(wanted.Format(), wanted.Size(), wanted.Decimals())) return true;
  }
  return false;
}

// A parameter of the method's contract that the caller did not send is null: for the
// parameters of a request made elsewhere (a client's, a worker's, the gateway's) the
// definitions they lack are noted, and the call adds them as null fields, so that a
// script, a native or a JavaScript method reads them as any parameter left empty.
InterfaceInfo ReadInterfaceInfo(const std::string& method, int32_t requested_version,
                                const TqelRecordset* complete, TQELInterface* checked) {
  InterfaceInfo info;
  TQELInterfaces& interfaces = QELInterfaces();
  if (checked == nullptr && interfaces.KnownMissingLibrary(method)) return info;
  // A library that exists but could not be read fails the call: it never runs as unknown.
  // A forwarded call runs the version the master checked, also when a newer one came since.
  TQELInterface* found = checked != nullptr ? checked : interfaces.FindInterfaceOrRaise(method);
  if (found == nullptr) return info;
  info.known = true;
  info.command_text = interfaces.ReadInterface(*found, method, [&](TQELInterface& intf) {
    const uint16_t version = intf.GetVersion();
    if (requested_version != -1 && requested_version != version) {
      throw EqelServerError("Interface version mismatch (" + std::to_string(version) + "," +
                            std::to_string(requested_version) + ") in " + intf.GetFullName());
    }
    if (intf.IsMarkedForDeletion()) {
      throw EqelServerError("The interface " + intf.GetFullName() + " is marked for deletion");
    }
    intf.GetExtensionInterfaces(info.extensions);
    for (const uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
      const TQELSymbolDefs& defs = intf.PreparedDefs(kind, true);
      for (int32_t i = 0; i < defs.GetCount(); ++i) {
        const TQELSymbolDef& def = defs.GetItem(i);
        if (!def.ExtensionOrigin().empty()) info.field_origins.push_back({kind, def.Name(), def.ExtensionOrigin()});
      }
    }
    info.contract_type = intf.GetContractType();
    if (complete != nullptr && complete->GetFieldDefs() != nullptr) {
      const TQELSymbolDefs& contract = intf.PreparedDefs(TQELCustomSymbolDefs::kParamKind, true);
      for (int32_t i = 0; i < contract.GetCount(); ++i) {
        const TQELSymbolDef& wanted = contract.GetItem(i);
        if (complete->GetFieldIndex(wanted.Name()) >= 0) continue;
        if (!info.absent_params) info.absent_params = std::make_unique<TQELSymbolDefs>();
        info.absent_params->AddSymbol(wanted.Name()).AssignAndReindex(wanted, true);
      }
      if (TypedOtherwise(contract, *complete)) {
        info.declared_params = std::make_unique<TQELSymbolDefs>();
        info.declared_params->Assign(contract);
      }
    }
    if (intf.ExtensionKind() == 1 && !intf.ExtensionTarget().empty()) {
      // The parent lives in the base library of the method's (up to its last "!").
      const std::string library = intf.GetLibraryName();
      info.parent = library.substr(0, library.rfind('!')) + "." + intf.ExtensionTarget();
    }
    return intf.GetCommandText();
  });
  if (!info.parent.empty()) {
    TQELInterface* parent = interfaces.FindInterface(info.parent);
    if (parent == nullptr || AnsiSameText(parent->GetFullName(), method)) info.parent.clear();
  }
  // Only interfaces that are extensions of another run after it.
  std::sort(info.extensions.begin(), info.extensions.end(),
            [](const std::string& a, const std::string& b) { return AnsiCompareText(a, b) < 0; });
  info.extensions.erase(std::unique(info.extensions.begin(), info.extensions.end(),
                                    [](const std::string& a, const std::string& b) {
                                      return AnsiSameText(a, b);
                                    }),
                        info.extensions.end());
  std::erase_if(info.extensions, [&](const std::string& name) {
    TQELInterface* extension = interfaces.FindInterface(name);
    return extension == nullptr || extension->ExtensionKind() != 2 ||
           AnsiSameText(extension->GetFullName(), method);
  });
  return info;
}

// Each parameter of the current row, as the trace of a nested call shows it; a password or
// token is never written.
void LogParamValues(TqelRecordset& params) {
  for (int32_t i = 0; i < params.GetFieldCount(); ++i) {
    const TQELSymbolDef& field = params.GetFieldDef(i);
    std::string shown;
    if (IsSecretName(field.Name())) {
      shown = " (hidden)";
    } else if (field.Format() == 'I') {
      shown = " (image)";
    } else if (field.Format() == 'R') {
      shown = " (recordset)";
    } else {
      const Variant value = params.GetFieldValue(i);
      shown = value.IsInterface() ? " (interface)" : VarToText(value).substr(0, 100);
    }
    WriteLog(5, "PARAM_VALUE " + field.Name() + "=" + shown);
  }
}

// The request cache's checksum of a call: the first 112 bits of a SHA-256 over everything
// that shapes its answer (method, version, identity and row filter, data source, limits,
// requested structure and every parameter row), as 28 hexadecimal digits, so that the
// key and the result file's name fit the index's fields and two calls never share one.
std::string CacheKeyOf(const std::string& method, int32_t version, const std::vector<std::string>& parts,
                       TqelRecordset& params) {
  sha256_ctx context;
  sha256_init(&context);
  auto add = [&](std::string_view text) {
    const uint32_t size = static_cast<uint32_t>(text.size());
    const uint8_t length[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                               static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    sha256_update(&context, sizeof length, length);
    sha256_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  };
  add(method);
  add(std::to_string(version));
  for (const std::string& part : parts) add(part);
  TqelStream& data = params.DataStream();
  const int64_t size = data.Size();
  add(std::to_string(size));
  data.Seek(0, SeekOrigin::kBeginning);
  char piece[4096];
  for (int64_t done = 0; done < size;) {
    const int64_t got = data.Read(piece, std::min<int64_t>(sizeof piece, size - done));
    if (got <= 0) break;
    sha256_update(&context, static_cast<size_t>(got), reinterpret_cast<const uint8_t*>(piece));
    done += got;
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static const char kHex[] = "0123456789ABCDEF";
  std::string key;
  for (int i = 0; i < 14; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 15];
  }
  return key;
}

// The parameter row of a step that runs beside the call (its parent or an extension): the
// call's tags, the fields of the work recordset's current row (none when null), then the
// call's parameters of the same names.
std::unique_ptr<TqelRecordset> ExtensionStepParameters(const std::string& method,
                                                       TqelRecordset& params,
                                                       TqelRecordset* work) {
  auto step = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  step->SetStructure(method);
  step->SetName(method);
  step->Tags().Assign(params.Tags());
  step->Append();
  auto copy = [&step](TqelRecordset& from) {
    for (int32_t i = 0; i < from.GetFieldCount(); ++i) {
      const int32_t target = step->GetFieldIndex(from.GetFieldDef(i).Name());
      if (target < 0 || from.IsFieldNull(i)) continue;
      step->WriteField(target, from.GetFieldValue(i));
    }
  };
  if (work != nullptr) copy(*work);
  copy(params);
  step->Post();
  if (step->GetRecordCount() == 0) step->AppendValues({});  // a row left unchanged is not posted
  return step;
}

std::string RefreshDateText() {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local);
  return text;
}

}  // namespace

void TqelServerCommand::RefuseUnshapedCall(const std::string& method, bool contract_known,
                                           TqelRecordset& params) {
  if (contract_known || TqelMethod::Exists(method) ||
      !params.Tags().TagView(request_tags::kRequested).empty())
    return;
  static const std::string& prefix = LastingAnsi("Interface ");
  static const std::string& suffix = LastingAnsi(" não encontrada no servidor");
  throw Exception(prefix + method + suffix);
}

void TqelServerCommand::RefuseMisfitStructure(const std::string& method, bool contract_known,
                                              bool script, TqelRecordset& params) {
  const std::string_view requested = params.Tags().TagView(request_tags::kRequested);
  if (!contract_known || requested.empty()) return;
  const std::unique_ptr<TQELSymbolDefs> own = TQELSymbolDefs::CreateForInterface(method, true, 0);
  std::unique_ptr<TQELSymbolDefs> asked;
  try {
    asked = ReadRequestedStructure(requested);
  } catch (const std::exception&) {
    throw Exception("The result structure sent for " + method + " cannot be read");
  }
  // A method that is no script writes its fields itself: it needs all of them.
  const std::string misfit = RequestedStructureMisfit(*own, *asked, !script);
  if (!misfit.empty())
    throw Exception("The result structure sent for " + method + " does not fit its answer: " + misfit);
}

// The state of one RunLocal.
struct TqelServerCommand::LocalCall {
  LocalCall(TClientData& request, std::unique_ptr<TqelRecordset>& result,
            std::unique_ptr<TqelScriptEngine>& engine)
      : request(request), result(result), engine(engine) {}

  TClientData& request;
  std::unique_ptr<TqelRecordset>& result;
  std::unique_ptr<TqelScriptEngine>& engine;
  bool engine_made_here = false;
  bool result_made_here = false;
  std::string method;
  InterfaceInfo intf;
  int32_t fetch_limit = 0;
  int32_t script_rows = 0;  // the rows the script's result gave the output
  ComPtr<TqelInput> input;
  ComPtr<TqelOutput> output;
  ComPtr<IqelDataPool> pool;
  ComPtr<IqelDataPool> put_aside_pool;
  bool pool_set_aside = false;
  ComPtr<IUnknown> previous_caller;
  std::string checksum;
  std::string cache_key;  // the request cache's checksum of this call
  int64_t start_ticks = 0;
  int32_t class_id = 0;  // of the method's class, when it has extensions or a parent
  int32_t parent_class_id = 0;  // of the parent's class
  std::unique_ptr<TqelRecordset> parent_result;  // the parent's rows of the current parameter row
  std::vector<TqelFieldExtension> field_extensions;  // named by fields, run after the listed ones
  TqelCallTables tables;  // the temporary tables of a table kind, for every parameter row
};

void TqelServerCommand::RunLocal(TClientData& request, std::unique_ptr<TqelRecordset>& result,
                                 bool new_pool, std::unique_ptr<TqelScriptEngine>& engine) {
  ++nesting_depth_;
  stage_.store(kStageRunning);
  LocalCall call(request, result, engine);
  call.method = request.MethodName();
  call.start_ticks = GetTimerTicks();

  WriteLog(5, "READING_INTERFACE_INFO_START");
  TQELInterface* const checked = nesting_depth_ == 1 ? checked_interface_ : nullptr;
  checked_interface_ = nullptr;
  call.intf = ReadInterfaceInfo(call.method, request.Header().InterfaceVersion(),
                                request.OwnsParameters() ? &request.Parameters() : nullptr, checked);
  RefuseUnshapedCall(call.method, call.intf.known, request.Parameters());
  RefuseMisfitStructure(call.method, call.intf.known, !call.intf.command_text.empty(),
                        request.Parameters());
  if (call.intf.absent_params) request.Parameters().AddAbsentFields(*call.intf.absent_params);
  // Each value is read by the type the method declares, or the call is refused naming it.
  if (call.intf.declared_params) request.Parameters().RetypeFields(*call.intf.declared_params);
  WriteLog(5, "SETTING_UP_REQUEST");

  TqelRecordset& params = request.Parameters();
  const std::string limit_tag = params.Tags().GetTag(request_tags::kFetchLimit);
  const int32_t default_limit =
      request.Header().CallMode() == 3 ? request.Header().RowsPerReply() : 0;
  call.fetch_limit =
      limit_tag.empty() ? default_limit : platform::StrToIntDef(limit_tag, default_limit);

  call.input = TqelInput::Create(request.Header().CallId(), params, request.Peer(),
                                 request.ContextText().empty() ? nullptr : &request.ContextTags(),
                                 call.method, server_, &caller_);
  call.input->SetStopHook([this] { return !cancelled_.load(); });

  // The bridge makes the call's input the thread's request context for the logs.
  ContextBridge& bridge = ContextBridge::Instance();
  const bool bridge_bound = nesting_depth_ == 1 && bridge.ContextAvailable();
  std::optional<ScopedRequestContext> context_scope;

  struct Finally {
    TqelServerCommand& command;
    LocalCall& call;
    bool bridge_bound;
    std::optional<ScopedRequestContext>& context_scope;
    ~Finally() {
      if (call.input) call.input->SetEventManager(nullptr);
      if (bridge_bound) {
        try {
          command.LogRequestEnd(call);
        } catch (...) {
        }
        context_scope.reset();
      }
      if (call.input) call.input->ClearHooks();
      call.output.Reset();
      if (call.pool) {
        try {
          call.pool->SetCaller(call.previous_caller.Get());
        } catch (...) {
        }
      }
      if (call.pool_set_aside) {
        std::lock_guard guard(command.lock_);
        command.data_pool_ = std::move(call.put_aside_pool);
      }
      call.input.Reset();
      --command.nesting_depth_;
    }
  } finally{*this, call, bridge_bound, context_scope};

  if (bridge_bound) {
    context_scope.emplace(static_cast<IqelInput*>(call.input.Get()),
                          static_cast<LogContext*>(call.input.Get()), bridge);
    if (IsLogLevelEnabled(1)) {
      const TQELCustomSymbolDefs* defs = params.GetFieldDefs();
      WriteLog(1, "REQUEST_START COMMAND:" + call.method + "." +
                      std::to_string(defs != nullptr ? defs->GetVersion() : 0) +
                      " USERNAME:" + user_name_ + " GROUP:" + user_group_ +
                      " CALLER:" + ClientAddress());
    }
  }
  if (current_input_ != nullptr) call.input->AddToNameList(current_input_->NameListText().c_str());
  // The table of a parent's or an extension's rows is named by the pipeline alone: a
  // script expands it into its statements.
  if (nesting_depth_ == 1 && !params.Tags().TagView(extension_tags::kParentResult).empty())
    params.Tags().SetTag(extension_tags::kParentResult, "");

  const std::string cache_type = params.Tags().GetTag(request_tags::kCacheType);
  const bool invalidate_cache = cache_type == "1";
  const bool force_cache = cache_type == "2";
  if ((server_ != nullptr && server_->CacheEnabled()) || invalidate_cache || force_cache) {
    const auto crc = static_cast<uint32_t>(call.input->GetParamsCrc());
    const uint32_t filter = HashOfString(call.input->LookupTag(request_tags::kDataFilter));
    call.checksum = std::to_string(crc) + "-" + std::to_string(filter) + "-0";
    WriteLog(5, [&] {
      return "PARAM_CHECKSUM:" + call.checksum + " FOR:" + call.method +
             " FORCE_CACHE:" + (force_cache ? "1" : "0") +
             " INVALIDATE_CACHE:" + (invalidate_cache ? "1" : "0");
    });
  }
  call.input->SetTag(request_tags::kSysLimit,
                     call.fetch_limit > 0 ? std::to_string(call.fetch_limit).c_str() : "");
  user_name_ = call.input->UserName();
  user_group_ = call.input->UserGroup();
  PublishIdentity();

  auto make_result = [&] {
    result = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
    call.result_made_here = true;
    // Fields the caller asks for replace the contract's, which are then not copied at all.
    const std::string_view requested = params.Tags().TagView(request_tags::kRequested);
    if (call.intf.known && requested.empty()) result->SetStructure(call.method);
    result->SetName(call.method);
    if (!requested.empty()) result->SetFieldDefs(ReadRequestedStructure(requested));
  };

  TRequestCache* const cache = server_ != nullptr ? server_->RequestCache() : nullptr;
  // Every process that runs a client's call looks it up: the master for what it runs
  // itself, a worker for what the master forwarded to it.
  const bool cache_here = server_ != nullptr && server_->CacheEnabled() && nesting_depth_ == 1;
  const int32_t version = request.Header().InterfaceVersion();
  if (cache != nullptr && !call.checksum.empty() && (cache_here || force_cache || invalidate_cache)) {
    const TqelTagBag& tags = params.Tags();
    call.cache_key = CacheKeyOf(
        call.method, version,
        {user_name_, user_group_, call.input->LookupTag(request_tags::kDataFilter),
         tags.GetTag(request_tags::kDefaultDataSource), std::to_string(call.fetch_limit),
         tags.GetTag(request_tags::kRequested), tags.GetTag(request_tags::kDynamic)},
        params);
  }
  if (!call.cache_key.empty() && !invalidate_cache && (force_cache || cache_here)) {
    TRequestCache::TValidityCheck check;
    if (!force_cache) {
      // A stored result is current while every table it was read from keeps its version.
      check = [versioner = server_->ResourceVersioner()](const TqelTagBag& stored) {
        return versioner != nullptr &&
               versioner->CheckVersions(stored.GetTag(request_tags::kCacheData));
      };
    }
    // A reply form is enough for a client's call whose result nothing else reads (the
    // master records the calls of the transaction log from the result).
    TReplyWish wish;
    const bool wished = reply_save_ != nullptr && nesting_depth_ == 1 && !result &&
                        (forwarded_ || server_->TransactionLog() == nullptr);
    if (wished) {
      wish.stamp = (QELInterfaces().ReloadCount() << 1) | (call.intf.known ? 1u : 0u);
      wish.save = reply_save_;
    }
    // The call's own structure is made only for a stored form that does not bring one.
    if (cache->Lookup(
            call.method, version, call.cache_key, check, result, [&] {
              if (!result) make_result();
            },
            wished ? &wish : nullptr)) {
      stored_reply_ = std::move(wish.reply);
      WriteLog(5, [&] { return "CACHE_HIT " + call.method + " KEY:" + call.cache_key; });
      return;
    }
  }

  if (new_pool) {
    std::lock_guard guard(lock_);
    call.put_aside_pool = std::move(data_pool_);
    call.pool_set_aside = true;
  }
  call.pool = AcquirePool(call);
  call.pool->GetCaller(call.previous_caller.Receive());
  call.pool->SetCaller(static_cast<IqelInput*>(call.input.Get()));
  if (server_ != nullptr && server_->EventManager() != nullptr) {
    const ComPtr<IqelEventManager> controller(
        new TqelEventController(server_->EventManager(), call.input.Get(), call.pool.Get()));
    call.input->SetEventManager(controller.Get());
  }

  if (!result) make_result();
  call.output = TqelOutput::Create(*result, [this](TqelOutput&, int32_t& interval, bool& go_on) {
    go_on = !cancelled_.load();
    if (interval == 0) interval = 10000;
  });
  call.output->SetMaxRows(call.fetch_limit);

  if (!call.intf.field_origins.empty()) {
    call.field_extensions =
        FieldNamedExtensions(call.method, call.intf.extensions, call.intf.field_origins, params, *result);
  }
  // Before the call's own transaction takes a connection: the class id is read in a
  // context of its own, which must not wait for a connection this call holds.
  if (!call.intf.extensions.empty() || !call.field_extensions.empty() || !call.intf.parent.empty()) {
    ComPtr<IqelString> alias_text;
    call.pool->GetDefaultAlias(alias_text.Receive());
    const std::string alias = ToStdString(alias_text.Get());
    call.class_id = TqelClassIds::Instance().ClassIdOf(alias, call.method);
    if (!call.intf.parent.empty())
      call.parent_class_id = TqelClassIds::Instance().ClassIdOf(alias, call.intf.parent);
  }

  if (nesting_depth_ == 1) call_wrote_ = false;
  try {
    call.pool->StartTransaction();
    RunRows(call);
    if (call.engine_made_here) call.engine.reset();
    call.pool->Commit();
    // A nested call in a pool of its own wrote for its caller too.
    if (DataPoolServices().PoolWrote(call.pool.Get())) call_wrote_ = true;
  } catch (...) {
    // Whatever a method throws, its transaction does not stay open. The method's own
    // commands end first, as they do before a commit: what they still do on their way
    // out is rolled back with the rest, and their connections go back with the rollback.
    if (call.result_made_here) {
      call.output.Reset();
      result.reset();
    }
    if (call.engine_made_here) {
      try {
        call.engine.reset();
      } catch (...) {
      }
    }
    try {
      call.pool->Rollback();
    } catch (...) {
    }
    try {
      if (DataPoolServices().PoolWrote(call.pool.Get())) call_wrote_ = true;
    } catch (...) {
    }
    try {
      throw;
    } catch (const std::exception& e) {
      WriteLog(1, std::string("ERROR:") + e.what());
    } catch (...) {
      WriteLog(1, "ERROR:unknown exception");
    }
    throw;
  }
  call.output->SetTag(request_tags::kCacheParamsCrc, call.checksum.c_str());
  call.output->SetTag(request_tags::kLockWarning, session_message_.c_str());
  if (!call.cache_key.empty()) SaveToRequestCache(call, *cache, force_cache || invalidate_cache);
}

// Only results read from versioned tables, and nothing written, are kept, unless the
// request asks for the cache itself.
void TqelServerCommand::SaveToRequestCache(LocalCall& call, TRequestCache& cache, bool asked) {
  if (call_wrote_) {
    // What the call wrote may have changed the answer an earlier call left under its key,
    // through tables no version tells of.
    TCacheRecord record;
    record.method = call.method;
    record.checksum = call.cache_key;
    if (record.Fits()) cache.Invalidate(record);
    WriteLog(5, [&] { return "CACHE_NOT_SAVED_WRITTEN " + call.method + " KEY:" + call.cache_key; });
    return;
  }
  ComPtr<IqelString> versions;
  const bool any = call.pool->GetPendingVersions(versions.Receive());
  if (!any && !asked) return;
  // The version list is binary: it goes into the result's tags whole, not as C text.
  call.result->Tags().SetTag(request_tags::kCacheData, ToStdString(versions.Get()));
  call.result->Tags().SetTag(request_tags::kCacheRefreshDate, RefreshDateText());
  const std::string tag = call.request.Parameters().Tags().GetTag(request_tags::kCacheTag);
  if (cache.Save(call.cache_key, tag, *call.result, call.request.Header().InterfaceVersion()))
    WriteLog(5, [&] { return "CACHE_SAVED " + call.method + " KEY:" + call.cache_key; });
}

ComPtr<IqelDataPool> TqelServerCommand::AcquirePool(LocalCall& call) {
  {
    std::lock_guard guard(lock_);
    if (data_pool_) return data_pool_;
  }
  SharedMon()->SetThreadInfo((call.method + " by " + user_name_ + " from " + ClientAddress()).c_str());
  const int32_t intent =
      platform::StrToIntDef(call.request.Parameters().Tags().GetTag(request_tags::kIntent), 0);
  // The command's caller is how the pool's scripts make nested calls (#CALL).
  ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(
      &caller_, server_ != nullptr ? server_->ResourceVersioner() : nullptr, intent);
  std::string alias = call.request.Parameters().Tags().GetTag(request_tags::kDefaultDataSource);
  pool->SetDefaultAlias(alias.c_str());
  WriteLog(5, [&] { return "DATAPOOL_CREATED DATASOURCE=" + alias; });
  const std::string& blob = call.request.ContextText();
  pool->SetSessionBlob(blob.data(), static_cast<int32_t>(blob.size()));
  std::lock_guard guard(lock_);
  data_pool_ = pool;
  return pool;
}

void TqelServerCommand::RunRows(LocalCall& call) {
  TqelRecordset& params = call.request.Parameters();
  const int32_t rows = params.GetRecordCount();
  for (int32_t row = 0; row < rows; ++row) {
    params.SetRecNo(row);
    TqelInput* previous = current_input_;
    current_input_ = call.input.Get();
    try {
      RunOneRow(call);
    } catch (...) {
      current_input_ = previous;
      throw;
    }
    current_input_ = previous;
  }
}

void TqelServerCommand::RunOneRow(LocalCall& call) {
  const int32_t rows_before = call.result->GetRecordCount();
  if (!call.intf.parent.empty()) RunParent(call);
  if (call.intf.contract_type == method_kinds::kVoid) {
    WriteLog(5, "VOID_METHOD_BODY");
  } else if (!call.intf.command_text.empty()) {
    if (!call.engine) {
      call.engine = CreateScriptEngine(call.pool.Get());
      call.engine_made_here = true;
    }
    WriteLog(5, "START_EXECUTION_SCRIPT");
    call.engine->Execute(call.intf.command_text);
    const ComPtr<IqelData> result = call.engine->Result();
    if (result) call.output->AddResult(result.Get());
  } else {
    WriteLog(5, "START_EXECUTION_LIB");
    TqelMethod method(call.method);
    WriteLog(5, "CALLING_EXECUTION_LIB");
    method.Execute(call.input.Get(), call.output.Get(), call.pool.Get());
  }
  WriteLog(1, "FLUSHING_RESULTS");
  call.output->Flush();
  // Counted while the flush read the script's result.
  if (!call.intf.command_text.empty() && call.engine) call.script_rows = call.engine->RowCount();
  if (call.parent_result && call.intf.contract_type == method_kinds::kMergeParent)
    MergeParentResult(call, rows_before);
  call.parent_result.reset();
  if (!call.intf.extensions.empty() || !call.field_extensions.empty()) {
    WriteLog(1, "RUNNIG EXTENSIONS");
    RunExtensions(call, rows_before);
  }
  call.output->SetTag(request_tags::kTransactionUsed, call.pool->GetDataChanged() ? "1" : "0");
  RunListeners(call);
}

// The event named after the method fires the listeners that its arguments match.
void TqelServerCommand::RunListeners(LocalCall& call) {
  TEventManager* const events = server_ != nullptr ? server_->EventManager() : nullptr;
  if (events == nullptr) return;
  const int32_t version = platform::StrToIntDef(
      call.request.Parameters().Tags().GetTag(request_tags::kHasListeners), 0);
  if (version <= 0) return;
  ComPtr<IqelString> alias_text;
  call.pool->GetDefaultAlias(alias_text.Receive());
  const std::string alias = ToStdString(alias_text.Get());
  // Only a configured data source can hold listeners (system methods run on none).
  if (alias.empty() || !DataPoolServices().IsKnownDataSource(alias)) return;
  try {
    // Over the call's own data pool: the call holds its connection while it asks.
    if (!events->HasListeners(alias, call.method, version, call.pool.Get())) return;
    WriteLog(1, "RUNNIG LISTENERS");
    const TEventStorePtr store = DataPoolServices().CreateEventStore(alias, call.pool.Get());
    if (!store) return;
    bool fired = false, has_events = false;
    events->TriggerEvent(*store, call.input->GetRequestId(), call.pool.Get(), call.output.Get(),
                         *call.input, call.method, fired, has_events);
  } catch (const ENamedPipeError& e) {
    const std::string text = "Conn Error at TriggerEvent in " + call.method + ":" + e.what();
    WriteLog(0, text, "EVM");
    throw EqelServerError(text);
  } catch (const EOSError& e) {
    const std::string text = "Conn Error at TriggerEvent in " + call.method + ":" + e.what();
    WriteLog(0, text, "EVM");
    throw EqelServerError(text);
  }
}

// Each extension runs after the method for the same object, in the call's transaction.
// Without a table kind, the fields of its first row join the first row this parameter row
// gave the result. With one, the rows pass from step to step through temporary tables:
// each extension reads the rows of the step before from the table named by its tag
// "parent_result" and writes its own into the next table (or, the last one, into the
// method's result).
void TqelServerCommand::RunExtensions(LocalCall& call, int32_t first_row) {
  TqelRecordset& params = call.request.Parameters();
  TqelRecordset& result = *call.result;
  const bool has_row = result.GetRecordCount() > first_row;
  const bool identity_from_result = call.intf.contract_type == method_kinds::kCreate && has_row;
  if (has_row) result.SetRecNo(first_row);
  TqelObjectIdentity object = identity_from_result ? ObjectIdentityOf(result) : ObjectIdentityOf(params);
  if (identity_from_result && object.key.empty()) object = ObjectIdentityOf(params);
  bool table_mode = method_kinds::IsTableKind(call.intf.contract_type);
  // The method's own extensions, then those its fields name.
  std::vector<std::string> extensions = call.intf.extensions;
  for (const TqelFieldExtension& named : call.field_extensions) {
    extensions.push_back(named.name);
    table_mode = table_mode || method_kinds::IsTableKind(named.contract_type);
  }
  // A table holds the method's own fields and those of the extensions that ran into it.
  auto ran_before = [&extensions](size_t steps) {
    return [&extensions, steps](const std::string& origin) {
      for (size_t k = 0; k < steps && k < extensions.size(); ++k)
        if (AnsiSameText(extensions[k], origin)) return true;
      return false;
    };
  };
  std::string current;  // the table of the rows of the step before
  std::string current_columns;
  bool previous_made_table = false;
  bool merged = false;
  for (size_t step = 0; step < extensions.size(); ++step) {
    const std::string& extension = extensions[step];
    if (identity_from_result) result.SetRecNo(first_row);
    std::unique_ptr<TqelRecordset> extension_params =
        ExtensionStepParameters(extension, params, identity_from_result ? &result : nullptr);
    WriteClassTags(extension_params->Tags(), call.class_id, call.method, object);
    extension_params->Tags().SetTag(extension_tags::kParentResult, "");
    WriteLog(1, "RUNNING_EXTENSION NAME:" + extension);
    if (!table_mode) {
      TExtensionClientData request(std::move(extension_params), call.request.ContextText());
      std::unique_ptr<TqelRecordset> extension_result;
      std::unique_ptr<TqelScriptEngine> engine;
      RunLocal(request, extension_result, false, engine);
      if (!has_row || !extension_result || extension_result->GetRecordCount() == 0) continue;
      extension_result->SetRecNo(0);
      result.SetRecNo(first_row);
      for (int32_t i = 0; i < extension_result->GetFieldCount(); ++i) {
        const int32_t target = result.GetFieldIndex(extension_result->GetFieldDef(i).Name());
        if (target < 0) continue;
        if (extension_result->IsFieldNull(i)) {
          result.SetFieldNull(target);
        } else {
          result.WriteField(target, extension_result->GetFieldValue(i));
        }
      }
      result.UpdateRow();
      merged = true;
      continue;
    }
    if (!previous_made_table) {
      if (current.empty()) {
        current_columns = ResultTableColumns(result, ran_before(0));
        current = call.tables.Acquire(*call.pool, call.method, current_columns);
      }
      FillResultTable(*call.pool, current, ResultTableColumnNames(current_columns), result, first_row);
    }
    RemoveRowsFrom(result, first_row);
    extension_params->Tags().SetTag(extension_tags::kParentResult, current);
    std::string target;
    std::string target_columns;
    if (step + 1 < extensions.size()) {
      target_columns = ResultTableColumns(result, ran_before(step + 1));
      target = call.tables.Acquire(*call.pool, call.method + std::to_string(step + 1), target_columns);
    } else {
      extension_params->Tags().SetTag(request_tags::kFetchLimit, std::to_string(call.fetch_limit));
    }
    TExtensionClientData request(std::move(extension_params), call.request.ContextText());
    std::unique_ptr<TqelScriptEngine> engine;
    if (ScriptEngineAvailable()) {
      engine = CreateScriptEngine(call.pool.Get());
      engine->SetCurrentTable(target);
    }
    RunLocal(request, call.result, false, engine);
    previous_made_table = !target.empty() && engine && engine->Materialized();
    if (!target.empty()) {
      current = target;
      current_columns = target_columns;
    }
  }
  if ((merged || table_mode) && result.GetRecordCount() > 0) result.SetRecNo(0);
  WriteLog(1, "END_RUNNING_EXTENSION METHOD:" + call.method);
}

// The parent of a derived method runs first, for the same parameters, in the call's
// transaction; the object it worked on and its class become the call's tags.
void TqelServerCommand::RunParent(LocalCall& call) {
  TqelRecordset& params = call.request.Parameters();
  const std::string& parent = call.intf.parent;
  WriteLog(1, "RUNNING_INHERITED_EXTENSION NAME:" + parent);
  TClientData request(ExtensionStepParameters(parent, params, nullptr), call.request.ContextText());
  const bool table_mode = method_kinds::IsTableKind(call.intf.contract_type);
  std::unique_ptr<TqelScriptEngine> engine;
  std::string table;
  std::string columns;
  if (table_mode) {
    TqelRecordset shape(TStructureKind::kResultFields);
    shape.SetStructure(parent);
    columns = ResultTableColumns(shape, [](const std::string&) { return true; });
    table = call.tables.Acquire(*call.pool, parent, columns);
    if (ScriptEngineAvailable()) {
      engine = CreateScriptEngine(call.pool.Get());
      engine->SetCurrentTable(table);
    }
  }
  call.parent_result.reset();
  RunLocal(request, call.parent_result, false, engine);
  if (!call.parent_result) call.parent_result = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  TqelRecordset& parent_rows = *call.parent_result;
  const bool create = call.intf.contract_type == method_kinds::kCreate;
  if (parent_rows.GetRecordCount() > 0) parent_rows.SetRecNo(0);
  TqelObjectIdentity object = create ? ObjectIdentityOf(parent_rows) : ObjectIdentityOf(params);
  if (create && object.key.empty()) object = ObjectIdentityOf(params);
  if (table_mode) {
    if (!engine || !engine->Materialized())
      FillResultTable(*call.pool, table, ResultTableColumnNames(columns), parent_rows, 0);
    params.Tags().SetTag(extension_tags::kParentResult, table);
    RemoveRowsFrom(parent_rows, 0);
  }
  WriteClassTags(params.Tags(), call.parent_class_id, parent, object);
  if (create) {
    RecordInstance(*call.pool, params.Tags().GetTag(extension_tags::kClass),
                   params.Tags().GetTag(extension_tags::kObject), call.class_id);
  }
  WriteLog(1, "END_RUNNING_INHERITED_EXTENSION METHOD:" + call.method);
}

// The parent's single row fills what the method's single row of this parameter row left
// null or empty.
void TqelServerCommand::MergeParentResult(LocalCall& call, int32_t first_row) {
  TqelRecordset& result = *call.result;
  TqelRecordset& parent_rows = *call.parent_result;
  const int32_t own_rows = result.GetRecordCount() - first_row;
  if (own_rows > 1 || parent_rows.GetRecordCount() > 1) {
    const std::string& name = own_rows > 1 ? call.method : call.intf.parent;
    throw EqelServerError(Ansi("A consulta ") + name +
                          Ansi(" retornou mais de um registro, não é possível unir as consultas!"));
  }
  if (own_rows == 0 || parent_rows.GetRecordCount() == 0) return;
  parent_rows.SetRecNo(0);
  result.SetRecNo(first_row);
  bool changed = false;
  for (int32_t i = 0; i < parent_rows.GetFieldCount(); ++i) {
    const int32_t target = result.GetFieldIndex(parent_rows.GetFieldDef(i).Name());
    if (target < 0 || parent_rows.IsFieldNull(i)) continue;
    if (!result.IsFieldNull(target)) {
      const Variant own = result.GetFieldValue(target);
      if (!own.IsEmpty() && (own.IsInterface() || !VarToText(own).empty())) continue;
    }
    result.WriteField(target, parent_rows.GetFieldValue(i));
    changed = true;
  }
  if (changed) result.UpdateRow();
  result.SetRecNo(0);
}

// Both lines go as their parts: the log writer puts the text together.
void TqelServerCommand::LogRequestEnd(const LocalCall& call) {
  const int64_t elapsed = ElapsedMilliseconds(call.start_ticks);
  std::string description = Description();
  std::string address = ClientAddress();
  if (IsLogLevelEnabled(1))
    WriteRequestEndLog(1, "REQUEST_END ", description, RequestId(), address, elapsed);
  WriteClosingLine();  // one still held from an earlier call goes first
  if (!closing_line_) closing_line_ = std::make_unique<LogEntry>();
  if (!CaptureRequestEndLine(0, "REQUEST ", std::move(description), RequestId(),
                             std::move(address), elapsed, CallsLogName(elapsed), *closing_line_))
    return;
  closing_line_held_ = true;
  if (!defer_closing_line_) WriteClosingLine();
}

void TqelServerCommand::WriteClosingLine() {
  if (!closing_line_held_) return;
  closing_line_held_ = false;
  WriteCapturedLine(std::move(*closing_line_));
  *closing_line_ = LogEntry();
}

void TqelServerCommand::CallNested(TqelRecordset& params, const std::string& context,
                                   bool new_pool, std::unique_ptr<TqelRecordset>& result) {
  const std::string call_context = NestedContext(context);
  const std::string saved_stack = call_stack_;
  const std::string callee = params.GetName();
  // A method may call others its caller's group was not granted, but never the security
  // library for a caller who may not.
  if (IsSecurityLibraryMethod(callee)) CheckCallRights(call_rights_, callee);
  const bool trace = IsLogLevelEnabled(2);
  const int64_t start = GetTimerTicks();
  if (trace) {
    call_stack_ += " > " + callee;
    WriteLog(2, "CALL_START STACK:" + call_stack_);
    if (IsLogLevelEnabled(5)) LogParamValues(params);
    WriteLog(2, "CALL_RUN");
  }
  if (current_input_ != nullptr) {
    TqelTagBag& caller_tags = current_input_->Params().Tags();
    TqelTagBag& tags = params.Tags();
    for (const char* name : {request_tags::kIntent, request_tags::kDescription,
                             request_tags::kDefaultDataSource}) {
      if (tags.GetTag(name).empty()) tags.SetTag(name, caller_tags.GetTag(name));
    }
  }
  // A nested call that names its data source switches the pool's default for the call.
  ComPtr<IqelDataPool> pool;
  {
    std::lock_guard guard(lock_);
    pool = data_pool_;
  }
  std::string previous_alias;
  const std::string alias = params.Tags().GetTag(request_tags::kDefaultDataSource);
  bool switched = false;
  if (pool && !new_pool && !alias.empty()) {
    ComPtr<IqelString> current;
    pool->GetDefaultAlias(current.Receive());
    previous_alias = ToStdString(current.Get());
    if (previous_alias != alias) {
      pool->SetDefaultAlias(alias.c_str());
      switched = true;
    }
  }
  try {
    TClientData request(params, call_context);
    std::unique_ptr<TqelScriptEngine> engine;
    RunLocal(request, result, new_pool, engine);
  } catch (const std::exception& e) {
    if (switched) pool->SetDefaultAlias(previous_alias.c_str());
    WriteLog(0, "CALL_ERROR STACK:" + call_stack_ + " ERROR:" + e.what(), "FAULTS");
    call_stack_ = saved_stack;
    throw;
  }
  if (switched) pool->SetDefaultAlias(previous_alias.c_str());
  if (trace) {
    WriteLog(2, "CALL_END STACK:" + call_stack_ + " TIME:" +
                    std::to_string(ElapsedMilliseconds(start)));
  }
  call_stack_ = saved_stack;
}

std::unique_ptr<TqelRecordset> TqelServerCommand::RunMethod(
    const std::string& name, const std::vector<std::string>& param_names, bool force_forward,
    const std::vector<Variant>& values) {
  std::string alias;
  std::string method = name;
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    alias = name.substr(0, colon);
    method = name.substr(colon + 1);
  }
  if (!param_names.empty() && param_names.size() != values.size()) {
    throw Exception("Parameter list and names don't match");
  }
  TqelRecordset params(TStructureKind::kParameters);
  params.SetStructure(method);
  params.SetName(method);
  if (values.empty()) {
    params.AppendValues({});  // the one row, all null: a row left unchanged is not posted
  } else {
    params.Append();
    for (size_t i = 0; i < values.size(); ++i) {
      if (param_names.empty()) {
        params.SetFieldValue(static_cast<int32_t>(i), values[i]);
      } else {
        params.SetFieldValueByName(param_names[i], values[i]);
      }
    }
    params.Post();
  }
  if (!alias.empty()) params.Tags().SetTag(request_tags::kDefaultDataSource, alias);
  return RunRecordset(params, {}, force_forward);
}

}  // namespace qel
