/*
 * Turns the argument list into either options to run with or a text and an exit status. The
 * kOptions table drives the parser as well as the usage and help texts, so a row there plus a
 * field in Options makes an option known to all of them. Reading goes left to right and ends at
 * the first help request or error, whichever comes first.
 */
#include "talvo/app/cli.h"

namespace talvo::cli {

namespace {
struct OptionSpec {
    const char* name;
    const char* metavar;
    const char* help;  // nullptr: left out of the help
    std::optional<std::string> Options::*field;
};

// The default file of the system the program runs on.
#ifdef _WIN32
constexpr char DB_HELP[] = "データファイルの場所（省略時は %APPDATA%\\Talvo\\talvo.db）";
#else
constexpr char DB_HELP[] = "データファイルの場所（省略時は $HOME/Talvo/talvo.db）";
#endif

const OptionSpec kOptions[] = {
    {"--db", "DB", DB_HELP, &Options::db},
    {"--selftest", "結果ファイル", "配布用exeの動作確認（画面を出さずに一通り試す）", &Options::selftest},
    {"--finish-update", "元のexe", nullptr, &Options::finish_update},
};

// Leaves options unset, as a help request does; the exit code 2 tells the two apart.
Parsed fail(const std::string& prog, const std::string& message) {
    Parsed p;
    p.err = usage(prog) + prog + ": エラー: " + message + "\n";
    p.exit_code = 2;
    return p;
}
}  // namespace

std::string usage(const std::string& prog) {
    std::string u = "使い方: " + prog + " [-h]";
    for (const auto& o : kOptions)
        if (o.help) u += std::string(" [") + o.name + " " + o.metavar + "]";
    return u + "\n";
}

std::string help(const std::string& prog) {
    std::string h = usage(prog) + "\nオプション:\n";
    auto line = [&](const std::string& left, const std::string& text) {
        h += "  " + left;
        // Sizes are bytes, not screen columns: "--db DB" has 7 and gets 15 spaces, while
        // "--selftest 結果ファイル" has 29 in UTF-8, so its text moves to a new line.
        h += left.size() < 22 ? std::string(22 - left.size(), ' ') : "\n" + std::string(24, ' ');
        h += text + "\n";
    };
    line("-h, --help", "この説明を表示して終了します");
    for (const auto& o : kOptions)
        if (o.help) line(std::string(o.name) + " " + o.metavar, o.help);
    return h;
}

Parsed parse(const std::vector<std::string>& args, const std::string& prog) {
    Options opts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            Parsed p;
            p.out = help(prog);
            return p;
        }
        const OptionSpec* spec = nullptr;
        std::optional<std::string> value;
        for (const auto& o : kOptions) {
            const std::string name = o.name;
            if (a == name) {
                spec = &o;
            } else if (a.rfind(name + "=", 0) == 0) {
                spec = &o;
                // "--db=" yields an empty but present value, so the next argument is not consumed.
                value = a.substr(name.size() + 1);
            }
        }
        if (!spec) {
            if (a.size() > 1 && a[0] == '-') return fail(prog, "知らないオプションです: " + a);
            return fail(prog, "余分な引数があります: " + a);
        }
        if (!value) {
            // The next argument is the value unless it is itself an option.
            if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
                return fail(prog, std::string(spec->name) + " には値が必要です（" + spec->metavar + "）");
            // Advancing i keeps the loop from reading the value as an argument of its own. A value
            // that begins with a dash must be written as "--db=-x"; a lone "-" is accepted.
            value = args[++i];
        }
        opts.*(spec->field) = *value;
    }
    Parsed p;
    p.options = opts;
    return p;
}

}  // namespace talvo::cli
