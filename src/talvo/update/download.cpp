/*
 * Fetches an update archive into a new temporary folder and takes the program's executable out of
 * it. The body is streamed through a Receiver, which hands the same bytes to the file and to the
 * digest, so the archive need not be read again to be verified. Only when the digest matches the
 * one in the update information is the archive opened and searched. Failures detected along the
 * way are raised as UpdateError with a text for the user.
 */
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

#include "talvo/platform/platform.h"
#include "talvo/support/crypto.h"
#include "talvo/update/updater.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{60};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

[[noreturn]] void fail_download() { throw UpdateError(MSG_DOWNLOAD_FAILED); }

// Writes the archive as it arrives, in pieces of DOWNLOAD_CHUNK bytes: each piece goes to the
// file and the digest, and moves the progress on when the total is known.
class Receiver {
public:
    Receiver(const fs::path& file, std::uint64_t size, const Progress& progress)
        : out_(file, std::ios::binary | std::ios::trunc), size_(size), progress_(progress) {
        if (!out_) fail_download();
    }

    void take(const http::Response& head, std::string_view piece) {
        // The status is checked before the first byte is kept, so the body of an error answer is
        // never written as if it were the archive.
        if (!started_) {
            started_ = true;
            if (head.status < 200 || head.status >= 300) fail_download();
            // The answer's own length wins over the size from the update information; if both are
            // missing the total stays 0 and no progress is reported.
            total_ = head.content_length.value_or(size_);
        }
        pending_.append(piece);
        std::size_t at = 0;
        // Arriving pieces can have any length. With 600000 bytes pending, two chunks of 262144 are
        // written, `at` ends at 524288, and 75712 bytes wait for the next call or for finish().
        for (; pending_.size() - at >= DOWNLOAD_CHUNK; at += DOWNLOAD_CHUNK)
            write_chunk(std::string_view(pending_).substr(at, DOWNLOAD_CHUNK));
        pending_.erase(0, at);
    }

    // Writes the last, shorter piece and returns the digest as lower-case hexadecimal.
    std::string finish() {
        if (!pending_.empty()) write_chunk(pending_);
        pending_.clear();
        // Closing flushes the stream's buffer, so a full disk may show only here; the state is
        // therefore tested after the close.
        out_.close();
        if (!out_) fail_download();
        return crypto::hex(digest_.digest());
    }

private:
    void write_chunk(std::string_view chunk) {
        out_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out_) fail_download();
        digest_.update(chunk);
        received_ += chunk.size();
        if (progress_ && total_ > 0) progress_(received_, total_);
    }

    std::ofstream out_;
    std::uint64_t size_;
    // Held by reference: the callback must outlive the receiver, as the parameter of receive()
    // does.
    const Progress& progress_;
    crypto::Sha256 digest_;
    std::string pending_;
    bool started_ = false;
    std::uint64_t received_ = 0, total_ = 0;
};

void receive(const UpdateInfo& info, const fs::path& file, const Progress& progress, const UpdateNetwork& network) {
    std::optional<http::Client> own_client;
    http::Client& client = network.client ? *network.client : own_client.emplace();
    http::Options options;
    // A slow line may take long for the whole archive; only a silent one is given up.
    options.connect_timeout = DOWNLOAD_TIMEOUT;
    options.timeout = std::chrono::milliseconds::zero();
    options.stall_timeout = DOWNLOAD_TIMEOUT;
    options.ca_file = network.ca_file;
    Receiver receiver(file, info.size, progress);
    http::Response head;
    try {
        head = client.get(info.url, options,
                          [&](const http::Response& h, std::string_view piece) { receiver.take(h, piece); });
    } catch (const http::TransferError&) {
        fail_download();
    }
    // take() sees the status only when a piece arrives; this test also covers an answer without a
    // body.
    if (head.status < 200 || head.status >= 300) fail_download();
    // finish() yields lower-case digits, while the expected digest may come in either case, so
    // only the latter is converted.
    if (receiver.finish() != lower(info.sha256)) throw UpdateError(MSG_DOWNLOAD_CORRUPT);
}

struct Archive {
    zip_t* z = nullptr;
    ~Archive() {
        if (z) zip_discard(z);
    }
};

struct Member {
    zip_file_t* f = nullptr;
    ~Member() {
        if (f) zip_fclose(f);
    }
};

// The index of the first member whose last path component is the program's executable, any case;
// archives made on Windows may write folders with backslashes.
std::optional<zip_uint64_t> find_executable(zip_t* archive) {
    const std::string& wanted = platform::executable_format().member;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (!raw) continue;
        std::string name = raw;
        std::replace(name.begin(), name.end(), '\\', '/');
        const auto slash = name.rfind('/');
        // For example, "pkg\Tool.EXE" is compared as "tool.exe". `wanted` is not converted, so it
        // has to be lower case already.
        if (lower(slash == std::string::npos ? name : name.substr(slash + 1)) == wanted)
            return static_cast<zip_uint64_t>(i);
    }
    return std::nullopt;
}

void extract(const fs::path& zip_file, const fs::path& dest) {
    const auto& format = platform::executable_format();
    Archive archive;
    int error = 0;
    const auto name = zip_file.u8string();
    archive.z = zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_RDONLY, &error);
    if (!archive.z) fail_download();
    const auto index = find_executable(archive.z);
    if (!index) throw UpdateError("ダウンロードしたファイルに " + format.shown + " が入っていませんでした。");
    // Declared after `archive`, so it is destroyed first: the member is closed before the archive
    // it belongs to is discarded.
    Member member{zip_fopen_index(archive.z, *index, 0)};
    if (!member.f) fail_download();
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    std::string buf(DOWNLOAD_CHUNK, '\0');
    std::string head;
    for (zip_int64_t n; (n = zip_fread(member.f, buf.data(), buf.size())) != 0;) {
        if (n < 0) fail_download();
        out.write(buf.data(), n);
        // A read may return fewer bytes than the magic has, so the start is gathered across reads:
        // with a magic of 4 bytes and a first read of 3, the next read adds 1.
        if (head.size() < format.magic.size())
            head.append(buf, 0, std::min<std::size_t>(static_cast<std::size_t>(n), format.magic.size() - head.size()));
    }
    out.close();
    if (!out) fail_download();
    // A member shorter than the magic fails this comparison too.
    if (head != format.magic)
        throw UpdateError("ダウンロードしたファイルが " + format.system + " のプログラムではありませんでした。");
    std::error_code ec;  // the swapper is started from here
    fs::permissions(dest,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
}

}  // namespace

fs::path download(const UpdateInfo& info, const Progress& progress, const UpdateNetwork& network) {
    fs::path folder;
    try {
        folder = platform::make_private_temp_dir("talvo_update_");
    } catch (const std::exception&) {
        fail_download();
    }
    const fs::path zip_file = folder / "update.zip";
    // Has to return before extract() runs: it throws on a digest mismatch, which keeps an
    // unverified archive from being unpacked.
    receive(info, zip_file, progress, network);
    const fs::path exe = folder / platform::executable_format().extracted;
    extract(zip_file, exe);
    return exe;
}

}  // namespace talvo
