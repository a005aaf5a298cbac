/*
 * Answers pairing and sync requests from an SQLite file and lets tests inject replies, failures,
 * files and actions. Each POST is read whole, meets the queued action and failure of its path, is
 * parsed and logged, and reaches its handler only with the right app key. A sync that writes gives
 * the account its next revision and stamps it on the items, and clients later ask for what lies
 * after the revision they know. mutex_ covers the connection and the write counter,
 * injected_mutex_ what tests inject; the latter is released before an action runs or a delay is
 * waited out.
 */
#include "standin/standin.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "talvo/support/crypto.h"
#include "talvo/support/json_limits.h"
#include "talvo/web/json_text.h"

namespace talvo::standin {
namespace {

// The count is not stored beside the hashes, so changing it makes the passwords of existing
// accounts fail.
constexpr int PASSWORD_ITERATIONS = 100'000;
// 256 MiB, or 268,435,456 bytes. It limits only what is reserved ahead; a longer body is still
// read, with the buffer growing as needed.
constexpr std::uint64_t MAX_RESERVED_BODY = 256 << 20;  // a length announced beyond it is not trusted

Json error_reply(const std::string& message, const std::string& code) {
    return Json{{"ok", false}, {"error", message}, {"code", code}};
}

// A member of another type counts as missing: a "login_id" of 5 gives "" just as no "login_id"
// does. Callers therefore need only test for empty.
std::string text_field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result is 32 bytes written as 64 hex digits. The same password and salt must give the same
// text again, as a login compares it with the stored one.
std::string password_hash(const std::string& password, const std::string& salt) {
    return crypto::hex(crypto::pbkdf2_sha256(password, salt, PASSWORD_ITERATIONS, 32));
}

// Unsalted, so that a token can be found by looking up its hash. A token is 32 random bytes, so it
// needs no slow hash as a password does.
std::string token_hash(const std::string& token) { return crypto::hex(crypto::sha256(token)); }

// The first name is the value in items.kind, the second the member of requests and replies. sync
// takes the plans for any kind but "shift", so a further kind needs a change there too.
const std::pair<const char*, const char*> KINDS[] = {{"shift", "shifts"}, {"plan", "plans"}};

}  // namespace

Json parse_request(const std::string& body) {
    // The depth is tested on the text, before any tree is built from it. Both failures give a
    // discarded value and no exception, so callers test the result with is_object().
    if (!json_limits::nesting_within(body)) return Json(Json::value_t::discarded);
    return Json::parse(body, nullptr, false);
}

// The comma expression creates the directory before the path is kept, and file_ is declared before
// conn_, so both are ready when the database opens. The page size must be set before the first
// table is created, as SQLite does not apply it to an existing database by itself. A negative
// cache size counts KiB: 131072 of them are 128 MiB.
Standin::Standin(const std::filesystem::path& data_dir, std::string app_key)
    : file_((std::filesystem::create_directories(data_dir), data_dir / "standin.db")),
      app_key_(std::move(app_key)),
      conn_(file_) {
    // A test tool: a crash may lose its data, but a year's run must not wait on the disk.
    // Large pages keep a year's items in few of them.
    conn_.execute_script(
        "PRAGMA page_size = 65536; PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;"
        " PRAGMA cache_size = -131072;");
    // An existing file is kept and used again. The primary key of items allows one row per
    // account, kind and uid, so only the latest version of an item is held, and a deletion stays
    // as a row with `deleted` set.
    conn_.execute_script(R"SQL(
CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, login_id TEXT NOT NULL UNIQUE, salt TEXT NOT NULL,
  password_hash TEXT NOT NULL, rev INTEGER NOT NULL DEFAULT 0, persons TEXT, types TEXT, roster_key TEXT);
CREATE TABLE IF NOT EXISTS tokens (token_hash TEXT PRIMARY KEY, account INTEGER NOT NULL, label TEXT,
  request_code TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS items (account INTEGER NOT NULL, kind TEXT NOT NULL, uid TEXT NOT NULL,
  deleted INTEGER NOT NULL, edited_at TEXT NOT NULL, rev INTEGER NOT NULL, body TEXT NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (account, kind, uid));
CREATE TABLE IF NOT EXISTS request_log (id INTEGER PRIMARY KEY, path TEXT NOT NULL, body TEXT NOT NULL);
)SQL");
    // An item written again is rewritten where it stands; `seq` keeps the order of writing.
    const auto columns = conn_.table_columns("items");
    // A table that lacks the column gets it here, with the rowid standing in for the order of
    // writing.
    if (std::find(columns.begin(), columns.end(), "seq") == columns.end())
        conn_.execute_script(
            "DROP INDEX IF EXISTS items_by_rev; ALTER TABLE items ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;"
            " UPDATE items SET seq = rowid;");
    // Must follow the step above, as it names `seq`. Its columns match the query for changed items
    // in sync: two equalities, a range on rev, then the order by rev and seq.
    conn_.execute_script("CREATE INDEX IF NOT EXISTS items_by_seq ON items (account, kind, rev, seq);");
    conn_.commit();
    // Continues after the highest number on file, so that items written after a restart still sort
    // behind the older ones. An empty table gives 0.
    seq_ = conn_.scalar("SELECT IFNULL(MAX(seq), 0) FROM items").integer();
}

// The handlers keep `this`, so this object must outlive the server.
void Standin::attach(httplib::Server& server) {
    serve(server, "/api_pair.php", &Standin::pair_request);
    serve(server, "/api_sync.php", &Standin::sync);
    serve_get(server, "/update.php");
    serve_get(server, "/plugin_list.php");
    attach_roster_page(server);
    // The pattern admits no slash, and the name is looked up in the map filled by add_file, not on
    // disk.
    server.Get("/files/([A-Za-z0-9._-]+)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string path = "/files/" + req.matches[1].str();
        if (answer_failure(path, res)) return;
        std::optional<File> file;
        {
            std::lock_guard lock(injected_mutex_);
            // Copied under the lock, so add_file may replace the entry while this reply is still
            // being sent.
            if (auto it = files_.find(req.matches[1].str()); it != files_.end()) file = it->second;
        }
        if (!file) {
            res.status = 404;
            return;
        }
        if (file->with_length) {
            res.set_content(file->bytes, "application/octet-stream");
            return;
        }
        // The provider runs after this handler has returned, so it has to own the bytes.
        res.set_chunked_content_provider(
            "application/octet-stream", [bytes = std::move(file->bytes)](std::size_t, httplib::DataSink& sink) {
                // One call sends the whole file: 10,000 bytes go as 4096, 4096 and 1808.
                for (std::size_t at = 0; at < bytes.size(); at += 4096)
                    sink.write(bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
                sink.done();
                return true;
            });
    });
}

void Standin::serve_get(httplib::Server& server, const std::string& path) {
    server.Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        // A request answered by an injected failure returns here, so last_query does not see it.
        if (answer_failure(path, res)) return;
        Json reply;
        {
            std::lock_guard lock(injected_mutex_);
            auto& query = last_queries_[path];
            // Parameters of the previous request must not linger. When a name is repeated in the
            // query, the last value read stays.
            query.clear();
            for (const auto& [name, value] : req.params) query[name] = value;
            const auto it = get_replies_.find(path);
            reply = it != get_replies_.end() ? it->second : error_reply("まだ用意されていません。", "NOT_FOUND");
        }
        res.set_content(reply.dump(), "application/json; charset=utf-8");
    });
}

