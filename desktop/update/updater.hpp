// The application's own updater: a found release downloaded, checked against the release
// key and put in place of the running AppImage.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/async.hpp"
#include "desktop/update/feed.hpp"

namespace pelko::update {

// Replaces the running AppImage (APPIMAGE) by the release, once its signature holds for
// `pubkey` (base64 of a whole minisign public key file), and returns the file it replaced,
// to restart from. Any failure leaves the file as it was.
async::awaitable<std::filesystem::path> install(FoundUpdate update, std::string pubkey);

}  // namespace pelko::update
