/*
 * Turns the gateway's XML settings file into fields of a TGatewayConfig the caller already filled.
 * LoadGatewayConfig walks the root's child elements once, in file order, and small helpers turn
 * attribute text into flags, numbers, sets and the account map. Most scalar settings change only
 * when their attribute has text, while the lists and the JSONP flag are replaced whenever their
 * element appears. A bad number or account pair raises in mid-walk, so the fields read before it
 * are already changed.
 */
#include "gateway/gateway_config.h"

#include <pugixml.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <type_traits>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"

namespace qel {
namespace {

// A missing attribute reads as "", so callers cannot tell it from an empty one and treat both as
// not given.
std::string Attribute(const pugi::xml_node& node, const char* name) {
  return node.attribute(name).as_string();
}

// Only "false" (in any case) and "0" switch a setting off; "no" does not.
bool IsFalse(const std::string& value) { return AnsiSameText(value, "false") || value == "0"; }

// Any text but these three, "" included, counts as false, so a misspelt value leaves a permission
// closed.
bool IsTrue(const std::string& value) {
  return AnsiSameText(value, "true") || value == "1" || AnsiSameText(value, "yes");
}

// Reads a whole decimal number of zero or more; `what` serves only to name the setting in the
// error.
int64_t Number(const std::string& text, const char* what) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The first test catches text without digits, the second anything left after them: "60s" stops
  // at "s" and is refused, as is "1.5" at the dot.
  if (end == text.c_str() || *end != '\0' || value < 0)
    throw Exception(std::string("Invalid gateway setting ") + what + ": " + text);
  return value;
}

std::string LowerText(std::string text) {
  for (char& c : text) c = AnsiLowerChar(c);
  return text;
}

// Splits at commas, trims blanks and tabs, and drops empty items. Being a set, the result loses
// duplicates and the file's order. With `lower`, "a, B," gives "a" and "b".
std::set<std::string> LowerList(const std::string& text, bool lower) {
  std::set<std::string> items;
  size_t start = 0;
  // The test is <= so that the last item, which has no comma after it, is handled like the others:
  // start moves past the end only once that item is taken.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (!item.empty()) items.insert(lower ? LowerText(item) : item);
    start = comma + 1;
  }
  return items;
}

// "account=user, account=user": system accounts (as they are spelled) to broker users.
std::map<std::string, std::string> AccountMap(const std::string& text) {
  std::map<std::string, std::string> accounts;
  // Case is kept, since system account names are matched as spelled. The items come sorted, not in
  // file order.
  for (const std::string& item : LowerList(text, false)) {
    // Only the first "=" splits, so a user may itself contain one. The blanks around the "=" are
    // trimmed below, the outer ones already by LowerList.
    const size_t equal = item.find('=');
    std::string account = equal == std::string::npos ? std::string() : item.substr(0, equal);
    std::string user = equal == std::string::npos ? std::string() : item.substr(equal + 1);
    while (!account.empty() && account.back() == ' ') account.pop_back();
    while (!user.empty() && user.front() == ' ') user.erase(0, 1);
    if (account.empty() || user.empty())
      throw Exception("Invalid gateway setting pamaccounts: " + item);
    // An account given twice keeps the pair that sorts last: "maria=vendas, maria=gestor" maps
    // maria to vendas.
    accounts[account] = user;
  }
  return accounts;
}

}  // namespace

