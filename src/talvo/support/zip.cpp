/*
 * Reads chosen members out of a zip archive held in memory, and builds such an archive, both
 * through libzip and without touching the disk. Reading applies its limits in stages: the entry
 * count before libzip opens the data, the declared sizes before anything is inflated, and the real
 * size while inflating. It gives all the requested members it finds or, on a failure, no result at
 * all. Writing reports failures by throwing ZipError.
 */
#include "talvo/support/zip.h"

#include <zip.h>

#include <memory>
#include <vector>

namespace talvo::zip {
namespace {

// Discarding closes an archive without writing changes, which suits both a finished read and an
// abandoned write.
struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

constexpr std::size_t CHUNK = 64 * 1024;

// Starts from the last byte, the most significant: 34 12 gives 0x1234. The cast stops bytes from
// 0x80 up from being sign-extended. The caller must have checked that the field lies inside
// `data`.
std::uint64_t little_endian(std::string_view data, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
    return v;
}

// Whether every end-of-directory record in the archive's tail (where libzip looks for one, and
// it may pick any) declares at most `max` entries; libzip allocates for each entry on opening.
bool few_entries(std::string_view data, std::uint64_t max) {
    constexpr std::size_t EOCD = 22, EOCD64 = 56;
    // The tail covers both records, the longest comment (0xFFFF bytes) and 20 bytes more, 65633 in
    // all. Shorter data is scanned from 0, since the unsigned subtraction would wrap.
    const std::size_t from =
        data.size() > EOCD + 0xFFFF + EOCD64 + 20 ? data.size() - (EOCD + 0xFFFF + EOCD64 + 20) : 0;
    for (std::size_t i = from; i + 4 <= data.size(); ++i) {
        if (data[i] != 'P' || data[i + 1] != 'K') continue;
        if (data.compare(i + 2, 2, "\x05\x06") == 0 && i + EOCD <= data.size()) {
            // The record holds two counts, for this disk and in total, and either one can refuse
            // the archive. The length test above keeps both reads in bounds.
            if (little_endian(data, i + 8, 2) > max || little_endian(data, i + 10, 2) > max) return false;
        } else if (data.compare(i + 2, 2, "\x06\x06") == 0 && i + EOCD64 <= data.size()) {
            if (little_endian(data, i + 24, 8) > max || little_endian(data, i + 32, 8) > max) return false;
        }
    }
    return true;
}

// Reads a member in chunks up to its declared size: a header may declare any size, and a
// deflate stream may inflate past what its header declares.
std::optional<std::string> read_member(zip_t* archive, zip_uint64_t index, zip_uint64_t declared) {
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, index, 0));
    if (!file) return std::nullopt;
    std::string out;
    std::vector<char> buf(CHUNK);
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // out.size() never exceeds `declared`, so the subtraction can't wrap. With 100000 declared
        // and 65536 read, a next chunk above 34464 bytes is refused before it is appended.
        if (static_cast<zip_uint64_t>(n) > declared - out.size()) return std::nullopt;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    // A stream that ends early is refused as well.
    if (out.size() != declared) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> read_members(std::string_view data,
                                                               const std::vector<std::string>& names,
                                                               const Limits& limits) {
    // libzip opens an empty buffer as an empty archive.
    if (data.empty() || !few_entries(data, limits.entries)) return std::nullopt;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 means libzip borrows the caller's bytes and does not free them, so they must stay in
    // place while the archive is open.
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    if (!src) return std::nullopt;
    Archive archive(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!archive) {
        // The archive takes over the source only when opening succeeds.
        zip_source_free(src);
        return std::nullopt;
    }
    // Every declared size is checked before the first byte is inflated.
    std::vector<std::pair<const std::string*, zip_stat_t>> found;
    zip_uint64_t total = 0;
    for (const auto& name : names) {
        const zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), 0);
        // A missing member is no failure; the caller sees it as a key absent from the map.
        if (index < 0) continue;
        zip_stat_t st;
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            return std::nullopt;
        // Compared with what remains of the total, because a sum with a huge declared size could
        // overflow. With a total of 100 and 70 used, a member of 40 is refused.
        if (st.size > limits.member || st.size > limits.total - total) return std::nullopt;
        total += st.size;
        st.index = static_cast<zip_uint64_t>(index);
        found.emplace_back(&name, st);
    }
    std::map<std::string, std::string> out;
    for (const auto& [name, st] : found) {
        auto bytes = read_member(archive.get(), st.index, st.size);
        if (!bytes) return std::nullopt;
        // A name requested twice counts twice towards the total but ends up as one entry.
        out.emplace(*name, std::move(*bytes));
    }
    return out;
}

std::string write_archive(const std::vector<std::pair<std::string, std::string>>& members, Method method) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) throw ZipError("zip_source_buffer_create failed");
    // The buffer outlives the archive's close, which writes into it.
    zip_source_keep(buffer);
    // Holds the extra reference taken above, and is declared before the archive so that it is
    // released after it.
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);
    Archive archive(zip_open_from_source(buffer, ZIP_TRUNCATE, &error));
    zip_error_fini(&error);
    if (!archive) throw ZipError("zip_open_from_source failed");
    for (const auto& [name, bytes] : members) {
        // The bytes are borrowed, not copied, and are read during zip_close.
        zip_source_t* member = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
        if (!member) throw ZipError("zip_source_buffer failed");
        const zip_int64_t index =
            zip_file_add(archive.get(), name.c_str(), member, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // zip_file_add takes the source over only on success.
            zip_source_free(member);
            throw ZipError("zip_file_add failed");
        }
        const zip_int32_t cm = method == Method::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), cm, 0) != 0)
            throw ZipError(zip_strerror(archive.get()));
    }
    // Compression and writing happen here. After a failure the archive is still open and its owner
    // discards it; after success it is already freed, hence the release below.
    if (zip_close(archive.get()) != 0) throw ZipError(zip_strerror(archive.get()));
    archive.release();  // closed
    zip_stat_t st;
    if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0) throw ZipError("reading the archive failed");
    std::string out(st.size, '\0');
    const zip_int64_t n = zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    // A short read counts as a failure, so a truncated archive is never returned.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) throw ZipError("reading the archive failed");
    return out;
}

}  // namespace talvo::zip
