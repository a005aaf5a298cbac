#pragma once
// The stand-in web service: pairing and sync as the desktop program relies on them, kept in
// SQLite. It holds only web IDs, type names, times and ciphertexts: never a name or a plain note.
// Tests start it in-process on loopback; `talvo-standin` serves it for trying the web link by hand.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "standin/request.h"
#include "talvo/support/sqlite.h"

namespace talvo::standin {

// A request body as JSON; discarded when it is not JSON or nests too deep to handle safely.
Json parse_request(const std::string& body);

// A reply the next request to a path gets instead of the real one.
struct Failure {
    int status = 500;
    std::string body;  // sent as it is, JSON or not
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // waited before replying
    bool drop = false;                   // the connection is closed after the headers, mid-reply
};

class Standin {
public:
    Standin(const std::filesystem::path& data_dir, std::string app_key);
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    // Adds the service's routes to a server (plain or TLS).
    void attach(httplib::Server& server);
    // The web version's roster page, the browser's login and the roster key it asks for.
    void attach_roster_page(httplib::Server& server);

    // The JSON object that GET "/update.php" or "/plugin_list.php" answers.
    void set_reply(const std::string& path, Json reply);
    // A file served by GET "/files/<name>", announcing its length or sent in chunks without it.
    void add_file(const std::string& name, std::string bytes, bool with_length = true);
    // The query parameters of the last GET of a path.
    std::map<std::string, std::string> last_query(const std::string& path);

    // What the web version does on its side: writes a shift or plan object ("shift" or "plan")
    // of an account as a phone's edit, under a new revision; returns that revision.
    std::int64_t web_edit(const std::string& login_id, const std::string& kind, const Json& object);
    // The current objects of an account's kind ("shift" or "plan"), deletions included, by uid.
    std::map<std::string, Json> objects(const std::string& login_id, const std::string& kind);
    std::int64_t revision(const std::string& login_id);
    void fail_next(const std::string& path, Failure failure);
    // Runs `action` on the server's thread when the next request to a path has arrived, before it is
    // read: what another program does while a request is on its way.
    void before_next(const std::string& path, std::function<void()> action);
    // Ends waits of injected slow replies, so that a server can stop at once.
    void release();

    const std::filesystem::path& database_file() const { return file_; }

private:
    Json pair(const Json& request, int& status);
    std::string pair_request(const Request& request, int& status);
    std::string sync(const Request& request, int& status);
    std::optional<Failure> take_failure(const std::string& path);
    // Answers with the next injected failure of the path; false when there is none.
    bool answer_failure(const std::string& path, httplib::Response& res);
    void serve_get(httplib::Server& server, const std::string& path);
    void log_request(const std::string& path, std::string_view body);
    std::optional<std::int64_t> account_of_token(const std::string& token);
    std::int64_t account_id(const std::string& login_id);
    std::int64_t bump_revision(std::int64_t account);
    // Writes an item as it stands; `deleted` is whether it is a deletion.
    void store(std::int64_t account, std::string_view kind, std::string_view uid, bool deleted,
               std::string_view edited_at, std::string_view body, std::int64_t rev);
    void serve(httplib::Server& server, const std::string& path,
               std::string (Standin::*handler)(const Request&, int&));

    std::filesystem::path file_;
    std::string app_key_;
    std::mutex mutex_;  // one connection, used by one handler at a time
    sqlite::Connection conn_;
    std::int64_t seq_ = 0;  // the last item written
    std::map<std::string, std::deque<Failure>> failures_;
    std::map<std::string, std::deque<std::function<void()>>> actions_;
    std::map<std::string, Json> get_replies_;
    std::map<std::string, std::map<std::string, std::string>> last_queries_;
    struct File {
        std::string bytes;
        bool with_length;
    };
    std::map<std::string, File> files_;
    std::mutex injected_mutex_;  // guards what tests inject: failures, replies, files, queries seen
    std::atomic<bool> released_{false};
};

}  // namespace talvo::standin
