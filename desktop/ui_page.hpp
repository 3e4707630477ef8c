// The page scheme "bgui": a workspace's stored interface page, addressed by the workspace
// id and a version number, for the page's custom interface tab.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko {

class Core;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The same policy that the rendered page declares for itself.
inline constexpr std::string_view kUiPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; media-src data: blob:";

// The two answers, with the same headers: a rendered page, and "Interface introuvable".
HttpResponse ui_page_found(std::string html);
HttpResponse ui_page_not_found();

// The path is "/" + workspace id + "/" + version, the slash also as "%2F" or "%2f" (the
// page encodes the pair as one component); leading slashes are ignored. Anything that does
// not name a stored version of an open workspace gets the same 404 page. Never throws.
HttpResponse serve_ui_page(const Core& core, std::string_view path);

}  // namespace pelko
