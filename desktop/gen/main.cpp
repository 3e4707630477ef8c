// pelko-assets-gen: writes the C++ sources that embed the web interface, the default window
// icon and the built-in updater key.
//   pelko-assets-gen assets <ui folder> <out.cpp>
//   pelko-assets-gen icon <out.cpp>
//   pelko-assets-gen pubkey <minisign .pub file> <out.cpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "desktop/gen/asset_pack.hpp"

namespace gen = pelko::assets::gen;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rewritten only when it changes, so that an unchanged output rebuilds nothing.
void write_if_changed(const std::string& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "assets" && argc == 4) {
      write_if_changed(argv[3], gen::assets_source(gen::pack_folder(argv[2])));
    } else if (mode == "icon" && argc == 3) {
      write_if_changed(argv[2], gen::icon_source(gen::draw_icon()));
    } else if (mode == "pubkey" && argc == 4) {
      write_if_changed(argv[3], gen::pubkey_source(gen::base64(read_file(argv[2]))));
    } else {
      std::cerr << "usage: pelko-assets-gen assets <ui> <out> | icon <out> | pubkey <pub> <out>\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "pelko-assets-gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
