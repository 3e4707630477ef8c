#include "desktop/update/updater.hpp"

#include "desktop/update/minisign.hpp"
#include "desktop/update/package.hpp"

namespace pelko::update {

async::awaitable<std::filesystem::path> install(FoundUpdate update, std::string pubkey) {
  // Known before the download, so that a build outside an AppImage fails at once.
  auto target = running_appimage();
  auto downloading = download(update, target);
  StagedFile package = co_await std::move(downloading);
  verify_package(package.path(), update.signature, pubkey, update.version);
  install_package(target, std::move(package));
  co_return target;
}

}  // namespace pelko::update
