#include "desktop/update/updater.hpp"

#include "desktop/update/minisign.hpp"
#include "desktop/update/package.hpp"

namespace pelko::update {

async::awaitable<std::filesystem::path> install(FoundUpdate update, std::string pubkey) {
  // Known before the download, so that a build outside an AppImage fails at once.
  auto target = running_appimage();
  std::string package = co_await download(update);
  verify_package(package, update.signature, pubkey, update.version);
  replace_file(target, appimage_of(package));
  co_return target;
}

}  // namespace pelko::update