// Uses up one queued failure. After true the response is filled and the caller must return without
// touching it.
bool Standin::answer_failure(const std::string& path, httplib::Response& res) {
    auto failure = take_failure(path);
    if (!failure) return false;
    const auto until = std::chrono::steady_clock::now() + failure->delay;
    // Sleeps in short slices, so release() ends a long delay within about 5 ms. With a delay of 0
    // the loop does not run.
    while (!released_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = failure->status;
    // The extra 64 bytes keep the announced length above what is sent even for an empty body: 0 +
    // 64 still makes the client wait for bytes that do not come.
    if (failure->drop) {
        // Announces a body and then ends the connection without sending it.
        res.set_content_provider(failure->body.size() + 64, failure->content_type,
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return true;
    }
    res.set_content(failure->body, failure->content_type);
    return true;
}

// The reply stays until it is replaced; unlike a failure, it is not used up by a request.
void Standin::set_reply(const std::string& path, Json reply) {
    std::lock_guard lock(injected_mutex_);
    get_replies_[path] = std::move(reply);
}

void Standin::add_file(const std::string& name, std::string bytes, bool with_length) {
    std::lock_guard lock(injected_mutex_);
    files_[name] = File{std::move(bytes), with_length};
}

// A path not asked for yet gives an empty map.
std::map<std::string, std::string> Standin::last_query(const std::string& path) {
    std::lock_guard lock(injected_mutex_);
    return last_queries_[path];
}

// Wraps a handler in what the POST routes share. The order matters: action, failure, parsing, log,
// app key, handler. Only the last three run under mutex_, so a slow injected reply or the parsing
// of a large body does not hold up other requests.
void Standin::serve(httplib::Server& server, const std::string& path,
                    std::string (Standin::*handler)(const Request&, int&)) {
    server.Post(path, [this, path, handler](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& content) {
        // Into one buffer of the announced size: a year's request is 40 MB, and a buffer grown step
        // by step is copied over and over.
        std::string body;
        std::uint64_t announced = 0;
        const std::string length = req.get_header_value("Content-Length");
        // A missing, malformed or overflowing length leaves `announced` at 0. Nothing is reserved
        // then, and the body is still read.
        std::from_chars(length.data(), length.data() + length.size(), announced);
        body.reserve(std::min<std::uint64_t>(announced, MAX_RESERVED_BODY));
        content([&](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        std::function<void()> action;
        {
            std::lock_guard lock(injected_mutex_);
            if (auto& queue = actions_[path]; !queue.empty()) {
                // Moved out under the lock but run after it is released, because the action may
                // itself call fail_next or before_next, which take the same non-recursive mutex.
                action = std::move(queue.front());
                queue.pop_front();
            }
        }
        // Runs with neither mutex held, so it can call web_edit. It comes before the failure
        // check, so a failure it queues for this path already hits this request.
        if (action) action();
        // An injected failure ends the request before it is parsed: it leaves no log entry and
        // changes no table.
        if (answer_failure(path, res)) return;
        const Request request = read_request(std::move(body));
        int status = 200;
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            try {
                // Logged before any check, so refused requests are in the log as well. A body that
                // is not readable is stored as a JSON string.
                if (request.readable)
                    log_request(path, request.logged());
                else
                    log_request(path, Json(request.body).dump());
                // Valid JSON such as [1] is readable but has no members to look up, so it is
                // refused here too.
                if (!request.readable || !request.head.is_object()) {
                    status = 400;
                    reply = error_reply("要求を読めませんでした。", "BAD_REQUEST").dump();
                } else if (text_field(request.head, "appkey") != app_key_) {
                    status = 403;
                    reply = error_reply("アプリキーが正しくありません。", "BAD_APPKEY").dump();
                } else {
                    reply = (this->*handler)(request, status);
                }
            } catch (const std::exception&) {
                // The connection is shared, so a transaction left open here would swallow the next
                // request's writes. The test is needed because the handler's own transaction may
                // have ended already while the exception unwound.
                if (conn_.in_transaction()) conn_.rollback();
                status = 500;
                reply = error_reply("サーバーで問題が起きました。", "SERVER").dump();
            }
        }
        res.status = status;
        res.set_content(std::move(reply), "application/json; charset=utf-8");
    });
}

// The body as read, credentials masked: they are kept out of the log as they are out of every table.
void Standin::log_request(const std::string& path, std::string_view body) {
    auto& st = conn_.prepare("INSERT INTO request_log (path, body) VALUES (?, ?)");
    st.bind_text_view(1, path).bind_text_view(2, body);
    while (st.step()) {
    }
    st.reset();
    // Commits on its own, so the entry remains even when the handler's work is rolled back.
    conn_.commit();
}

// Fits pair to the signature serve expects; the browser login calls pair directly with JSON of its
// own.
std::string Standin::pair_request(const Request& request, int& status) { return pair(request.head, status).dump(); }

// Creates an account or checks a login, then issues a new token either way. Earlier tokens of the
// account are left alone, so several PCs and browsers can be paired at once. The caller holds
// mutex_, and `status` is set only on refusal.
Json Standin::pair(const Json& request, int& status) {
    const std::string mode = text_field(request, "mode");
    const std::string login = text_field(request, "login_id");
    const std::string password = text_field(request, "password");
    if (login.empty() || password.empty() || (mode != "create" && mode != "login")) {
        status = 400;
        return error_reply("ログインIDとパスワードを入力してください。", "BAD_REQUEST");
    }
    // The refusals below return without a commit, and up to there nothing has been written.
    sqlite::Transaction tx(conn_);
    auto account = conn_.query_one("SELECT id, salt, password_hash FROM accounts WHERE login_id = ?", {login});
    std::int64_t id = 0;
    if (mode == "create") {
        if (account) {
            status = 409;
            return error_reply("このログインIDはすでに使われています。", "LOGIN_TAKEN");
        }
        // Each account gets its own salt, so equal passwords give different hashes.
        const std::string salt = crypto::hex(crypto::random_bytes(16));
        conn_.execute("INSERT INTO accounts (login_id, salt, password_hash) VALUES (?, ?, ?)",
                      {login, salt, password_hash(password, salt)});
        id = conn_.last_insert_rowid();
    } else {
        // An unknown ID and a wrong password get the same reply, so it does not tell which one was
        // wrong. The first test also keeps the second from reading an account that was not found.
        if (!account ||
            !crypto::equal_secret(password_hash(password, account->text("salt")), account->text("password_hash"))) {
            status = 401;
            return error_reply("ログインIDかパスワードが違います。", "BAD_LOGIN");
        }
        id = account->integer("id");
    }
    // This reply is the one place where the token appears in plain; the table gets its hash, so a
    // lost token cannot be read back and the client must log in again.
    const std::string token = crypto::base64url_encode(crypto::random_bytes(32));
    conn_.execute("INSERT INTO tokens (token_hash, account, label, request_code) VALUES (?, ?, ?, ?)",
                  {token_hash(token), id, text_field(request, "label"), text_field(request, "request_code")});
    tx.commit();
    return Json{{"ok", true}, {"token", token}};
}

std::optional<std::int64_t> Standin::account_of_token(const std::string& token) {
    if (token.empty()) return std::nullopt;
    return conn_.scalar("SELECT account FROM tokens WHERE token_hash = ?", {token_hash(token)}).opt_integer();
}

// Takes in the office's items and returns what changed on the web, in one transaction. With the
// account at revision 7 and a since_rev of 5, accepted items are stored as revision 8 and the
// reply lists items of revisions 6 and 7. It reports 8, or 7 when nothing was written.
std::string Standin::sync(const Request& request, int& status) {
    const Json& head = request.head;
    const auto account = account_of_token(text_field(head, "token"));
    if (!account) {
        status = 401;
        return error_reply("スマホ連携が切れています。もう一度連携してください。", "BAD_TOKEN").dump();
    }
    const auto since_it = head.find("since_rev");
    // Without a usable number the client counts as knowing nothing, and all items are sent.
    const std::int64_t since =
        since_it != head.end() && since_it->is_number_integer() ? since_it->get<std::int64_t>() : 0;
    const bool full = head.value("full_replace", false);

    sqlite::Transaction tx(conn_);
    const std::int64_t current = conn_.scalar("SELECT rev FROM accounts WHERE id = ?", {*account}).integer();
    const std::int64_t rev = current + 1;
    // A full run counts as a write even with empty lists, as it may still turn stored items into
    // deletions.
    bool written = full;
    // These are replaced on every sync, and a member left out is reset to empty. They do not count
    // as a write, so they alone do not raise the revision.
    conn_.execute("UPDATE accounts SET persons = ?, types = ?, roster_key = ? WHERE id = ?",
                  {head.value("persons", Json::object()).dump(), head.value("types", Json::array()).dump(),
                   text_field(head, "roster_key"), *account});
    std::vector<std::string> rejected;
    Json problems = Json::array();
    auto& edited = conn_.prepare("SELECT edited_at FROM items WHERE account = ? AND kind = ? AND uid = ?");
    for (const auto& [kind, list] : KINDS) {
        const auto& items = std::string_view(kind) == "shift" ? request.shifts : request.plans;
        // A list left out is skipped, but in a full run its stored items then count as not sent
        // again and become deletions below.
        if (!items) continue;
        for (const Request::Item& item : *items) {
            const std::string_view uid = item.object ? request.uid(item) : std::string_view();
            // An element that is not an object, or whose uid is missing, empty or not text, is
            // reported and passed over; the rest of the sync goes on.
            if (uid.empty()) {
                problems.push_back(std::string(kind) + ": uid がないため受け取れませんでした。");
                continue;
            }
            // The office's change loses to a newer one made on the web; a full run replaces everything.
            if (!full) {
                edited.bind(1, *account).bind_text_view(2, kind).bind_text_view(3, uid);
                // The times are compared as text, which needs one format that sorts by time. With
                // "10:05" stored, "10:00" loses, while an equal "10:05" is accepted. A missing
                // time is "" and loses to any other. A uid not stored yet gives no row and is
                // accepted. The comparison must precede the reset, as the view belongs to the
                // current row.
                const bool newer_on_web = edited.step() && request.edited_at(item) < edited.column_view(0);
                edited.reset();
                if (newer_on_web) {
                    rejected.emplace_back(uid);
                    continue;
                }
            }
            // The exception undoes the whole request, including items stored before this one, and
            // serve answers 500. An absent "deleted" counts as not deleted.
            if (item.deleted == Request::Item::Deleted::other) throw std::invalid_argument("deleted is not true or false");
            store(*account, kind, uid, item.deleted == Request::Item::Deleted::yes, request.edited_at(item),
                  request.json(item), rev);
            written = true;
        }
    }
    // Items stored above carry `rev`, so any other revision marks one that was not sent. With a, b
    // and c stored and only a and b sent, c becomes a deletion. Earlier deletions are left out, so
    // they keep their old revision and are not announced again.
    if (full) {
        // Everything not sent again goes away; phones learn it as deletions.
        for (const auto& row : conn_.query("SELECT kind, uid, edited_at FROM items WHERE account = ? AND deleted = 0"
                                           " AND rev <> ?",
                                           {*account, rev})) {
            // The new body holds just the uid, the mark and the time, so the item's former content
            // is gone from the row.
            std::string body;
            json_text::Writer(body).begin_object().key("uid").string(row.text("uid")).key("deleted").boolean(true)
                .key("edited_at").string(row.text("edited_at")).end_object();
            store(*account, row.text("kind"), row.text("uid"), true, row.text("edited_at"), body, rev);
        }
    }
    // When nothing was written, the number is not used up and the next sync tries it again.
    if (written) conn_.execute("UPDATE accounts SET rev = ? WHERE id = ?", {rev, *account});

    // The stored objects are JSON as the library writes it: the reply is put together from them.
    std::string reply;
    json_text::Writer w(reply);
    w.begin_object().key("ok").boolean(true).key("rev").integer(written ? rev : current);
    auto& changed = conn_.prepare(
        "SELECT body FROM items WHERE account = ? AND kind = ? AND rev > ? AND rev <> ? ORDER BY rev, seq");
    // Covers the revisions the query above leaves out. With since_rev 5, a winning version at
    // revision 6 is already among the changed ones, and one at revision 4 is added by this query.
    auto& won = conn_.prepare("SELECT body FROM items WHERE account = ? AND kind = ? AND uid = ? AND rev <= ?");
    for (const auto& [kind, list] : KINDS) {
        w.key(list).begin_array();
        // What this request wrote is the office's own: it does not go back.
        changed.bind(1, *account).bind_text_view(2, kind).bind(3, since).bind(4, rev);
        while (changed.step()) w.raw(changed.column_view(0));
        // Ends the read so that the statement can be bound again for the next kind.
        changed.reset();
        // The web's versions that won, also when the office had already received them.
        for (const auto& uid : rejected) {
            won.bind(1, *account).bind_text_view(2, kind).bind_text_view(3, uid).bind(4, since);
            // `rejected` does not record the kind, so a uid may have no row under this one and
            // then adds nothing.
            if (won.step()) w.raw(won.column_view(0));
            won.reset();
        }
        w.end_array();
    }
    w.key("rejected").begin_array();
    for (const auto& uid : rejected) w.string(uid);
    w.end_array().key("problems").raw(problems.dump()).end_object();
    // Last, so that an error while the reply is being built also undoes the writes.
    tx.commit();
    return reply;
}

// Tries the UPDATE first and inserts only when no row matched. Both statements take the same eight
// values in the same positions, so one set of binds serves them. It compares no times and does not
// commit: callers decide whether the item may be written, and hold the lock and the transaction.
void Standin::store(std::int64_t account, std::string_view kind, std::string_view uid, bool deleted,
                    std::string_view edited_at, std::string_view body, std::int64_t rev) {
    for (const char* sql :
         {"UPDATE items SET deleted = ?4, edited_at = ?5, rev = ?6, body = ?7, seq = ?8"
          " WHERE account = ?1 AND kind = ?2 AND uid = ?3",
          "INSERT INTO items (account, kind, uid, deleted, edited_at, rev, body, seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"}) {
        auto& st = conn_.prepare(sql);
        st.bind(1, account).bind_text_view(2, kind).bind_text_view(3, uid).bind(4, deleted ? 1 : 0);
        // Each attempt takes a number, so gaps are normal: from 10, the UPDATE of a new item uses
        // 11 and its INSERT 12. Only the rising order matters.
        st.bind_text_view(5, edited_at).bind(6, rev).bind_text_view(7, body).bind(8, ++seq_);
        while (st.step()) {
        }
        st.reset();
        if (conn_.changes() > 0) return;
    }
}

// Takes no lock, as its callers already hold the non-recursive mutex_. An unknown login throws.
std::int64_t Standin::account_id(const std::string& login_id) {
    const auto id = conn_.scalar("SELECT id FROM accounts WHERE login_id = ?", {login_id}).opt_integer();
    if (!id) throw std::invalid_argument("no account " + login_id);
    return *id;
}

std::int64_t Standin::web_edit(const std::string& login_id, const std::string& kind, const Json& object) {
    std::lock_guard lock(mutex_);
    sqlite::Transaction tx(conn_);
    const std::int64_t account = account_id(login_id);
    const std::int64_t rev = conn_.scalar("SELECT rev FROM accounts WHERE id = ?", {account}).integer() + 1;
    // Stored without comparing times. The object's edited_at decides later whether the office's
    // version loses to it in sync.
    store(account, kind, text_field(object, "uid"), object.value("deleted", false), text_field(object, "edited_at"),
          object.dump(), rev);
    conn_.execute("UPDATE accounts SET rev = ? WHERE id = ?", {rev, account});
    tx.commit();
    return rev;
}

std::map<std::string, Json> Standin::objects(const std::string& login_id, const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> out;
    for (const auto& row :
         conn_.query("SELECT uid, body FROM items WHERE account = ? AND kind = ?", {account_id(login_id), kind}))
        out.emplace(row.text("uid"), Json::parse(row.text("body")));
    return out;
}

std::int64_t Standin::revision(const std::string& login_id) {
    std::lock_guard lock(mutex_);
    return conn_.scalar("SELECT rev FROM accounts WHERE id = ?", {account_id(login_id)}).integer();
}

// Failures queue up per path, and each request takes one, in the order they were added.
void Standin::fail_next(const std::string& path, Failure failure) {
    std::lock_guard lock(injected_mutex_);
    failures_[path].push_back(std::move(failure));
}

std::optional<Failure> Standin::take_failure(const std::string& path) {
    std::lock_guard lock(injected_mutex_);
    auto it = failures_.find(path);
    if (it == failures_.end() || it->second.empty()) return std::nullopt;
    Failure f = std::move(it->second.front());
    it->second.pop_front();
    return f;
}

// Only the routes set up by serve look at this queue, one action per request.
void Standin::before_next(const std::string& path, std::function<void()> action) {
    std::lock_guard lock(injected_mutex_);
    actions_[path].push_back(std::move(action));
}

// Nothing sets the flag back, so delays injected afterwards are not waited out either.
void Standin::release() { released_ = true; }

}  // namespace talvo::standin
