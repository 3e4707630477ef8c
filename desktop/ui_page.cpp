/*
 * Answers a page request by narrowing the path: slashes decoded, workspace looked up, version
 * parsed, stored page read and rendered. A step that finds nothing ends in the same 404.
 */
#include "desktop/ui_page.hpp"

#include "core/core.hpp"
#include "core/ui.hpp"

namespace pelko {

namespace {

HttpResponse page(int status, std::string body) {
  return {status,
          {{"Content-Security-Policy", std::string(kUiPagePolicy)},
           {"Content-Type", "text/html; charset=utf-8"}},
          std::move(body)};
}


// Every "%2F" and "%2f" as "/"; nothing else is decoded.
std::string decode_slashes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "%2F") == 0 || text.compare(i, 3, "%2f") == 0) {
      out += '/';
      // The loop's own increment skips the third character: "ws%2F3" becomes "ws/3", while "%252F"
      // stays as it is.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

HttpResponse ui_page_found(std::string html) { return page(200, std::move(html)); }
HttpResponse ui_page_not_found() { return page(404, "<body>Interface introuvable</body>"); }

HttpResponse serve_ui_page(const Core& core, std::string_view path) {
  try {
    // A path that is empty or all slashes gives npos, clamped to the size because substr throws
    // beyond it.
    std::string rest = decode_slashes(path.substr(std::min(path.find_first_not_of('/'), path.size())));
    auto slash = rest.find('/');
    if (slash == std::string::npos) return ui_page_not_found();
    auto workspace = core.workspace(rest.substr(0, slash));
    if (!workspace) return ui_page_not_found();
    // Only the first slash splits, so "ws/3/x" hands "3/x" to the parser.
    auto version = ui::parse_version(std::string_view(rest).substr(slash + 1));
    if (!version) return ui_page_not_found();
    auto html = UiStore(workspace->path).html(*version);
    if (!html) return ui_page_not_found();
    return ui_page_found(ui::render(*html));
  } catch (const std::exception&) {
    // A poisoned lock or a failed allocation: the page cannot tell, it gets the 404.
    return ui_page_not_found();
  }
}

}  // namespace pelko
