// The names of the tags the request pipeline reads and writes: request tags on the
// parameter recordset, result tags on the result, and the client tags of the call context.
#pragma once

namespace qel::request_tags {

inline constexpr char kDescription[] = "QELREQUEST/DESCRIPTION/1.0";
inline constexpr char kDefaultDataSource[] = "QELREQUEST/DEFAULTDS/1.0";
inline constexpr char kFetchLimit[] = "QELREQUEST/FETCHLIMIT/1.0";
inline constexpr char kCacheType[] = "QELREQUEST/CACHETYPE/1.0";
inline constexpr char kCacheTag[] = "QELREQUEST/CACHETAG/1.0";
inline constexpr char kIntent[] = "QELREQUEST/INTENT/1.0";
inline constexpr char kDynamic[] = "QELRESULT/DYNAMIC/1.0";
inline constexpr char kRequested[] = "QELRESULT/REQUESTED/1.0";
inline constexpr char kLockWarning[] = "QELRESULT/LOCKWARN/1.0";
inline constexpr char kHasListeners[] = "QELEVENTS/HASLISTENERS/1.0";
inline constexpr char kTraceLevel[] = "QELTRACE/LEVEL/1.0";
inline constexpr char kTraceLimit[] = "QELTRACE/LIMIT/1.0";
inline constexpr char kTraceType[] = "QELTRACE/TYPE/1.0";
inline constexpr char kCacheData[] = "QELCACHE/DATA/1.0";
inline constexpr char kCacheRefreshDate[] = "QELCACHE/REFRESHDATE/1.0";
inline constexpr char kCacheParamsCrc[] = "QELCACHE/PARAMSCRC/1.0";
inline constexpr char kTransactionUsed[] = "TRANSACTION_USED";
inline constexpr char kSysLimit[] = "QELSYS_LIMIT";

inline constexpr char kClientUserName[] = "client_username";
inline constexpr char kClientUserGroup[] = "client_usergroup";
inline constexpr char kClientAppName[] = "client_appname";
inline constexpr char kClientIsAdmin[] = "client_is_admin";
inline constexpr char kClientWorkstationId[] = "client_wsid";
inline constexpr char kClientSessionId[] = "client_sessionid";
inline constexpr char kClientIpAddress[] = "client_ipaddress";
inline constexpr char kDataFilter[] = "castelwyne_data_filter";
// "1" on a call the broker makes itself on behalf of a session (the HTTP gateway's
// multidimensional queries): methods kept to administrators let it through. Only the
// master sets it, on a command whose caller is the broker; a client's is cleared.
inline constexpr char kBrokerOwnCall[] = "qel_broker_own_call";
// Who a call forwarded to a worker runs for ("broker", "anonymous", "user",
// "administrator"), as the master judged its caller: the worker judges the call's nested
// calls by it. The master writes it on every request it sends to a worker, over whatever
// the request held; a client's is cleared.
inline constexpr char kCallerKind[] = "qel_caller_kind";
// "1" on the calls of a session the HTTP gateway made for one request (an anonymous call,
// Basic credentials, a token): the worker that runs such a call ends its session with
// the call instead of keeping it for the idle time-out (the master ends its own when the
// request ends). Only the gateway sets it; a client's is cleared.
inline constexpr char kSessionPerRequest[] = "qel_session_per_request";
// The version stamp of the method's library that the master checked the call against
// (its contract shapes the answer the master reads): the worker runs the call with that
// version or refuses it. The master writes it on every request it sends to a worker; a
// client's is cleared.
inline constexpr char kLibraryVersion[] = "qel_library_version";

}  // namespace qel::request_tags
