#include "talvo/support/files.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "talvo/support/errors.h"

namespace talvo::files {

namespace fs = std::filesystem;

namespace {

const char* const REFUSED_MESSAGE =
    "ファイルを保存できませんでした。同じ名前のファイルをExcelで開いていたら閉じてください。";

}  // namespace

bool access_refused(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::read_only_file_system || ec == std::errc::device_or_resource_busy ||
           ec == std::errc::text_file_busy;
}

namespace {

[[noreturn]] void raise_file_error(const std::error_code& ec, const fs::path& path) {
    if (access_refused(ec)) throw FileAccessError(REFUSED_MESSAGE, path.string());
    throw Error("ファイルを書き込めませんでした: " + path.string() + "（" + ec.message() + "）");
}

std::error_code last_errno() { return {errno, std::generic_category()}; }

// An existing file that the system will not let us write (read-only, or held open by
// another program) must stay as it is and be reported.
void check_writable(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    errno = 0;
    std::FILE* f = std::fopen(path.string().c_str(), "ab");
    if (!f) raise_file_error(last_errno(), path);
    std::fclose(f);
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

// A new, empty file beside `path` that nobody else made ("x": exclusive, never through a link).
fs::path create_temp_beside(const fs::path& path) {
    for (int attempt = 0;; ++attempt) {
        fs::path temp = path;
        std::string name = ".";
        name += path.filename().string();
        name += '.';
        name += random_suffix();
        name += ".tmp";
        temp.replace_filename(name);
        errno = 0;
        if (std::FILE* f = std::fopen(temp.string().c_str(), "wbx")) {
            std::fclose(f);
            return temp;
        }
        if (errno != EEXIST || attempt == 10) raise_file_error(last_errno(), path);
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

const char* const READ_REFUSED_MESSAGE = "ファイルを開けませんでした。Excelで開いていたら閉じてください。";

}  // namespace

void write_replacing(const fs::path& path, const std::function<void(const fs::path& temp)>& write) {
    std::error_code ec;
    // Saving over a link saves into the file it points to, as writing in place would.
    const fs::path target = fs::is_symlink(fs::symlink_status(path, ec)) ? fs::weakly_canonical(path) : path;
    check_writable(target);
    TempFileGuard temp{create_temp_beside(target)};
    write(temp.path);
    // The replacement keeps the permissions the earlier file had.
    if (const auto st = fs::status(target, ec); fs::exists(st)) fs::permissions(temp.path, st.permissions(), ec);
    fs::rename(temp.path, target, ec);
    if (ec) raise_file_error(ec, target);
    temp.keep = true;
}

void write_file(const fs::path& path, std::string_view bytes) {
    write_replacing(path, [&](const fs::path& temp) {
        errno = 0;
        File f(std::fopen(temp.c_str(), "wb"));
        if (!f) raise_file_error(last_errno(), path);
        if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) raise_file_error(last_errno(), path);
        if (std::fclose(f.release()) != 0) raise_file_error(last_errno(), path);
    });
}

std::string read_file(const fs::path& path) {
    errno = 0;
    File f(std::fopen(path.c_str(), "rb"));
    const auto fail = [&path]() {
        const std::error_code ec = last_errno();
        if (access_refused(ec))
            throw FileAccessError(std::string(READ_REFUSED_MESSAGE) + "（" + path.string() + "）", path.string());
        throw fs::filesystem_error("cannot read file", path, ec);
    };
    if (!f) fail();
    std::string bytes;
    std::error_code ec;
    if (const auto size = fs::file_size(path, ec); !ec) bytes.reserve(size);
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes.append(buf, n);
    if (std::ferror(f.get())) fail();
    return bytes;
}

}  // namespace talvo::files
