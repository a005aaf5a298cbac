// Plugin verification: a package signed with a fresh key loads with that key only.
#include "talvo/plugin_host/load.h"
#include "talvo/plugins/package.h"
#include "talvo/selftest/selftest.h"
#include "talvo/selftest/steps.h"
#include "talvo/support/crypto.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"

namespace talvo::selftest {
namespace fs = std::filesystem;

namespace {

// Imports everything the host environment offers plugins, so that a build lacking any of it fails.
constexpr char PLUGIN_CODE[] = R"PY(import calendar
import datetime
import html
import json
import math
import secrets

import talvo.logic
import talvo.print_html
import talvo.ui
from openpyxl import Workbook
from openpyxl.styles import Alignment, Border, Font, Side
from openpyxl.utils import get_column_letter


def register(api):
    api.add_menu("t", None)
)PY";

}  // namespace

namespace detail {

std::string check_plugin_signatures(DB& db, const fs::path& work, std::string_view signing_key,
                                    std::string_view verify_key, std::string_view other_key) {
    const std::string manifest = nlohmann::ordered_json{{"id", "t"}, {"version", "1.0.0"}, {"min_app", "1.0.0"}}.dump();
    const fs::path folder = work / "plugins";
    // Makes one level only, so work must already exist, and the folder must be there before the
    // package is written into it.
    fs::create_directory(folder);
    files::write_file(folder / files::utf8_path(package_file_name("t", "1.0.0")),
                      make_package(manifest, PLUGIN_CODE, signing_key, zip::Method::store));

    // Both trials load the same file and differ only in the key, so a refusal in the second comes
    // from the key and not from a broken package.
    const auto ours = host::trial_load(db, folder, verify_key);
    expect(ours.menus > 0 && ours.problems.empty(), "追加機能を読み込めない：" + text::join(ours.problems, " / "));

    const auto others = host::trial_load(db, folder, other_key);
    // Both halves count: the refusal has to be reported as a problem, and no menu may have been
    // added despite it.
    expect(!others.problems.empty() && others.menus == 0, "署名の違うものを読み込んでしまう");
    // Only the wording depends on the interpreter; the expectations above have already held in
    // either case.
    if (!host::INTERPRETER_AVAILABLE)
        return "署名あり→検査を通る／YORBの鍵と違う→通らない（この版には追加機能を動かすPythonが入っていません）";
    return "署名あり→読み込める／YORBの鍵と違う→読み込まない";
}

}  // namespace detail

Detail plugin_step(Context& ctx) {
    // The pair is made anew on each run: its private half signs the package and its public half
    // must accept it. PUBLIC_KEY does not belong to the pair, so it serves as the key that must
    // refuse.
    const auto key = crypto::rsa_generate(2048);
    return detail::check_plugin_signatures(ctx.database(), ctx.work, key.private_pem, key.public_pem, PUBLIC_KEY);
}

}  // namespace talvo::selftest
