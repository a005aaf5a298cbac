#pragma once
// Roster QR codes as images: one symbol per roster URL, and one printable sheet holding all
// the codes of a roster with their numbers.
#include <QImage>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::ui {

// Modules of quiet zone on each side of a symbol.
inline constexpr int QR_BORDER = 3;
// Height of the label strip above each code of a sheet.
inline constexpr int SHEET_LABEL_PX = 40;

// The symbol of `url` (level L, the smallest version that holds it), `box_size` pixels per
// module. With `max_px`, the pixels per module shrink so that the image fits `max_px`, but
// never below `min_box`. Raises talvo::Error when the text does not fit any QR version.
QImage roster_qr_image(const std::string& url, int box_size = 6, std::optional<int> max_px = std::nullopt,
                       int min_box = 2);

// One URL: its image. Several: two columns of codes, each under a strip "k / n".
QImage roster_qr_sheet(const std::vector<std::string>& urls, int box_size = 6);

// Writes `image` as PNG through the safe-write helper: a refused file raises FileAccessError.
void save_png(const std::filesystem::path& path, const QImage& image);

}  // namespace talvo::ui
