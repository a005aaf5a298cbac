// Writes the office outputs of one database (workbooks, printable pages, the backup) into a
// folder, so that two builds of the program can be compared on the same file:
//   output_probe make DB [utf8]   builds the comparison database (notes in code page 932, or with
//                                 a character outside it, which makes the backup UTF-8)
//   output_probe write DB FOLDER  writes the outputs of March 2026
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "office_fixture.h"
#include "talvo/exchange/backup.h"
#include "talvo/outputs/excel_out.h"
#include "talvo/outputs/print_html.h"
#include "talvo/platform/platform.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"

namespace {

using namespace talvo;
namespace fs = std::filesystem;

constexpr int YEAR = 2026, MONTH = 3;

void make(const fs::path& file, bool utf8) {
    bench::build_office(file, {.users = 40, .helpers = 12, .plans_per_user = 5, .record_months = 3});
    DB db(file);
    // Notes with the characters where code page 932 tables differ most: NEC and IBM extensions,
    // the full-width signs, half-width kana, a line break and a quote.
    std::vector<std::string> notes = {"鍵は\"ポスト\"の中",  "①～⑳、№、㈱、≒、∵", "髙橋・﨑・德・鄧",
                                      "ｶﾀｶﾅ、￢￤＇＂、～", "入浴介助\n洗髪あり", "－∥…"};
    if (utf8) notes.push_back("😀 絵文字");
    sqlite::Transaction tx(conn_of(db));
    auto& update = conn_of(db).prepare("UPDATE records SET note = ? WHERE id % ? = 0");
    for (std::size_t i = 0; i < notes.size(); ++i) {
        update.reset();
        update.bind_all({notes[i], static_cast<long long>(i) + 3});
        while (update.step()) {
        }
    }
    tx.commit();
}

void write(const fs::path& file, const fs::path& folder) {
    DB db(file);
    fs::create_directories(folder);
    const auto [users, helpers] = people_in_month(db, YEAR, MONTH);
    build_calendars(db, YEAR, MONTH, users, CalendarKind::user, folder / "calendar_user.xlsx");
    build_calendars(db, YEAR, MONTH, helpers, CalendarKind::helper, folder / "calendar_helper.xlsx");
    build_haken_daicho(db, YEAR, MONTH, folder / "daicho.xlsx");
    files::write_file(folder / "calendar_user.html", calendar_html(db, YEAR, MONTH, users, CalendarKind::user));
    files::write_file(folder / "daicho.html", daicho_html(db, YEAR, MONTH));
    export_backup_csv(db, folder / "backup.csv");
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = platform::arguments(argc, argv);
    try {
        if (args.size() >= 2 && args[0] == "make") {
            make(files::utf8_path(args[1]), args.size() > 2 && args[2] == "utf8");
            return 0;
        }
        if (args.size() == 3 && args[0] == "write") {
            write(files::utf8_path(args[1]), files::utf8_path(args[2]));
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "output_probe: " << message_of(e) << "\n";
        return 1;
    }
    std::cerr << "usage: output_probe make DB [utf8] | write DB FOLDER\n";
    return 2;
}
