// Route templates of the gateway's configuration ("routes"): a request URL that matches a
// template's source is rewritten to its target before the request is dispatched, so that a
// short or old URL reaches a method or a file under its real name:
//
//   <routes>
//     <route source="/app/{name}" target="/files/web-apps/{name}/index.html"/>
//     <route><source>/api/c/{id}</source><target>/api/sample/customers/get?ID={id}</target></route>
//   </routes>
//
// Both texts and the URL are cut into tokens: a word of letters, digits, "-", "_", "." and
// "~" is one token, "{name}" is one token that names a placeholder, and every other
// character is a token of its own. A template matches a URL of as many tokens whose every
// token equals the URL's (case counts), a placeholder matching any one token. The URL then
// becomes the target's tokens, each placeholder replaced by the token it matched (empty
// when the source has none of that name). The first matching template wins; a URL no
// template matches stays as it came.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct TRouteTemplate {
  std::string source;
  std::string target;
};

std::string ApplyRouteTemplates(const std::vector<TRouteTemplate>& templates, std::string_view url);

}  // namespace qel
