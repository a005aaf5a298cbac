// Another process on the same database file: runs one SQL text and closes.
// Usage: sqlite_peer DB BUSY_TIMEOUT_MS SQL. Exit status 0 done, 5 busy, 1 other failure.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(db, std::atoi(argv[2]));
    char* err = nullptr;
    const int rc = sqlite3_exec(db, argv[3], nullptr, nullptr, &err);
    if (err) {
        std::fprintf(stderr, "sqlite_peer: %s\n", err);
        sqlite3_free(err);
    }
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : rc == SQLITE_BUSY ? 5 : 1;
}
