// The pairing link as a QR code, drawn as SVG by hand (the encoder's own writer is not built
// in Debian's library, and the window's sanitiser keeps only svg, rect and path).
#include <string>

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include "core/base/error.hpp"
#include "core/core.hpp"

namespace pelko {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinSide = 280;

std::string render_svg(const qrcodegen::QrCode& qr) {
  int modules = qr.getSize() + 2 * kQuietZone;
  int scale = (kMinSide + modules - 1) / modules;
  int side = modules * scale;
  std::string d;
  for (int y = 0; y < qr.getSize(); ++y)
    for (int x = 0; x < qr.getSize(); ++x)
      if (qr.getModule(x, y))
        d += fmt::format("M{},{}h{}v{}h-{}z", (x + kQuietZone) * scale, (y + kQuietZone) * scale,
                         scale, scale, scale);
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d="{1}"/></svg>)",
      side, d);
}

}  // namespace

std::string Core::pairing_qr_svg() const {
  std::string link = pairing_uri();
  // Boosting off: the level stays exactly M, whatever room the chosen version leaves.
  auto segments = qrcodegen::QrSegment::makeSegments(link.c_str());
  try {
    auto qr = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM,
                                                qrcodegen::QrCode::MIN_VERSION,
                                                qrcodegen::QrCode::MAX_VERSION, -1, false);
    return render_svg(qr);
  } catch (const qrcodegen::data_too_long& e) {
    throw Error(e.what());
  }
}

}  // namespace pelko
