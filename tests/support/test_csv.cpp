/*
 * Covers the CSV parser and writer, and how file access errors are reported. Each parse case runs
 * under both line end modes, and the writer's output is parsed back to show that the two agree.
 * The file test needs a file the system refuses to write, which WriteLock arranges in one way on
 * Windows and in another on Linux; where that cannot be done, the rest of the test is skipped.
 */
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "talvo/support/csv.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "test_support.h"

namespace talvo::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

struct ParseCase {
    const char* name;
    // A std::string, so that a case can contain a NUL when its length is given.
    std::string text;
    Records lf_or_crlf;  // import files
    Records any;         // the backup: a lone CR ends a record too
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class CsvParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CsvParse, ReadsRecords) {
    EXPECT_EQ(parse(GetParam().text, LineEnds::lf_or_crlf), GetParam().lf_or_crlf);
    EXPECT_EQ(parse(GetParam().text, LineEnds::any), GetParam().any);
}

const Records kAB = {{"a", "b"}, {"c", "d"}};

// The lone_cr case separates the modes: "a,b\rc,d\r" is one record of three fields under
// lf_or_crlf, with the CRs kept as data, and two records under any. A line end at the very end of
// the text starts no further record, but an empty line in between counts as a record with one
// empty field.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvParse,
    ::testing::Values(
        ParseCase{"empty", "", {}, {}}, ParseCase{"lf", "a,b\nc,d\n", kAB, kAB},
        ParseCase{"crlf_without_last_end", "a,b\r\nc,d", kAB, kAB}, ParseCase{"mixed_ends", "a,b\r\nc,d\n", kAB, kAB},
        ParseCase{"lone_cr", "a,b\rc,d\r", {{"a", "b\rc", "d\r"}}, kAB},
        ParseCase{"empty_records_count", "a\n\n\r\nb\n", {{"a"}, {""}, {""}, {"b"}}, {{"a"}, {""}, {""}, {"b"}}},
        ParseCase{"empty_fields", ",,\n", {{"", "", ""}}, {{"", "", ""}}},
        ParseCase{"trailing_comma_at_end", "a,", {{"a", ""}}, {{"a", ""}}},
        ParseCase{"quoted_comma_and_breaks", "\"a,b\",\"x\r\ny\rz\"\n", {{"a,b", "x\r\ny\rz"}}, {{"a,b", "x\r\ny\rz"}}},
        ParseCase{"doubled_quotes", "\"say \"\"hi\"\"\",\"\"\n", {{"say \"hi\"", ""}}, {{"say \"hi\"", ""}}},
        ParseCase{"quote_inside_bare_field", "5\"3,x\n", {{"5\"3", "x"}}, {{"5\"3", "x"}}},
        ParseCase{"text_after_closing_quote", "\"ab\"c,d\n", {{"abc", "d"}}, {{"abc", "d"}}},
        ParseCase{"unterminated_quote_runs_to_end", "a,\"b\nc,d\n", {{"a", "b\nc,d\n"}}, {{"a", "b\nc,d\n"}}},
        ParseCase{"nul_is_ordinary",
                  std::string("a\0b,c\n", 6),
                  {{std::string("a\0b", 3), "c"}},
                  {{std::string("a\0b", 3), "c"}}},
        ParseCase{"multibyte_untouched", "山田,\"花子\"\n", {{"山田", "花子"}}, {{"山田", "花子"}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CsvWrite, QuotesOnlyWhatNeedsItAndReadsBack) {
    const std::vector<std::string> fields = {"plain", "", "a,b", "say \"hi\"", "line\r\nbreak", "cr\ronly", "山田"};
    std::string out;
    append_record(out, fields);
    // Appending to the same string shows that the first record is kept and already closed with
    // CRLF.
    append_record(out, std::vector<std::string>{"x"});
    // A comma, a quote, a CR or an LF brings quotes; the empty field gets none. The lone CR needs
    // them because LineEnds::any would otherwise end the record there.
    EXPECT_EQ(out, "plain,,\"a,b\",\"say \"\"hi\"\"\",\"line\r\nbreak\",\"cr\ronly\",山田\r\nx\r\n");
    EXPECT_EQ(parse(out, LineEnds::any), (Records{fields, {"x"}}));
}

#ifdef _WIN32
// Holds the file open as a spreadsheet program does: others may read it but not write, replace or
// delete it. Undone when it goes out of scope.
class WriteLock {
public:
    // Sharing is limited to reading, so another open that asks for write access fails while the
    // handle exists. The file must already exist; if the open fails, locked() reports false.
    explicit WriteLock(const std::filesystem::path& file)
        : handle_(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~WriteLock() {
        if (locked()) CloseHandle(handle_);
    }
    // A copy would close the same handle a second time.
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool locked() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};
#else
// Makes the system refuse writes to the file: the immutable flag for root (who ignores
// permissions), no permissions for anyone else. Undone when it goes out of scope.
class WriteLock {
public:
    explicit WriteLock(const std::filesystem::path& file) : file_(file) {
        if (::geteuid() != 0) {
            locked_ = ::chmod(file.c_str(), 0) == 0;
            return;
        }
        locked_ = set_immutable(true);
    }
    // The lock must be undone, as an immutable file cannot be deleted with its directory.
    ~WriteLock() {
        if (::geteuid() == 0)
            set_immutable(false);
        else
            ::chmod(file_.c_str(), 0644);
    }
    bool locked() const { return locked_; }

private:
    bool set_immutable(bool on) const {
        // Read access is enough to change the flags, and it still works once the file is
        // immutable.
        const int fd = ::open(file_.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // Changes one bit and keeps the other flags. If reading them failed, ok is false and
        // nothing is written back.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    std::filesystem::path file_;
    bool locked_ = false;
};
#endif

constexpr std::size_t kAny = std::size_t{1} << 30;

TEST(Files, RefusedAccessIsAFileAccessError) {
    testing::TempDir dir;
    const auto file = dir / "held.csv";
    files::write_file(file, "a,b\r\n");
    EXPECT_EQ(files::read_file(file, kAny), "a,b\r\n");
    try {
        // A missing file must be reported as an Error but not as a FileAccessError, which stands
        // for refused access.
        files::read_file(dir / "missing.csv", kAny);
        ADD_FAILURE() << "a missing file was read";
    } catch (const FileAccessError&) {
        ADD_FAILURE() << "a missing file is no refusal";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "ファイルを読み込めませんでした：" + (dir / "missing.csv").string() +
                                   "（ファイルまたはフォルダがありません）");
    }
    // Declared after dir and so destroyed before it: the file is writable again when the directory
    // is cleaned up.
    const WriteLock lock(file);
    if (!lock.locked()) GTEST_SKIP() << "cannot make the file system refuse writes here";
    try {
        files::write_file(file, "x");
        ADD_FAILURE() << "write went through";
    } catch (const FileAccessError& e) {
        EXPECT_EQ(e.path(), file.string());
        EXPECT_EQ(std::string(e.what()), "ファイルに書き込めませんでした：" + file.string());
    }
#ifndef _WIN32
    // For ordinary users the lock removes read permission too. Root can still read an immutable
    // file, and the Windows lock shares reading.
    if (::geteuid() != 0) {
        EXPECT_THROW(files::read_file(file, kAny), FileAccessError);
    }
#endif
}

}  // namespace
}  // namespace talvo::csv
