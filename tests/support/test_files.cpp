// Whole-file reading and writing: the readers' size limit, reading in pieces and the disk
// sync before the new content takes the file's name.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "private_files_support.h"
#include "talvo/support/errors.h"
#include "talvo/support/file_sync.h"
#include "talvo/support/files.h"
#include "talvo/support/xlsx.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Reads with plain streams instead of read_file, so checks of the writer do not depend on the
// reader tested here. A file that cannot be opened gives an empty string.
std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One call of the sync, with both contents copied at that moment, because the temporary file no
// longer exists once the write is over.
struct Synced {
    fs::path file;
    std::string file_content, target_content;
};
// These live outside the fixture because sync_to_disk is a free function with a fixed signature.
// SetUp resets them, or one test's records and error would leak into the next.
std::vector<Synced> synced;
fs::path sync_target;
// A default error code means success; a test sets another value to make the syncs fail.
std::error_code sync_error;

}  // namespace

// This definition stands in for the system's sync (the linker takes it instead of the
// library's): it records what was synced and what the final name held at that moment.
namespace talvo::files::detail {
std::error_code sync_to_disk(const fs::path& file) {
    // Both files must be read before returning, since the caller then renames or removes the
    // temporary file.
    synced.push_back({file, content(file), content(sync_target)});
    return sync_error;
}
}  // namespace talvo::files::detail

namespace talvo::files {
namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        synced.clear();
        sync_error = {};
        // Must be set before a test writes, as the sync above reads this path on each call.
        sync_target = dir / "out.csv";
        // The unnamed stream is destroyed at the end of the statement, so "old" is flushed and
        // closed before a test looks at it.
        std::ofstream(sync_target, std::ios::binary) << "old";
    }
    // Walks from the first entry to the default-built end iterator. The out.csv made by SetUp is
    // counted, so 1 means nothing else was left behind.
    std::size_t files_in_dir() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
    }
    testing::TempDir dir;
};

TEST_F(Files, PathsAndUtf8TextConvertBothWaysForAnyName) {
    // The names cover Japanese text, a blank inside a name, plain ASCII, and 𠮷, which lies outside
    // the 16-bit range and takes two units in a UTF-16 path.
    for (const std::string name : {"ダウンロード", "タルボ 版", "𠮷野家", "plain"}) {
        const fs::path folder = dir.path() / utf8_path(name);
        EXPECT_EQ(utf8_text(folder.filename()), name);
        fs::create_directories(folder);
        write_file(folder / "t.txt", name);
        EXPECT_EQ(read_file(folder / "t.txt", 100), name);
    }
    // A message names the file in UTF-8.
    try {
        // The folder was made in the loop above, so the file itself is what is missing.
        read_file(dir.path() / utf8_path("タルボ 版") / "missing.txt", 100);
        ADD_FAILURE() << "no error";
    } catch (const talvo::Error& e) {
        const auto shown = utf8_text(utf8_path("タルボ 版") / "missing.txt");  // the system's separator
        EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
    }
}

TEST_F(Files, TheNewContentIsSyncedBeforeItTakesTheName) {
    write_file(sync_target, "new");
    // Stops the test here when nothing was recorded, because the next lines index synced[0].
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_NE(synced[0].file, sync_target) << "the temporary file is synced, then renamed";
    EXPECT_EQ(synced[0].file_content, "new");
    EXPECT_EQ(synced[0].target_content, "old") << "synced before the rename";
    EXPECT_EQ(content(sync_target), "new");
}

TEST_F(Files, AFailedSyncKeepsTheOldFile) {
    // Stays in force until the next SetUp, so the write below meets it at its sync.
    sync_error = std::make_error_code(std::errc::io_error);
    try {
        write_file(sync_target, "new");
        ADD_FAILURE() << "a failed sync was reported as success";
    } catch (const Error& e) {
        // The message must name the file the caller asked for, not the temporary one that failed
        // to sync.
        EXPECT_EQ(e.message(),
                  "ファイルに書き込めませんでした：" + sync_target.string() + "（ディスクの読み書きに失敗しました）");
    }
    EXPECT_EQ(content(sync_target), "old");
    EXPECT_EQ(files_in_dir(), 1u) << "no temporary file is left";
}

TEST_F(Files, ReadingStopsAtTheCallersLimitAndSaysSo) {
    const auto file = dir / "two_mb.csv";
    // 2 << 20 is 2,097,152 bytes: exactly the first limit below and twice the second one.
    std::ofstream(file, std::ios::binary) << std::string(std::size_t{2} << 20, 'x');
    EXPECT_EQ(read_file(file, std::size_t{2} << 20).size(), std::size_t{2} << 20) << "exactly the limit";
    // A device file never ends; the limit ends the reading.
    for (const fs::path& f : {file, fs::path("/dev/zero")}) {
        try {
            read_file(f, std::size_t{1} << 20);
            ADD_FAILURE() << "read past the limit: " << f;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "ファイルが大きすぎるため読み込めません（1MBまで）：" + f.string());
        }
    }
}

