#include "talvo/support/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <system_error>

#include "talvo/support/errors.h"
#include "talvo/support/file_sync.h"
#include "talvo/support/private_file.h"

namespace talvo::files {

namespace fs = std::filesystem;

std::string utf8_text(const fs::path& p) {
    const std::u8string s = p.u8string();
    return {s.begin(), s.end()};
}

fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

bool access_refused(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::read_only_file_system || ec == std::errc::device_or_resource_busy ||
           ec == std::errc::text_file_busy;
}

namespace {

// The system's own texts are English; the user reads the common causes in Japanese.
std::string reason_of(const std::error_code& ec) {
    if (ec == std::errc::no_space_on_device) return "ディスクの空きが足りません";
    if (ec == std::errc::no_such_file_or_directory) return "ファイルまたはフォルダがありません";
    if (ec == std::errc::not_a_directory) return "途中の名前がフォルダではありません";
    if (ec == std::errc::is_a_directory) return "同じ名前のフォルダがあります";
    if (ec == std::errc::filename_too_long) return "ファイル名が長すぎます";
    if (ec == std::errc::file_too_large) return "ファイルが大きすぎます";
    if (ec == std::errc::io_error) return "ディスクの読み書きに失敗しました";
    return "エラー番号 " + std::to_string(ec.value());
}

[[noreturn]] void raise_file_error(const std::error_code& ec, const fs::path& path) {
    // What to tell the user about a refusal (close the file in the spreadsheet program)
    // is the windows' to say; the error names the file.
    if (access_refused(ec))
        throw FileAccessError("ファイルに書き込めませんでした：" + utf8_text(path), utf8_text(path));
    throw Error("ファイルに書き込めませんでした：" + utf8_text(path) + "（" + reason_of(ec) + "）");
}

std::error_code last_errno() { return {errno, std::generic_category()}; }

// An existing file that the system will not let us write (read-only, or held open by
// another program) must stay as it is and be reported.
void check_writable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return;
    // Windows refuses to open a folder as it refuses a locked file: say which it is.
    if (fs::is_directory(status)) raise_file_error(std::make_error_code(std::errc::is_a_directory), path);
    errno = 0;
    std::FILE* f = detail::open_stdio(path, "ab");
    if (!f) raise_file_error(last_errno(), path);
    std::fclose(f);
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

// A new, empty file beside `path` that nobody else made (exclusive, never through a link),
// private to this user from its first moment: what the program writes holds the office's names.
fs::path create_temp_beside(const fs::path& path) {
    for (int attempt = 0;; ++attempt) {
        fs::path temp = path;
        std::string name = ".";
        name += utf8_text(path.filename());
        name += '.';
        name += random_suffix();
        name += ".tmp";
        temp.replace_filename(utf8_path(name));
        const std::error_code ec = detail::create_private_new(temp);
        if (!ec) return temp;
        if (ec != std::errc::file_exists || attempt == 10) raise_file_error(ec, path);
    }
}

struct TempFileGuard {
    fs::path path;
    bool keep = false;
    ~TempFileGuard() {
        std::error_code ec;
        if (!keep) fs::remove(path, ec);
    }
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

void write_replacing(const fs::path& path, const std::function<void(const fs::path& temp)>& write) {
    std::error_code ec;
    // Saving over a link saves into the file it points to, as writing in place would.
    const fs::path target = fs::is_symlink(fs::symlink_status(path, ec)) ? fs::weakly_canonical(path) : path;
    check_writable(target);
    TempFileGuard temp{create_temp_beside(target)};
    write(temp.path);
    // On disk before it takes the name: a crash must leave the old file or the whole new one.
    if (const auto synced = detail::sync_to_disk(temp.path)) raise_file_error(synced, target);
    // The replacement keeps the owner's permissions the earlier file had, but nobody else's, also when
    // `write` made the file anew under the umask.
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
    if (const auto st = fs::status(target, ec); fs::exists(st)) mode = st.permissions() & fs::perms::owner_all;
    fs::permissions(temp.path, mode, fs::perm_options::replace, ec);
    if (ec) raise_file_error(ec, target);
    fs::rename(temp.path, target, ec);
    if (ec) raise_file_error(ec, target);
    temp.keep = true;
}

void write_file(const fs::path& path, std::string_view bytes) {
    write_file_streamed(path, [&](const PutBytes& put) { put(bytes); });
}

void write_file_streamed(const fs::path& path, const std::function<void(const PutBytes& put)>& produce) {
    write_replacing(path, [&](const fs::path& temp) {
        errno = 0;
        File f(detail::open_stdio(temp, "wb"));
        if (!f) raise_file_error(last_errno(), path);
        produce([&](std::string_view bytes) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
                raise_file_error(last_errno(), path);
        });
        if (std::fclose(f.release()) != 0) raise_file_error(last_errno(), path);
    });
}

namespace {

// Hands the file's bytes to `take` as they are read, at most `max_bytes` of them.
void read_blocks(const fs::path& path, std::size_t max_bytes, const std::function<void(std::string_view)>& take) {
    errno = 0;
    File f(detail::open_stdio(path, "rb"));
    const auto fail = [&path]() {
        const std::error_code ec = last_errno();
        if (access_refused(ec))
            throw FileAccessError("ファイルを開けませんでした：" + utf8_text(path), utf8_text(path));
        throw Error("ファイルを読み込めませんでした：" + utf8_text(path) + "（" + reason_of(ec) + "）");
    };
    if (!f) fail();
    std::size_t total = 0;
    char buf[1 << 16];
    std::size_t n;
    // Read up to one byte past the limit: a device file never ends by itself.
    while ((n = std::fread(buf, 1, std::min(sizeof buf, max_bytes + 1 - total), f.get())) > 0) {
        total += n;
        if (total > max_bytes)
            throw Error("ファイルが大きすぎるため読み込めません（" + std::to_string(max_bytes >> 20) + "MBまで）：" +
                        utf8_text(path));
        take(std::string_view(buf, n));
    }
    if (std::ferror(f.get())) fail();
}

bool line_end(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void read_file_in_pieces(const fs::path& path, std::size_t max_bytes, std::size_t piece_bytes,
                         const std::function<void(std::string_view piece, bool last)>& take) {
    std::string held;        // read but not yet handed on
    std::size_t beyond = 0;  // in a line longer than a piece, where the search for its end goes on
    read_blocks(path, max_bytes, [&](std::string_view block) {
        held += block;
        if (held.size() < piece_bytes) return;
        // Up to the last line end within the piece, or the first one beyond when a line is longer.
        auto cut = held.end();
        if (beyond == 0) {
            const auto rend = std::make_reverse_iterator(held.begin() + static_cast<std::ptrdiff_t>(piece_bytes));
            if (const auto hit = std::find_if(rend, held.rend(), line_end); hit != held.rend()) cut = hit.base() - 1;
        }
        if (cut == held.end())
            cut = std::find_if(held.begin() + static_cast<std::ptrdiff_t>(std::max(beyond, piece_bytes)), held.end(),
                               line_end);
        if (cut == held.end()) {
            beyond = held.size();
            return;
        }
        beyond = 0;
        const auto length = static_cast<std::size_t>(cut - held.begin()) + 1;
        take(std::string_view(held).substr(0, length), false);
        held.erase(0, length);
    });
    take(held, true);
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    std::string bytes;
    std::error_code ec;
    if (const auto size = fs::file_size(path, ec); !ec) bytes.reserve(std::min<std::uintmax_t>(size, max_bytes));
    read_blocks(path, max_bytes, [&](std::string_view block) { bytes += block; });
    return bytes;
}

}  // namespace talvo::files
