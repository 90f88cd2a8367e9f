/*
 * Turns access-list entries into JSON, choosing the reply from the query in a fixed order: grants,
 * then data, then key, else the tree. Lists are read through a TGroupAccess, which needs the
 * process-wide key that RememberSecurityStoreKey has set before. For the tree, AddAccessPath
 * splits captions into nodes and WriteRouteTree sorts and prints them once all entries are in.
 * Texts stay in the ANSI code page while a reply is put together and become UTF-8 at its end.
 */
#include "gateway/routes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "gateway/app_map.h"
#include "gateway/http_gateway.h"
#include "http/odata_values.h"
#include "http/request_url.h"
#include "recordset/recordset.h"
#include "security/access_list.h"
#include "security/elgamal.h"
#include "security/group.h"
#include "security/qel_storage.h"
#include "security/security_list.h"
#include "server/pipeline/request_tags.h"

namespace qel {
namespace {

// Guards store_key, which all requests of the process share.
std::mutex key_lock;
std::optional<TPublicKey> store_key;

// A parent owns its children; parent and the path index hold plain pointers, which stay valid
// while the vectors grow because the nodes are allocated singly.
struct TNode {
  bool folder = true;
  std::string text;
  std::string key;
  TNode* parent = nullptr;
  std::vector<std::unique_ptr<TNode>> children;
  uint16_t value = 0;
  uint8_t kind = 0;
};

// Finds or makes the node of one path. A null item stands for a part on the way, which stays a
// folder. A folder met before without a key takes over the entry's data; a node that already holds
// an entry keeps it, so the first one wins. Null tells the caller to drop the rest of the caption.
TNode* AddRouteNode(std::map<std::string, TNode*>& index, const TAccessRec* item,
                    const std::string& part, const std::string& path, TNode* parent) {
  if (item != nullptr && item->Kind == 9) return nullptr;
  TNode* node = nullptr;
  const auto found = index.find(path);
  if (found != index.end()) {
    node = found->second;
    if (!(node->folder && node->key.empty() && item != nullptr)) return node;
  } else {
    parent->children.push_back(std::make_unique<TNode>());
    node = parent->children.back().get();
    node->parent = parent;
    node->text = part;
    index[path] = node;
  }
  if (item != nullptr) {
    node->value = item->Value;
    node->key = item->Key;
    node->kind = item->Kind;
    node->folder = false;
  }
  return node;
}

// Splits a caption at backslashes, the last part taking the entry. "Sales\Orders=Main(new)" gives
// the folder "Sales" and in it "Orders (new)": what follows "=" adds only its bracketed text, and
// backslashes there no longer split.
void AddAccessPath(std::map<std::string, TNode*>& index, TNode& root, const TAccessRec& item) {
  const std::string& caption = item.Caption;
  TNode* parent = &root;
  TNode* last = nullptr;
  size_t start = 0;
  // Runs one step past the end, so that the last part is closed like the others.
  for (size_t i = 0; i <= caption.size(); ++i) {
    const bool end = i == caption.size();
    const char c = end ? '\0' : caption[i];
    if (!end && c != '\\' && c != '=') continue;
    const bool closing = end || c == '=';
    const std::string part = caption.substr(start, i - start);
    // The index key is the whole caption up to here, so "A\X" and "B\X" remain two nodes.
    last = AddRouteNode(index, closing ? &item : nullptr, part, caption.substr(0, i), parent);
    if (last == nullptr) return;
    parent = last;
    start = i + 1;
    if (c == '=') {
      const std::string rest = caption.substr(i + 1);
      const size_t open = rest.find('(');
      if (open != std::string::npos && rest.size() >= open + 2)
        last->text += " (" + rest.substr(open + 1, rest.size() - open - 2) + ")";
      return;
    }
  }
}

// The root prints as a bare array, "[]" when empty; a node below it prints as an object, without
// "nodes" when it has no children. Children are sorted in place, so the tree is changed by writing
// it.
void WriteRouteTree(std::string& out, TNode& node, int depth) {
  if (depth > 0) {
    out += "{\"text\":\"" + EscapeODataText(node.text) + "\"";
    if (!node.key.empty()) out += ",\"key\":\"" + EscapeODataText(node.key) + "\"";
  }
  if (!node.children.empty()) {
    out += depth == 0 ? "[" : ",\"nodes\":[";
    std::stable_sort(node.children.begin(), node.children.end(),
                     [](const std::unique_ptr<TNode>& a, const std::unique_ptr<TNode>& b) {
                       if (a->folder != b->folder) return a->folder;
                       return AnsiCompareText(a->text, b->text) < 0;
                     });
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) out += ",";
      WriteRouteTree(out, *node.children[i], depth + 1);
    }
    out += "]";
  } else if (depth == 0) {
    out += "[]";
  }
  if (depth > 0) out += "}";
}

// Percent signs are decoded first, as the code page conversion needs the real UTF-8 bytes.
std::string QueryValue(const TqelHttpServerRequest& request, const char* name) {
  return Utf8ToAnsi(DecodeURLText(request.Query(name)));
}

// An empty name on either side passes; otherwise the names must be equal, case included.
bool PassesApplication(const TAccessRec& item, const std::string& app) {
  return app.empty() || item.Text8.empty() || item.Text8 == app;
}

