// The page methods over the request gate: a workspace's published page versions, the state a
// page shows, the bridge script, and the proxy to the project's own web application (against
// a loopback stand-in).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/base64.hpp"
#include "core/ui.hpp"
#include "support/rpc_gate.hpp"
#include "support/skills_server.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::error;

// The gate with a trusted session and shortcuts for the page methods. Its store is built anew over
// the workspace's folder on each call, so changes a test makes to the files by hand are seen
// through the same paths.
struct Pages : test::Gate {
  Pages() { session = server::Session::trusted("Desktop"); }
  UiStore store() const { return UiStore(ws.path); }
  // Edits the page and publishes it as the watcher does.
  std::uint32_t publish(const std::string& page) {
    // Callers pass a page that differs from the last one published, because the result of
    // publish_if_changed is dereferenced directly. Writing comes first since the store publishes
    // what it finds in the page file.
    test::write_text(store().page(), page);
    std::uint32_t version = store().publish_if_changed()->version;
    core.ui_published(ws.id, version);
    return version;
  }
  Json ui(const std::string& method, Json more = Json::object()) {
    // The argument is a copy, so adding the id leaves the caller's JSON alone. Tests that need a
    // wrong or absent id call failure() with their own params.
    more["workspaceId"] = ws.id;
    return result(method, more);
  }
  void set_ui_url(const std::string& url) {
    auto s = core.state();
    Workspace* w = s->workspace(ws.id);
    // The workspace's live value and its configuration are set together so that they cannot
    // disagree.
    w->ui_url = w->config.ui_url = url;
  }
};

TEST(PageMethods, UnknownWorkspacesAndMissingIds) {
  Pages g;
  // The ui.restore row has a version, so that it gets past the version check and fails on the
  // workspace. The ui.fetch row has a body that is not base64: getting "workspace inconnu" shows
  // that the workspace is looked up before the body is decoded.
  struct Case {
    const char* method;
    Json params;
  } cases[] = {
      {"ui.get", {{"workspaceId", "nope"}}},
      {"ui.state", {{"workspaceId", "nope"}, {"version", 1}}},
      {"ui.versions", {{"workspaceId", "nope"}}},
      {"ui.restore", {{"workspaceId", "nope"}, {"version", 1}}},
      {"ui.fetch", {{"workspaceId", "nope"}, {"path", "/"}, {"body", "not base64"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g.failure(c.method, c.params), error(-32002, "workspace inconnu")) << c.method;
    // Version and path are present, leaving workspaceId as the one field the methods can miss.
    EXPECT_EQ(g.failure(c.method, {{"version", 1}, {"path", "/"}}),
              error(-32602, "missing field `workspaceId`"))
        << c.method;
  }
  // The version is checked before the workspace.
  EXPECT_EQ(g.failure("ui.restore", {{"workspaceId", "nope"}}),
            error(-32602, "version requise"));
  // 4294967296 is 2^32, one more than a u32 holds; it is refused while the params are read, not
  // cut down to 0.
  EXPECT_EQ(g.failure("ui.get", {{"workspaceId", g.ws.id}, {"version", 4294967296}}),
            error(-32602, "invalid value: integer `4294967296`, expected u32"));
}

TEST(PageMethods, PublishedVersionsRenderedListedAndRestored) {
  Pages g;
  EXPECT_EQ(g.ui("ui.get"), nullptr);  // never published
  EXPECT_EQ(g.ui("ui.versions"), Json::array());

  const std::string first = "<html><HEAD><title>été</title></HEAD><body>1</body></html>";
  ASSERT_EQ(g.publish(first), 1u);
  ASSERT_EQ(g.publish("<html><body>2</body></html>"), 2u);
  // The expected html comes from ui::render itself, so this pins that ui.get serves the stored
  // page rendered, not what rendering looks like.
  Json expected_first = {{"version", 1}, {"html", ui::render(first)}};
  EXPECT_EQ(g.ui("ui.get", {{"version", 1}}), expected_first);
  // Without a version the newest one, 2, is served; version 3 was never published and gives null,
  // not an error.
  EXPECT_EQ(g.ui("ui.get"), (Json{{"version", 2}, {"html", ui::render("<html><body>2</body></html>")}}));
  EXPECT_EQ(g.ui("ui.get", {{"version", 3}}), nullptr);

  Json listed = Json::array();
  for (const UiVersion& v : g.store().versions()) listed.push_back(json::to_generic(v.to_json()));
  // Version 9 does not exist, and ui.versions ignores the field.
  EXPECT_EQ(g.ui("ui.versions", {{"version", 9}}), listed);
  ASSERT_EQ(listed.size(), 2u);
  // The hash is that of the page as written, before rendering.
  EXPECT_EQ(listed[0]["hash"], ui::hash(first));

  // The count is taken just before the restore, so that only notices caused by the restore itself
  // could change it.
  std::size_t updates = g.lives<live::UiUpdated>().size();
  EXPECT_EQ(g.ui("ui.restore", {{"version", 1}}), true);
  EXPECT_EQ(test::read_text(g.store().page()), first);
  EXPECT_EQ(g.lives<live::UiUpdated>().size(), updates);  // the watcher announces it, later
  EXPECT_EQ(g.failure("ui.restore", {{"workspaceId", g.ws.id}, {"version", 9}}),
            error(-32603, "version 9 introuvable"));

  // A version whose file went away, the workspace's own included, gives null.
  fs::remove(g.store().history() / "2.html");
  // The current version is still 2, and its missing file does not make the method fall back to
  // version 1.
  EXPECT_EQ(g.ui("ui.get"), nullptr);
  EXPECT_EQ(g.ui("ui.get", {{"version", 1}}), expected_first);
}

// A version planted as a link, by a cloned repository or a pull, is neither served nor copied
// into the project.
TEST(PageMethods, AVersionThatIsALinkIsNeitherServedNorRestored) {
  Pages g;
  ASSERT_EQ(g.publish("<html><body>1</body></html>"), 1u);
  test::write_text(g.root / "secret.html", "<body>secret</body>");
  // The target exists and is readable, so simply opening 2.html would return the secret text. The
  // null, the list of one and the refused restore show that the link itself is noticed.
  fs::create_symlink(g.root / "secret.html", g.store().history() / "2.html");
  EXPECT_EQ(g.ui("ui.get", {{"version", 2}}), nullptr);
  EXPECT_EQ(g.ui("ui.versions").size(), 1u);
  EXPECT_EQ(g.failure("ui.restore", {{"workspaceId", g.ws.id}, {"version", 2}}),
            error(-32603, "version 2 introuvable"));
  EXPECT_EQ(test::read_text(g.store().page()), "<html><body>1</body></html>");
}

TEST(PageMethods, StateAndBridge) {
  Pages g;
  // Nothing has been published, yet version 3 is accepted: the field has no effect on the state
  // returned.
  EXPECT_EQ(g.ui("ui.state", {{"version", 3}}), *g.core.ui_state(g.ws.id));
  EXPECT_TRUE(g.ui("ui.state").contains("team"));
  Json bridge = {{"js", std::string(ui::bridge_script())}};
  EXPECT_EQ(g.result("ui.bridge"), bridge);
  // Even a bare string is accepted as params, since the method reads none.
  EXPECT_EQ(g.result("ui.bridge", "any params"), bridge);
}

// The project's application, played by the loopback stand-in with scripted raw answers.
struct Proxy : Pages {
  test::SkillsServerStandIn app;
  Proxy() { set_ui_url(app.url() + "/ignored/path"); }
  void answer(const std::string& path, const std::string& raw) {
    app.rules(Json::array({{{"path", path}, {"raw", raw}}}));
  }
  Json fetch(Json params) { return ui("ui.fetch", std::move(params)); }
};

TEST(PageMethods, FetchGoesToTheProjectsApplication) {
  Proxy g;
  g.answer("/api", "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n\r\n{\"ok\":1}");
  // The request is translated on the way: "post" becomes POST, the query stays in the path, and
  // the base64 body arrives decoded. The answer's body travels back encoded again. The rule for
  // "/api" matches although the request has a query.
  Json created = g.fetch({{"method", "post"},
                          {"path", "/api?x=1"},
                          {"contentType", "text/plain"},
                          {"body", base64::encode("hé")}});
  EXPECT_EQ(created, (Json{{"status", 201},
                           {"contentType", "application/json"},
                           {"body", base64::encode("{\"ok\":1}")}}));
  auto sent = g.app.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].line(), "POST /api?x=1");
  EXPECT_EQ(sent[0].body, "hé");
  EXPECT_EQ(sent[0].header("content-type"), "text/plain");

  // The root document is prepared for the window; another path is left as it is.
  const std::string page = "<html><head></head><body>app</body></html>";
  const std::string html = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  g.answer("/", html + page);
  // "/?tab=1" still counts as the root document, because the query is left out of that decision.
  EXPECT_EQ(g.fetch({{"path", "/?tab=1"}})["body"], base64::encode(ui::render_remote(page)));
  g.answer("/other", html + page);
  Json other = g.fetch({{"path", "/other"}});
  EXPECT_EQ(other["body"], base64::encode(page));
  EXPECT_EQ(g.app.requests().back().line(), "GET /other");  // no method: GET
  // A request without a body sends no content-length header at all, not a length of 0.
  EXPECT_EQ(g.app.requests().back().header("content-length"), std::nullopt);
}

