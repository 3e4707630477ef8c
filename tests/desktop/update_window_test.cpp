// The real application updating itself on a desktop of its own, in a network namespace that
// has only loopback: the check through the page, the installation over the AppImage named by
// APPIMAGE, and the restart into the new image.
#include <signal.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/websocket.hpp"
#include "support/desktop/session.hpp"
#include "support/desktop/webdriver.hpp"
#include "support/desktop/xwindow.hpp"
#include "support/netns.hpp"
#include "support/update_fixture.hpp"

using namespace pelko;
using namespace pelko::test;
namespace fs = std::filesystem;

namespace {

// The answer of the RPC server on 127.0.0.1:7777 to "ping", or the failure's text.
std::string ping_7777() {
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  tls->set_verify_mode(boost::asio::ssl::verify_none);  // the test knows whom it talks to
  try {
    return block_on([](ws::TlsContext tls) -> boost::asio::awaitable<std::string> {
      auto executor = co_await boost::asio::this_coro::executor;
      ws::Socket socket = co_await ws::connect(executor, "wss://127.0.0.1:7777/", tls);
      co_await socket.send_text(R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
      auto reply = co_await socket.receive_within(std::chrono::seconds(10));
      co_return reply ? reply->data : "no reply";
    }(tls));
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(UpdateWindow, InstallsTheSignedReleaseAndRestartsIntoIt) {
  if (auto missing = network_isolation_missing()) GTEST_SKIP() << *missing;
  DesktopSession desktop;
  HttpsServer https;
  SigningKey key;
  ScopedEnv pubkey("PELKO_UPDATE_PUBKEY", key.pubkey());
  fs::path appimage = desktop.root() / "Pelko.AppImage";
  write_text(appimage, "old image");
  fs::permissions(appimage, fs::perms(0751));
  ScopedEnv running("APPIMAGE", appimage.string());

  // The release: a script that leaves a mark and starts this build's pelko.
  fs::path mark = desktop.root() / "new-image-ran";
  auto release = https.dir() / "release";
  fs::create_directories(release);
  std::string image = "#!/bin/sh\necho \"$@\" > '" + mark.string() + "'\nexec '" PELKO_EXE "' \"$@\"\n";
  write_text(release / "Pelko_2.1.0_amd64.AppImage", image);
  run_or_throw("tar", {"-czf", (https.dir() / "pkg.tar.gz").string(), "-C", release.string(),
                       "Pelko_2.1.0_amd64.AppImage"});
  https.server().rules(Json::array({
      {{"path", "/releases/desktop.json"},
       {"status", 200},
       {"body", {{"version", "2.1.0"},
                 {"platforms", {{"linux-x86_64", {{"url", https.url() + "/pkg.tar.gz"},
                                                  {"signature", key.sign(https.dir() / "pkg.tar.gz", {.trusted_comment = "version:2.1.0"})}}}}}}}},
      {{"path", "/pkg.tar.gz"}, {"file", (https.dir() / "pkg.tar.gz").string()}},
  }));

  WebDriver driver(desktop);
  driver.start_app();
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] { return (pid = app_pid_of(desktop.config_dir())) != 0; }));
  ASSERT_TRUE(eventually([] { return ping_7777().find("pong") != std::string::npos; }));

  Json announced = driver.execute(R"(
    const shell = window.PelkoShell;
    const got = new Promise((resolve) => shell.event.listen('pelko://update', (e) => resolve(e.payload)));
    await shell.core.invoke('set_skills_server', {url: arguments[0], token: 'token-1'});
    const answer = await shell.core.invoke('check_for_update');
    return [answer, await got];)", Json::array({https.url()}));
  EXPECT_EQ(announced, Json::parse(R"([null, {"notes": null, "version": "2.1.0"}])"));

  // It never answers: the page goes with the process.
  driver.execute("window.PelkoShell.core.invoke('install_update'); return null");
  ASSERT_TRUE(eventually([&] { return fs::exists(mark); })) << read_text(desktop.log());
  EXPECT_EQ(read_text(appimage), image);
  EXPECT_EQ(mode_of(appimage), 0751u);

  // The same process, now the new image: its window shows and its server has the port.
  XDisplay x(desktop.display());
  EXPECT_TRUE(eventually([&] {
    auto w = x.main_window(pid);
    return w && w->mapped;
  }));
  EXPECT_TRUE(eventually([] { return ping_7777().find("pong") != std::string::npos; }));
  EXPECT_EQ(app_pid_of(desktop.config_dir()), pid);
  ::kill(pid, SIGTERM);
}

int main(int argc, char** argv) {
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
