/*
 * Turns URLs into QR images with libqrencode and writes images out as PNG. A URL is first encoded
 * into a grid of modules, which roster_qr_image paints as squares inside a white border.
 * roster_qr_sheet builds on that function and arranges several results in a numbered grid.
 * Failures leave as exceptions.
 */
#include "talvo/ui/roster_qr.h"

#include <qrencode.h>

#include <QBuffer>
#include <QFontDatabase>
#include <QPainter>
#include <algorithm>
#include <memory>

#include "talvo/support/errors.h"
#include "talvo/support/files.h"

namespace talvo::ui {
namespace {

struct Symbol {
    int width = 0;                       // modules per side
    std::vector<unsigned char> modules;  // row by row, 1 = dark
};

// Version 0 lets the library pick the size. The unique_ptr frees the code on each way out, also
// when the copying throws.
Symbol encode(const std::string& text) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
    if (!code) throw Error("QRコードを作れませんでした（名簿が長すぎます）。");
    Symbol s{code->width, {}};
    const auto n = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    s.modules.reserve(n);
    // The library keeps other flags in the higher bits; only the lowest one tells dark from light.
    for (std::size_t i = 0; i < n; ++i) s.modules.push_back(code->data[i] & 1);
    return s;
}

// Arial where it is installed, its metric twin otherwise, else the default font.
QFont label_font() {
    const QStringList families = QFontDatabase::families();
    QFont f;
    for (const char* name : {"Arial", "Liberation Sans"})
        if (families.contains(QLatin1String(name))) {
            f = QFont(QLatin1String(name));
            break;
        }
    f.setPixelSize(28);
    return f;
}

}  // namespace

QImage roster_qr_image(const std::string& url, int box_size, std::optional<int> max_px, int min_box) {
    const Symbol symbol = encode(url);
    const int span = symbol.width + 2 * QR_BORDER;
    int box = box_size;
    // The division rounds down: span 183 with max_px 700 gives 3 pixels per module and an image
    // 549 wide. min_box wins over max_px: a limit of 300 gives 1, raised to 2, so the image is 366
    // wide.
    if (max_px) box = std::max(min_box, std::min(box_size, *max_px / span));
    QImage img(span * box, span * box, QImage::Format_RGB32);
    img.fill(Qt::white);
    // Whole-pixel squares written directly: no scaling, so no smoothing.
    const QRgb black = qRgb(0, 0, 0);
    for (int y = 0; y < symbol.width; ++y)
        for (int x = 0; x < symbol.width; ++x) {
            if (!symbol.modules[static_cast<std::size_t>(y * symbol.width + x)]) continue;
            // With box 6 and a border of 3, module 0 covers pixels 18 to 23.
            for (int py = (y + QR_BORDER) * box; py < (y + QR_BORDER + 1) * box; ++py) {
                auto* line = reinterpret_cast<QRgb*>(img.scanLine(py));
                std::fill(line + (x + QR_BORDER) * box, line + (x + QR_BORDER + 1) * box, black);
            }
        }
    return img;
}

QImage roster_qr_sheet(const std::vector<std::string>& urls, int box_size) {
    std::vector<QImage> images;
    images.reserve(urls.size());
    for (const auto& url : urls) images.push_back(roster_qr_image(url, box_size));
    if (images.size() == 1) return images.front();

    int cell = 0;
    // Longer URLs can need larger symbols, so the largest image sets the cell and none runs into
    // its neighbour.
    for (const auto& img : images) cell = std::max({cell, img.width(), img.height()});
    const int count = static_cast<int>(images.size());
    // Rounds up: five codes take three rows, the last one alone on the left.
    const int rows = (count + 1) / 2;
    QImage sheet(2 * cell, (cell + SHEET_LABEL_PX) * rows, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.setFont(label_font());
    p.setPen(Qt::black);
    for (int k = 0; k < count; ++k) {
        const int x = (k % 2) * cell;
        const int y = (k / 2) * (cell + SHEET_LABEL_PX);
        p.drawText(QRect(x + 20, y + 6, cell - 20, SHEET_LABEL_PX - 6), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip,
                   QStringLiteral("%1 / %2").arg(k + 1).arg(count));
        p.drawImage(x, y + SHEET_LABEL_PX, images[static_cast<std::size_t>(k)]);
    }
    return sheet;
}

void save_png(const std::filesystem::path& path, const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The PNG is encoded in memory first, so a failure here leaves the target path untouched.
    if (!image.save(&buffer, "PNG")) throw Error("画像を作れませんでした。");
    files::write_file(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace talvo::ui