std::vector<TAccessRec> Entries(INamedAccessList& view) {
  std::vector<TAccessRec> entries;
  for (int32_t i = 0; i < view.GetCount(); ++i)
    if (const ComPtr<IAccessItem> item = GetAccessItem(view, i)) entries.push_back(AccessRecOf(*item));
  return entries;
}

// Keeps the storage, the root and the group together for one reply. storage_ is declared before
// root_, which holds a pointer to it, so that it is destroyed after it.
class TGroupAccess {
 public:
  TGroupAccess(TqelHTTPGateway& gateway, const std::string& group_name)
      : storage_(gateway, gateway.Config().security_data_source) {
    {
      std::lock_guard guard(key_lock);
      if (!store_key) throw Exception("Session not authenticated");
      root_.SetKeys(TPrivateKey{}, *store_key, true);
    }
    root_.SetStorage(&storage_);
    group_ = &root_.GetGroup(group_name);
  }
  TSecurityGroupRoot& Root() { return root_; }
  TSecurityGroup& Group() { return *group_; }

 private:
  TqelHTTPGatewayStorage storage_;
  TSecurityGroupRoot root_;
  TSecurityGroup* group_ = nullptr;
};

bool Authenticated(TqelHTTPSession* session) { return session != nullptr && session->LoggedIn(); }

}  // namespace

// The copy is made before locking and gets an empty number for the secret part; a later login's
// key replaces it.
void RememberSecurityStoreKey(const TPublicKey& key) {
  TPublicKey copy{key.p, key.g, key.y, BigInt()};
  std::lock_guard guard(key_lock);
  store_key = std::move(copy);
}

std::string RoutesReply(TqelHTTPGateway& gateway, TqelHTTPSession* session,
                        const TqelHttpServerRequest& request) {
  const std::string app = QueryValue(request, "appname");
  if (!request.Query("grants").empty()) {
    if (!Authenticated(session)) throw Exception("Session not authenticated");
    const std::string cache_name = "_grants_" + app;
    std::string cached = session->Value(cache_name);
    // A list without entries is kept as "[]", which is not empty, so it is not built again.
    if (cached.empty()) {
      TGroupAccess access(gateway, session->Value("group_name"));
      std::string text = "[ ";
      for (int32_t l = 0; l < access.Group().SecurityListCount(); ++l) {
        const ComPtr<INamedAccessList> view =
            access.Group().GetSecurityList(l).GetAccessListView(true, false, false);
        if (!view) continue;
        for (const TAccessRec& entry : Entries(*view))
          if (PassesApplication(entry, app)) text += "\"" + EscapeODataText(entry.Key) + "\",";
      }
      // Drops the last comma, or the space after the bracket when nothing was added.
      text.pop_back();
      text += "]";
      cached = EncodeUTF8FromAnsi(text);
      session->SetValue(cache_name, cached);
    }
    return cached;
  }
  const std::string key = QueryValue(request, "key");
  const std::string data = request.Query("data");
  if (!key.empty() || !data.empty()) {
    if (!data.empty()) {
      // Takes the rest of the URL after "&data=", so an unescaped "&" inside the data does not cut
      // it short. When data is the first parameter the search fails and the parsed value serves.
      const size_t at = request.url.find("&data=");
      const std::string raw = at == std::string::npos ? data : request.url.substr(at + 6);
      return EncodeUTF8FromAnsi(AppMapJSON(nullptr, {}, true, Utf8ToAnsi(DecodeURLText(raw)), {}));
    }
    if (!Authenticated(session)) throw Exception("Session not authenticated");
    TGroupAccess access(gateway, session->Value("group_name"));
    if (access.Group().SecurityListCount() == 0) return "{\"acess\":\"Deny\"}";
    TSecurityList& first = access.Group().GetSecurityList(0);
    const ComPtr<INamedAccessList> list = access.Root().GetAccessList(first.Name());
    if (!list || !FindAccessItem(*list, key)) throw Exception("Key " + key + " not found");
    // Zero means granted. The key was looked up before, so an unknown key raises instead of being
    // answered as denied.
    if (first.GetAccess(key) != 0) return "{\"acess\":\"Deny\"}";
    const TAccessCheck check = [&first](const std::string& granted) { return first.GetAccess(granted) == 0; };
    return EncodeUTF8FromAnsi(AppMapJSON(list.Get(), check, true, {}, key));
  }
  if (!Authenticated(session)) throw Exception("Session not authenticated");
  TGroupAccess access(gateway, session->Value("group_name"));
  const bool html_only = request.Query("moduleType") == "html";
  TNode root;
  // One index serves all the lists, so entries from different lists share their folders.
  std::map<std::string, TNode*> index;
  for (int32_t l = 0; l < access.Group().SecurityListCount(); ++l) {
    const ComPtr<INamedAccessList> view =
        access.Group().GetSecurityList(l).GetAccessListView(true, true, true);
    if (!view) continue;
    for (const TAccessRec& entry : Entries(*view)) {
      if (!PassesApplication(entry, app) || (html_only && entry.Flag1 != 1) || entry.Marked == 0)
        continue;
      AddAccessPath(index, root, entry);
    }
  }
  std::string out;
  WriteRouteTree(out, root, 0);
  return EncodeUTF8FromAnsi(out);
}

}  // namespace qel
