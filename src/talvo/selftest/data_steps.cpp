// The steps on the test database: store, rules, outputs and the web link's data.
#include <QImage>
#include <QPixmap>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "talvo/outputs/excel_out.h"
#include "talvo/outputs/print_html.h"
#include "talvo/rules/month.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/records.h"
#include "talvo/selftest/selftest.h"
#include "talvo/selftest/steps.h"
#include "talvo/store/settings.h"
#include "talvo/support/text.h"
#include "talvo/ui/roster_qr.h"
#include "talvo/web/ids.h"
#include "talvo/web/pc_export.h"
#include "talvo/web/roster.h"
#include "talvo/web/sync.h"

namespace talvo::selftest {
namespace fs = std::filesystem;

namespace {
// Fewer holidays than this means the shipped list did not load.
constexpr std::size_t MIN_HOLIDAYS = 50;
}  // namespace

// Has to run before the other steps here, which take the database it leaves in the context.
Detail database_step(Context& ctx) {
    ctx.db = std::make_unique<DB>(ctx.work / "t.db");
    DB& db = *ctx.db;
    db.seed_defaults();
    db.load_bundled_holidays();
    const std::size_t holidays = db.holiday_dates().size();
    // The count must exceed the limit, so exactly 50 holidays still fail.
    expect(holidays > MIN_HOLIDAYS,
           "祝日が " + std::to_string(holidays) + " 件しか入っていない（holidays.csv が同梱されていない）");
    return "祝日 " + std::to_string(holidays) + " 件・種別 " + std::to_string(db.type_names_for_mode().size()) + " 件";
}

// Supplies the people, the plan and the month's records that the later steps look for. The people
// come first, since the plan and the added record refer to them by code.
Detail plans_step(Context& ctx) {
    DB& db = ctx.database();
    db.save_person(PersonKind::Helper, 1, "0001", HELPER_NAME, "ﾅｶﾑﾗ ｻｷ");
    db.save_person(PersonKind::User, 1, "0001", USER_NAME, "ﾀﾅｶ ｹﾝｲﾁ");
    bulk_register_plans(db, "0001", USER_NAME, {1, 2, 3, 4, 5}, {"月", "水"}, "930", "1030", "身1", "0001");
    auto rows = generate_month_records(db, YEAR, MONTH);
    // Counted now because rows is moved from on the next line.
    const std::size_t generated = rows.size();
    replace_month_records(db, YEAR, MONTH, std::move(rows));
    // A Monday: it overlaps that day's planned 09:30–10:30.
    add_record(db, "2026-12-07", "10:00", "11:00", "身体", "0001", "0001");
    // In minutes the visits are 570 to 630 and 600 to 660; 600 < 630 and 570 < 660, so they
    // overlap. Helper and user are the same in both, so each record carries both reasons.
    const auto problems = find_problems(db, YEAR, MONTH);
    expect(!problems.empty(), "重なりが見つかるはず");
    // The added 1 is the record entered by hand, which was not among the generated ones.
    return "予定 " + std::to_string(generated + 1) + " 件・注意 " + std::to_string(problems.size()) + " 件";
}

// file_size throws when a file does not exist, so an output that was never written fails the step.
// The sizes themselves are only reported.
Detail excel_step(Context& ctx) {
    DB& db = ctx.database();
    const fs::path calendar = ctx.work / "cal.xlsx";
    const fs::path ledger = ctx.work / "daicho.xlsx";
    build_calendars(db, YEAR, MONTH, {HELPER_NAME}, CalendarKind::helper, calendar);
    build_haken_daicho(db, YEAR, MONTH, ledger);
    return std::to_string(fs::file_size(calendar)) + " / " + std::to_string(fs::file_size(ledger)) + " バイト";
}

Detail print_step(Context& ctx) {
    const std::string doc = calendar_html(ctx.database(), YEAR, MONTH, {USER_NAME}, CalendarKind::user);
    // The page must hold both the print call and the visit planned in plans_step, so an empty
    // calendar does not pass.
    expect(doc.find("window.print()") != std::string::npos && doc.find("09:30-10:30") != std::string::npos, "");
    return std::to_string(text::length(doc)) + " 文字";
}

Detail roster_step(Context& ctx) {
    DB& db = ctx.database();
    // A build without a web address makes no roster links; the check's own file borrows one.
    if (web_url(db).empty()) settings::set_web_url(db, "https://talvo.invalid");
    const RosterUrls roster = roster_urls(db);
    expect(!roster.urls.empty(), "名簿のURLが作られない");
    const std::string& url = roster.urls.front();
    const std::size_t fragment = url.find("#r=");
    expect(fragment != std::string::npos, "名簿のURLに #r= が無い");
    // The 3 skips "#r=" itself. The check for npos has to come first, because npos + 3 wraps round
    // to 2 and would cut the address in the wrong place.
    const auto plain = decrypt_roster(db, std::string_view(url).substr(fragment + 3));
    const auto& names = plain.at("n");
    // Only the first address is decrypted, and the user's name must come back from it unchanged.
    expect(std::any_of(names.begin(), names.end(), [](const auto& name) { return name == USER_NAME; }),
           std::string("名簿に ") + USER_NAME + " が無い");
    const QImage image = ui::roster_qr_image(url);
    // The image must reach the screen's side too, as the QR viewer shows it.
    expect(!QPixmap::fromImage(image).isNull(), "QR画像を画面に渡せない");
    return "名簿 " + std::to_string(roster.count) + " 人・QR (" + std::to_string(image.width()) + ", " +
           std::to_string(image.height()) + ")";
}

Detail export_step(Context& ctx) {
    const auto data = build_pc_export(ctx.database());
    // Searches the whole export as text, so the family name is found in whichever field it
    // appears. dump() leaves non-ASCII characters unescaped by default, which lets the plain text
    // match.
    expect(data.dump().find("田中") == std::string::npos, "WEBへのファイルに名前が入っている");
    return "計画 " + std::to_string(data.at("plans").size()) + " 件・予定 " +
           std::to_string(data.at("records").size()) + " 件";
}

Detail sync_step(Context& ctx) {
    DB& db = ctx.database();
    static const std::vector<std::string> REQUIRED = {
        "trg_plans_sync_del",   "trg_plans_sync_ins",   "trg_plans_sync_upd",
        "trg_records_sync_del", "trg_records_sync_ins", "trg_records_sync_upd",
    };
    // A set gives quick lookups and a sorted list for the failure message. Further triggers are
    // allowed; only a missing required one fails.
    std::set<std::string> found;
    for (std::string& name : db.trigger_names()) found.insert(std::move(name));
    const bool complete =
        std::all_of(REQUIRED.begin(), REQUIRED.end(), [&](const std::string& name) { return found.contains(name); });
    expect(complete, "同期用の記録が無い：" + text::join(std::vector<std::string>(found.begin(), found.end()), ", "));
    // Relies on the edits of the earlier steps, which are the changes to be counted.
    expect(has_local_changes(db), "未送信の変更が数えられない");
    return "同期の記録 " + std::to_string(found.size()) + "種類・未送信の変更を数えられる（つなぐ前なので送らない）";
}

}  // namespace talvo::selftest