TEST(PageMethods, FetchRefusals) {
  Proxy g;
  // Each row breaks one rule. "abc" has three characters where padded base64 comes in groups of
  // four, and "//x" would name a host, not a path, if resolved as a URL reference.
  struct Case {
    std::string ui_url;
    Json params;
    std::string message;
  } cases[] = {
      {g.app.url(), {{"path", "/"}, {"body", "abc"}}, "corps invalide : Invalid padding"},
      {g.app.url(), {{"path", "/"}, {"method", "OPTIONS"}}, "méthode refusée : OPTIONS"},
      {g.app.url(), {{"path", "//x"}}, "chemin refusé : //x"},
      {"https://127.0.0.1:1", {{"path", "/"}}, "uiUrl doit commencer par http://"},
      {"http://127.0.0.1 :1", {{"path", "/"}}, "uiUrl invalide : http://127.0.0.1 :1"},
  };
  for (const auto& c : cases) {
    g.set_ui_url(c.ui_url);
    Json params = c.params;
    params["workspaceId"] = g.ws.id;
    EXPECT_EQ(g.failure("ui.fetch", params), error(-32603, c.message)) << c.params;
  }
  {
    // The block ends the life of s before the next request is made.
    auto s = g.core.state();
    Workspace* w = s->workspace(g.ws.id);
    w->ui_url = w->config.ui_url = std::nullopt;
  }
  EXPECT_EQ(g.failure("ui.fetch", {{"workspaceId", g.ws.id}, {"path", "/"}}),
            error(-32603, "ce workspace n'a pas d'application web (uiUrl)"));
  EXPECT_TRUE(g.app.requests().empty());
}

}  // namespace
}  // namespace pelko
