// What a web application asks about its logged-in user ("/api/routes"): the menu tree of
// the access-list entries the user's group is granted, the plain list of granted keys
// (kept on the session once made), or the application-map object of one entry. The
// group's security lists are read through the security methods of the gateway's data
// source, with the store's key remembered from the logins this process checked.
#pragma once

#include <string>

namespace qel {

class TqelHTTPGateway;
class TqelHTTPSession;
struct TqelHttpServerRequest;
struct TPublicKey;

// Remembers the key of the security store a login has just opened (its secret part is
// not kept).
void RememberSecurityStoreKey(const TPublicKey& key);
// The key remembered last; false when no login has opened the store yet.
bool RememberedSecurityStoreKey(TPublicKey& key);

// The reply body (UTF-8 JSON) for the request's query: "grants", "key" or "data", else the
// tree. Raises "Session not authenticated" without a logged-in session (except for
// "data"), and "Key <key> not found".
std::string RoutesReply(TqelHTTPGateway& gateway, TqelHTTPSession* session,
                        const TqelHttpServerRequest& request);

}  // namespace qel
