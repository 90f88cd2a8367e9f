// The gateway's configuration: the XML file "qelODataGateway.conf" beside the program
// (or the program's own path with ".conf"). Only the document element's children are
// read, each by name, and of them only their attributes:
//
//   <gateway>
//     <listener port="6017" secureport="6018" address="127.0.0.1" deflate="true"
//               workers="4" maxbody="33554432"
//               certificate="https/gateway.crt" key="https/gateway.key"/>
//     <host address="localhost" lib="/folder/with/libraries"/>
//     <authentication allowanonymous="false" anonymousmethods="lib.obj.m1,lib.obj.m2"
//                     datasource="sample" maxsessions="10000" idleminutes="10"
//                     pamaccounts="maria=vendas,jose=gestor"
//                     pamservice="qelbroker" pamconfdir="/etc/pam.d"/>
//     <limits connections="4096" peraddress="64" idleseconds="120" loginbody="16384"
//             bodybudget="67108864"/>
//     <encoding jsondateformat="iso"/>
//     <cors origins="https://app.example.org,http://localhost:8080"/>
//     <jsonp enabled="false"/>
//     <datasources aliases="sample,other"/>
//     <routes><route source="/app/{name}" target="/files/web-apps/{name}/index.html"/></routes>
//     <pictures hosts="images.example.org" maxbytes="5242880" timeoutms="10000"
//               cachebytes="67108864" cachefiles="2000"/>
//   </gateway>
//
// What a web client may reach beyond its login is only what this file opens: no origin is
// allowed cross-site, no method anonymously, no data source by name, no JSONP, unless
// listed here. Pictures named by URL are fetched only from the listed hosts, over https.
// Basic credentials are broker users, checked as a login is; system accounts log in only
// when "pamaccounts" maps them to broker users.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gateway/picture_cache.h"
#include "gateway/route_templates.h"

namespace qel {

struct TGatewayConfig {
  int32_t port = 0;
  int32_t secure_port = 0;
  std::string listen_address = "127.0.0.1";
  bool deflate_disabled = false;
  int32_t workers = 0;
  int64_t max_body_size = 32 * 1024 * 1024;
  // Relative names are beside the program; made on the first start when missing.
  std::string certificate_file = "https/gateway.crt";
  std::string private_key_file = "https/gateway.key";
  std::string target_address = "localhost";
  std::string library_folder;
  // URL rewrites, in the file's order; each route's "source" and "target" are a child
  // element's text or, without one, an attribute.
  std::vector<TRouteTemplate> routes;
  // Anonymous requests (no session, no credentials) may call these methods only; the
  // flag alone opens nothing.
  bool allow_anonymous = false;
  std::set<std::string> anonymous_methods;  // lower case
  // The data source of the security methods (users and groups).
  std::string security_data_source;
  size_t max_sessions = 10000;
  // System accounts that may log in with Basic credentials, each run as the broker user
  // it maps to (account -> user; none: no system account logs in). Their passwords are
  // checked by this PAM service, whose file is read from the folder when one is given,
  // else from the system's PAM configuration.
  std::map<std::string, std::string> pam_accounts;
  std::string pam_service = "qelbroker";
  std::string pam_config_folder;
  double idle_minutes = 10;
  uint8_t json_date_format = 0;  // 0 default, 1 "iso", 2 "isotz"
  std::set<std::string> cors_origins;
  bool jsonp_enabled = false;
  // Data sources a client may name (lower case).
  std::set<std::string> data_sources;
  // Hosts pictures may be fetched from (lower case; none: no fetching), the largest
  // picture and the time a fetch may take.
  std::set<std::string> picture_hosts;
  int64_t picture_max_bytes = 5 * 1024 * 1024;
  int32_t picture_timeout_ms = 10000;
  // The scaled pictures kept in "content_cache/": bytes and files at most.
  TPictureCacheBounds picture_cache;
  // Connections at once, and from one client address; seconds a connection may wait for
  // its next request.
  int32_t max_connections = 4096;
  int32_t max_connections_per_address = 64;
  int32_t idle_seconds = 120;
  // The body a client that has not logged in (no session) may send, and the bytes of all
  // bodies being received at once.
  int64_t login_body_size = 16384;
  int64_t body_budget = 64 * 1024 * 1024;
};

// Reads the file into the configuration; a missing file leaves it as it is. With fixed
// ports the file's ports are ignored. Raises Exception for a file that is not valid XML.
void LoadGatewayConfig(const std::string& file_name, bool fixed_ports, TGatewayConfig& config);

}  // namespace qel
