// Roster QR images and the printable sheet, read back with a QR decoder.
#include <QImage>
#include <string>
#include <vector>

#include "qr_reader.h"
#include "talvo/support/errors.h"
#include "talvo/ui/roster_qr.h"
#include "talvo/web/roster.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using ui::roster_qr_image;
using ui::roster_qr_sheet;

class RosterQr : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        db->set_setting("web_url", "https://example.jp/talvo");
    }
    // `n` service users with names long enough that a roster of seventy-five needs five codes.
    std::vector<std::string> urls_for(int users) {
        for (int i = 0; i < users; ++i)
            db->save_person(PersonKind::User, 1 + i, "U" + std::to_string(1000 + i),
                            "介護　利用者" + std::to_string(1000 + i), "");
        return roster_urls(*db).urls;
    }
    static bool only_black_and_white(const QImage& img) {
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (const QRgb p = img.pixel(x, y); p != qRgb(0, 0, 0) && p != qRgb(255, 255, 255)) return false;
        return true;
    }
    // Pixels per module of the symbol of `url` at the given size.
    static int modules_of(const std::string& url) { return roster_qr_image(url, 1).width() - 2 * ui::QR_BORDER; }
};

struct RosterSize {
    const char* name;
    int users;
    std::size_t codes;
};

class RosterQrPages : public RosterQr, public ::testing::WithParamInterface<RosterSize> {};

TEST_P(RosterQrPages, EveryImageAndTheSheetReadBackToExactlyTheUrls) {
    const auto urls = urls_for(GetParam().users);
    ASSERT_EQ(urls.size(), GetParam().codes);
    for (const auto& url : urls) {
        const QImage img = roster_qr_image(url);
        EXPECT_EQ(read_qr_codes(img), std::vector<std::string>{url});
        EXPECT_TRUE(only_black_and_white(img));
    }
    // The saved sheet, as the phone's camera sees the paper: every code, in its numbered order.
    const auto file = dir / "名簿QR.png";
    ui::save_png(file, roster_qr_sheet(urls));
    EXPECT_EQ(read_qr_codes(QImage(QString::fromStdString(file.string()))), urls);
}

INSTANTIATE_TEST_SUITE_P(Rosters, RosterQrPages,
                         ::testing::Values(RosterSize{"OnePage", 3, 1}, RosterSize{"FivePages", 75, 5}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(RosterQr, PixelsPerModuleFollowTheSizeLimit) {
    const std::string url = "https://example.jp/talvo/roster.php#r=" + std::string(120, 'A');
    const int span = modules_of(url) + 2 * ui::QR_BORDER;
    struct Case {
        int box;
        std::optional<int> max_px;
        int min_box;
        int expected_box;
    } cases[] = {
        {6, std::nullopt, 2, 6},  // no limit
        {5, 10000, 2, 5},         // the limit never enlarges
        {5, span * 3 + 1, 2, 3},  // shrunk to what fits, rounding down
        {5, 20, 2, 2},            // never below the smallest box, even past the limit
        {5, 20, 4, 4},
    };
    for (const auto& c : cases) {
        const QImage img = roster_qr_image(url, c.box, c.max_px, c.min_box);
        EXPECT_EQ(img.width(), span * c.expected_box) << "box " << c.box << " min " << c.min_box;
        EXPECT_EQ(img.height(), img.width());
        EXPECT_EQ(read_qr_codes(img), std::vector<std::string>{url});
    }
}

TEST_F(RosterQr, SheetOfThreeIsTwoRowsWithTheLastCellWhite) {
    const std::vector<std::string> urls = {"https://example.jp/roster.php#r=one", "https://example.jp/roster.php#r=two",
                                           "https://example.jp/roster.php#r=three-is-a-bit-longer-than-the-others"};
    int cell = 0;
    for (const auto& u : urls) cell = std::max(cell, roster_qr_image(u).width());
    const QImage sheet = roster_qr_sheet(urls);
    ASSERT_EQ(sheet.width(), 2 * cell);
    ASSERT_EQ(sheet.height(), 2 * (cell + ui::SHEET_LABEL_PX));
    EXPECT_EQ(read_qr_codes(sheet), urls);

    const auto all_white = [&](QRect r) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (sheet.pixel(x, y) != qRgb(255, 255, 255)) return false;
        return true;
    };
    EXPECT_TRUE(all_white(QRect(cell, cell + ui::SHEET_LABEL_PX, cell, cell + ui::SHEET_LABEL_PX)));
    // Each used cell has its number in the strip above it; the empty one has none.
    EXPECT_FALSE(all_white(QRect(20, 6, cell - 20, 30)));
    EXPECT_FALSE(all_white(QRect(cell + 20, cell + ui::SHEET_LABEL_PX + 6, cell - 20, 30)) &&
                 all_white(QRect(20, cell + ui::SHEET_LABEL_PX + 6, cell - 20, 30)));

    // One code alone is just its image, without a strip.
    EXPECT_EQ(roster_qr_sheet({urls[0]}), roster_qr_image(urls[0]));
}

TEST_F(RosterQr, ARefusedFileRaisesTheAccessError) {
    const auto refused = refused_path(dir.path(), "名簿QR.png");
    if (refused.empty()) GTEST_SKIP() << "no path here is refused";
    EXPECT_THROW(ui::save_png(refused, roster_qr_image("https://example.jp/")), FileAccessError);
}

}  // namespace
}  // namespace talvo::testing
