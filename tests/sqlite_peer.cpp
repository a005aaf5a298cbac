// Another process on the same database file: runs one SQL text and closes.
// Usage: sqlite_peer DB BUSY_TIMEOUT_MS SQL. Exit status 0 done, 5 busy, 1 other failure.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

// The narrow arguments are in the ANSI code page, which cannot hold a Japanese path or value:
// the wide command line is read instead, as UTF-8 for SQLite.
static std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; wide && i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(size > 0 ? size - 1 : 0, '\0');
        if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), size, nullptr, nullptr);
        out.push_back(std::move(s));
    }
    LocalFree(wide);
    return out;
}
#else
static std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> args = arguments(argc, argv);
    if (args.size() != 4) return 2;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(args[1].c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(db, std::atoi(args[2].c_str()));
    char* err = nullptr;
    const int rc = sqlite3_exec(db, args[3].c_str(), nullptr, nullptr, &err);
    if (err) {
        std::fprintf(stderr, "sqlite_peer: %s\n", err);
        sqlite3_free(err);
    }
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : rc == SQLITE_BUSY ? 5 : 1;
}
