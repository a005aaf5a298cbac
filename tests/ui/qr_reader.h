#pragma once
// Reads QR codes back out of an image with zbar, as a phone's camera would.
#include <zbar.h>

#include <QImage>
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace talvo::testing {

// The texts of every QR code in `image`, top row first, left to right within a row.
inline std::vector<std::string> read_qr_codes(const QImage& image) {
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    const int w = gray.width(), h = gray.height();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) std::copy_n(gray.constScanLine(y), w, pixels.data() + static_cast<std::size_t>(y) * w);

    std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
        zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> zimg(zbar::zbar_image_create(),
                                                                                  &zbar::zbar_image_destroy);
    zbar::zbar_image_set_format(zimg.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(zimg.get(), static_cast<unsigned>(w), static_cast<unsigned>(h));
    zbar::zbar_image_set_data(zimg.get(), pixels.data(), pixels.size(), nullptr);
    zbar::zbar_scan_image(scanner.get(), zimg.get());

    std::vector<std::tuple<int, int, std::string>> found;
    for (auto* sym = zbar::zbar_image_first_symbol(zimg.get()); sym; sym = zbar::zbar_symbol_next(sym)) {
        int top = h, left = w;
        for (unsigned i = 0; i < zbar::zbar_symbol_get_loc_size(sym); ++i) {
            top = std::min(top, zbar::zbar_symbol_get_loc_y(sym, i));
            left = std::min(left, zbar::zbar_symbol_get_loc_x(sym, i));
        }
        found.emplace_back(top, left,
                           std::string(zbar::zbar_symbol_get_data(sym), zbar::zbar_symbol_get_data_length(sym)));
    }
    // Codes of one sheet row start at the same height, give or take a module.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (std::abs(std::get<0>(a) - std::get<0>(b)) > 20) return std::get<0>(a) < std::get<0>(b);
        return std::get<1>(a) < std::get<1>(b);
    });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(std::get<2>(f)));
    return out;
}

}  // namespace talvo::testing