void LoadGatewayConfig(const std::string& file_name, bool fixed_ports, TGatewayConfig& config) {
  struct stat info {};
  // Any failure of stat counts as a missing file; a file that is there but cannot be loaded raises
  // below.
  if (::stat(file_name.c_str(), &info) != 0) return;
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_file(file_name.c_str());
  if (!parsed) throw Exception(file_name + ": " + parsed.description());
  // These two are reset once the file has parsed, so a file that does not mention them overrides
  // what the caller had set.
  config.deflate_disabled = false;
  config.json_date_format = 0;
  const pugi::xml_node root = document.document_element();
  for (const pugi::xml_node& node : root.children()) {
    if (node.type() != pugi::node_element) continue;
    // Element names match in exact case, and an unknown one is passed over without an error.
    const std::string name = node.name();
    if (name == "listener") {
      const std::string port = Attribute(node, "port");
      const std::string secure_port = Attribute(node, "secureport");
      // With fixed ports the text is not even parsed, so a malformed port raises nothing then.
      if (!port.empty() && !fixed_ports) config.port = static_cast<int32_t>(Number(port, "port"));
      if (!secure_port.empty() && !fixed_ports)
        config.secure_port = static_cast<int32_t>(Number(secure_port, "secureport"));
      const std::string deflate = Attribute(node, "deflate");
      if (!deflate.empty()) config.deflate_disabled = IsFalse(deflate);
      const std::string workers = Attribute(node, "workers");
      if (!workers.empty()) config.workers = static_cast<int32_t>(Number(workers, "workers"));
      const std::string address = Attribute(node, "address");
      if (!address.empty()) config.listen_address = address;
      const std::string max_body = Attribute(node, "maxbody");
      if (!max_body.empty()) config.max_body_size = Number(max_body, "maxbody");
      const std::string certificate = Attribute(node, "certificate");
      if (!certificate.empty()) config.certificate_file = certificate;
      const std::string key = Attribute(node, "key");
      if (!key.empty()) config.private_key_file = key;
    } else if (name == "host") {
      const std::string address = Attribute(node, "address");
      if (!address.empty()) config.target_address = address;
      const std::string lib = Attribute(node, "lib");
      if (!lib.empty()) config.library_folder = lib;
    } else if (name == "authentication") {
      const std::string anonymous = Attribute(node, "allowanonymous");
      if (!anonymous.empty()) config.allow_anonymous = IsTrue(anonymous);
      // Assigned without a test for empty: an authentication element lacking this attribute clears
      // the list, and so it does for pamaccounts.
      config.anonymous_methods = LowerList(Attribute(node, "anonymousmethods"), true);
      const std::string source = Attribute(node, "datasource");
      if (!source.empty()) config.security_data_source = source;
      const std::string max_sessions = Attribute(node, "maxsessions");
      if (!max_sessions.empty())
        config.max_sessions = static_cast<size_t>(Number(max_sessions, "maxsessions"));
      const std::string idle = Attribute(node, "idleminutes");
      // Whole minutes only, although the field is a double: "0.5" is refused by Number.
      if (!idle.empty()) config.idle_minutes = static_cast<double>(Number(idle, "idleminutes"));
      const std::string pam_service = Attribute(node, "pamservice");
      if (!pam_service.empty()) config.pam_service = pam_service;
      const std::string pam_folder = Attribute(node, "pamconfdir");
      if (!pam_folder.empty()) config.pam_config_folder = pam_folder;
      config.pam_accounts = AccountMap(Attribute(node, "pamaccounts"));
    } else if (name == "limits") {
      // The target field's own type picks the cast, so one lambda serves both the 32-bit and the
      // 64-bit limits.
      const auto number = [&node](const char* attribute, auto& value) {
        const std::string text = Attribute(node, attribute);
        if (!text.empty())
          value = static_cast<std::remove_reference_t<decltype(value)>>(Number(text, attribute));
      };
      number("connections", config.max_connections);
      number("peraddress", config.max_connections_per_address);
      number("idleseconds", config.idle_seconds);
      number("loginbody", config.login_body_size);
      number("bodybudget", config.body_budget);
    } else if (name == "encoding") {
      const std::string format = Attribute(node, "jsondateformat");
      // Any other text leaves the format as it stands, which is 0 unless an earlier encoding
      // element set it.
      if (AnsiSameText(format, "iso")) config.json_date_format = 1;
      if (AnsiSameText(format, "isotz")) config.json_date_format = 2;
    } else if (name == "cors") {
      config.cors_origins = LowerList(Attribute(node, "origins"), false);
    } else if (name == "jsonp") {
      config.jsonp_enabled = IsTrue(Attribute(node, "enabled"));
    } else if (name == "datasources") {
      config.data_sources = LowerList(Attribute(node, "aliases"), true);
    } else if (name == "routes") {
      // The file's routes replace those already configured rather than adding to them; an empty
      // routes element leaves none.
      config.routes.clear();
      for (const pugi::xml_node& route : node.children()) {
        // Stray text between the routes would otherwise add a route with an empty source and
        // target.
        if (route.type() != pugi::node_element) continue;
        const auto part = [&route](const char* part_name) {
          const pugi::xml_node child = route.child(part_name);
          // A child element wins over the attribute even when it is empty.
          return child ? std::string(child.text().as_string()) : Attribute(route, part_name);
        };
        config.routes.push_back({part("source"), part("target")});
      }
    } else if (name == "pictures") {
      // A pictures element without hosts empties the set, which turns fetching off.
      config.picture_hosts = LowerList(Attribute(node, "hosts"), true);
      const std::string bytes = Attribute(node, "maxbytes");
      if (!bytes.empty()) config.picture_max_bytes = Number(bytes, "maxbytes");
      const std::string timeout = Attribute(node, "timeoutms");
      if (!timeout.empty()) config.picture_timeout_ms = static_cast<int32_t>(Number(timeout, "timeoutms"));
      const std::string cache_bytes = Attribute(node, "cachebytes");
      if (!cache_bytes.empty()) config.picture_cache.max_bytes = Number(cache_bytes, "cachebytes");
      const std::string cache_files = Attribute(node, "cachefiles");
      if (!cache_files.empty())
        config.picture_cache.max_files = static_cast<int32_t>(Number(cache_files, "cachefiles"));
    }
  }
}

}  // namespace qel