TEST_F(Files, PiecesEndAfterALineEndAndTogetherAreTheFile) {
    // 65,536 bytes. The test lines are 1,002 bytes long, so 65 of them fill 65,130 and the first
    // piece border falls 406 bytes into the next line.
    constexpr std::size_t piece = 1 << 16;
    const std::string line = std::string(1000, 'a') + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"empty", ""},
        {"short, no line end", "abc"},
        {"many lines, CR LF cut anywhere",
         [&] {
             // Ends at 328 lines, 328,656 bytes: more than five pieces, yet below the 1 MB limit
             // passed to the reader.
             std::string s;
             while (s.size() < 5 * piece) s += line;
             return s;
         }()},
        {"a line longer than three pieces between short ones", "x\n" + std::string(3 * piece + 7, 'b') + "\ry\n"},
    };
    for (const Case& c : cases) {
        const auto file = dir / "pieces.bin";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        std::vector<std::string> pieces;
        std::vector<bool> lasts;
        read_file_in_pieces(file, std::size_t{1} << 20, piece, [&](std::string_view p, bool last) {
            // Copied, because a view does not own the bytes it shows and the pieces are compared
            // after the reading has ended.
            pieces.emplace_back(p);
            lasts.push_back(last);
        });
        std::string joined;
        for (const std::string& p : pieces) joined += p;
        EXPECT_EQ(joined, c.bytes) << c.what;
        // Even an empty file must bring one call, the one marked last; otherwise the receiver
        // would not learn that the file has ended.
        ASSERT_FALSE(lasts.empty()) << c.what;
        EXPECT_TRUE(lasts.back()) << c.what;
        // The final piece is left out, since a file may end without a line end.
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            EXPECT_FALSE(lasts[i]) << c.what;
            ASSERT_FALSE(pieces[i].empty()) << c.what;
            EXPECT_TRUE(pieces[i].back() == '\n' || pieces[i].back() == '\r') << c.what << " piece " << i;
            // Within the piece size unless no line end came sooner.
            if (pieces[i].size() > piece) {
                // A longer piece may hold just one line, so its first line end is its last byte.
                // The 196,615 letters b with their CR make such a piece; the short line "x" before
                // them must come separately.
                EXPECT_EQ(pieces[i].find_first_of("\r\n"), pieces[i].size() - 1) << c.what << " piece " << i;
            }
        }
    }
}

// What the program writes holds the office's names: nobody but the user may read it, whatever the
// umask, a file it replaces or the way the writer makes its file.
#ifndef _WIN32  // file modes are Unix's
TEST_F(Files, WrittenFilesAreOwnerOnly) {
    using testing::mode_of;
    // This writer deletes the file prepared for it and makes another, whose mode comes from the
    // umask. The mode must therefore also hold after the writer has run.
    const auto recreating = [](const fs::path& path) {
        write_replacing(path, [](const fs::path& temp) {
            fs::remove(temp);
            std::ofstream(temp, std::ios::binary) << "made anew";
        });
    };
    const auto workbook = [](const fs::path& path) {
        xlsx::Workbook book;
        book.add_sheet("表");
        book.save(path);
    };
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> writers = {
        {"write_file", [](const fs::path& p) { write_file(p, "a,b\r\n"); }},
        {"streamed", [](const fs::path& p) { write_file_streamed(p, [](const PutBytes& put) { put("x"); }); }},
        {"writer makes the file anew", recreating},
        {"workbook", workbook},
    };
    // New files would normally get 0644 under the first mask and 0666 under the second, so 0600
    // cannot come from the mask.
    for (const mode_t mask : {0022, 0000}) {
        testing::Umask umask(mask);
        for (const auto& [what, write] : writers) {
            SCOPED_TRACE(std::string(what) + " umask " + std::to_string(mask));
            const fs::path fresh = dir / "fresh.out";
            // Removes the file of the previous round, so that this write creates one instead of
            // replacing it.
            fs::remove(fresh);
            write(fresh);
            EXPECT_EQ(mode_of(fresh), 0600);
            // Gives mode 0677, readable and writable by everyone, to show that the replaced file's
            // mode is not carried over.
            fs::permissions(sync_target, fs::perms::all & ~fs::perms::owner_exec, fs::perm_options::replace);
            write(sync_target);
            EXPECT_EQ(mode_of(sync_target), 0600) << "replacing an open file closes it";
        }
    }
}
#endif


}  // namespace
}  // namespace talvo::files
