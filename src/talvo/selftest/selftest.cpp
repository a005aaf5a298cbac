#include "talvo/selftest/selftest.h"

#include <functional>
#include <typeinfo>

#include "talvo/platform/platform.h"
#include "talvo/selftest/steps.h"
#include "talvo/support/files.h"

namespace talvo::selftest {
namespace fs = std::filesystem;

DB& Context::database() {
    if (!db) throw ExpectationFailed("テスト用のデータベースが開かれていません");
    return *db;
}

void expect(bool condition, std::string_view failure) {
    if (!condition) throw ExpectationFailed(std::string(failure));
}

namespace {

struct Step {
    const char* name;
    Detail (*fn)(Context&);
};

// The windows come after everything they show; the module list comes last so that it sees
// every library the earlier steps loaded (the plugin interpreter among them).
const Step STEPS[] = {
    {"データベース・祝日", database_step},
    {"計画・予定・チェック", plans_step},
    {"Excel出力", excel_step},
    {"印刷ページ", print_step},
    {"名簿QR・暗号", roster_step},
    {"WEBへの書き出し", export_step},
    {"スマホ同期の準備", sync_step},
    {"追加機能の土台", plugin_step},
    {"画面", windows_step},
    {"動作環境（最後に、読み込んだDLLを確認）", modules_step},
};

std::string failure_text(const std::string& kind, const std::string& message, const char* step) {
    return kind + ": " + message + "（「" + step + "」で発生）";
}

// A failure of any kind becomes the step's result; the next step runs all the same.
nlohmann::ordered_json run_step(const Step& step, Context& ctx) {
    nlohmann::ordered_json result{{"step", step.name}};
    try {
        Detail detail = step.fn(ctx);
        result["ok"] = true;
        result["detail"] = std::move(detail);
    } catch (const std::exception& e) {
        result["ok"] = false;
        result["detail"] = failure_text(platform::readable_type_name(typeid(e)), message_of(e), step.name);
    } catch (...) {
        result["ok"] = false;
        result["detail"] = failure_text("不明なエラー", "", step.name);
    }
    return result;
}

}  // namespace

bool run(const fs::path& result_file) {
    Context ctx{platform::make_private_temp_dir("talvo_selftest_"), nullptr};
    auto results = nlohmann::ordered_json::array();
    bool all_ok = true;
    for (const Step& step : STEPS) {
        results.push_back(run_step(step, ctx));
        all_ok = all_ok && results.back()["ok"].get<bool>();
    }
    if (ctx.db) ctx.db->close();
    // A message may carry bytes of a file name that are not UTF-8; they must not stop the file.
    files::write_file(result_file, results.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
    return all_ok;
}

}  // namespace talvo::selftest
