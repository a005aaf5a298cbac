// Plugin verification: a package signed with a fresh key loads with that key only.
#include "talvo/plugin_host/manager.h"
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
    fs::create_directory(folder);
    files::write_file(folder / files::utf8_path(package_file_name("t", "1.0.0")),
                      make_package(manifest, PLUGIN_CODE, signing_key, zip::Method::store));

    host::Manager signed_by_us(db);
    signed_by_us.load_all(folder, verify_key);
    expect(!signed_by_us.menus.empty() && signed_by_us.problems.empty(),
           "追加機能を読み込めない：" + text::join(signed_by_us.problems, " / "));

    host::Manager signed_by_other(db);
    signed_by_other.load_all(folder, other_key);
    expect(!signed_by_other.problems.empty() && signed_by_other.menus.empty(), "署名の違うものを読み込んでしまう");
    return "署名あり→読み込める／YORBの鍵と違う→読み込まない";
}

}  // namespace detail

Detail plugin_step(Context& ctx) {
    const auto key = crypto::rsa_generate(2048);
    return detail::check_plugin_signatures(ctx.database(), ctx.work, key.private_pem, key.public_pem, PUBLIC_KEY);
}

}  // namespace talvo::selftest
