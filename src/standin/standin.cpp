#include "standin/standin.h"

#include <algorithm>
#include <thread>

#include "talvo/support/crypto.h"
#include "talvo/support/json_limits.h"

namespace talvo::standin {
namespace {

constexpr int PASSWORD_ITERATIONS = 100'000;

Json error_reply(const std::string& message, const std::string& code) {
    return Json{{"ok", false}, {"error", message}, {"code", code}};
}

std::string text_field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string password_hash(const std::string& password, const std::string& salt) {
    return crypto::hex(crypto::pbkdf2_sha256(password, salt, PASSWORD_ITERATIONS, 32));
}

std::string token_hash(const std::string& token) { return crypto::hex(crypto::sha256(token)); }

const std::pair<const char*, const char*> KINDS[] = {{"shift", "shifts"}, {"plan", "plans"}};

}  // namespace

Json parse_request(const std::string& body) {
    if (!json_limits::nesting_within(body)) return Json(Json::value_t::discarded);
    return Json::parse(body, nullptr, false);
}

Standin::Standin(const std::filesystem::path& data_dir, std::string app_key)
    : file_((std::filesystem::create_directories(data_dir), data_dir / "standin.db")),
      app_key_(std::move(app_key)),
      conn_(file_) {
    conn_.execute_script(R"SQL(
CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, login_id TEXT NOT NULL UNIQUE, salt TEXT NOT NULL,
  password_hash TEXT NOT NULL, rev INTEGER NOT NULL DEFAULT 0, persons TEXT, types TEXT, roster_key TEXT);
CREATE TABLE IF NOT EXISTS tokens (token_hash TEXT PRIMARY KEY, account INTEGER NOT NULL, label TEXT,
  request_code TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS items (account INTEGER NOT NULL, kind TEXT NOT NULL, uid TEXT NOT NULL,
  deleted INTEGER NOT NULL, edited_at TEXT NOT NULL, rev INTEGER NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (account, kind, uid));
CREATE TABLE IF NOT EXISTS request_log (id INTEGER PRIMARY KEY, path TEXT NOT NULL, body TEXT NOT NULL);
)SQL");
}

void Standin::attach(httplib::Server& server) {
    serve(server, "/api_pair.php", &Standin::pair);
    serve(server, "/api_sync.php", &Standin::sync);
    serve_get(server, "/update.php");
    serve_get(server, "/plugin_list.php");
    attach_roster_page(server);
    server.Get("/files/([A-Za-z0-9._-]+)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string path = "/files/" + req.matches[1].str();
        if (answer_failure(path, res)) return;
        std::optional<File> file;
        {
            std::lock_guard lock(injected_mutex_);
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
        res.set_chunked_content_provider(
            "application/octet-stream", [bytes = std::move(file->bytes)](std::size_t, httplib::DataSink& sink) {
                for (std::size_t at = 0; at < bytes.size(); at += 4096)
                    sink.write(bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
                sink.done();
                return true;
            });
    });
}

void Standin::serve_get(httplib::Server& server, const std::string& path) {
    server.Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        if (answer_failure(path, res)) return;
        Json reply;
        {
            std::lock_guard lock(injected_mutex_);
            auto& query = last_queries_[path];
            query.clear();
            for (const auto& [name, value] : req.params) query[name] = value;
            const auto it = get_replies_.find(path);
            reply = it != get_replies_.end() ? it->second : error_reply("まだ用意されていません。", "NOT_FOUND");
        }
        res.set_content(reply.dump(), "application/json; charset=utf-8");
    });
}

bool Standin::answer_failure(const std::string& path, httplib::Response& res) {
    auto failure = take_failure(path);
    if (!failure) return false;
    const auto until = std::chrono::steady_clock::now() + failure->delay;
    while (!released_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = failure->status;
    if (failure->drop) {
        // Announces a body and then ends the connection without sending it.
        res.set_content_provider(failure->body.size() + 64, failure->content_type,
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return true;
    }
    res.set_content(failure->body, failure->content_type);
    return true;
}

void Standin::set_reply(const std::string& path, Json reply) {
    std::lock_guard lock(injected_mutex_);
    get_replies_[path] = std::move(reply);
}

void Standin::add_file(const std::string& name, std::string bytes, bool with_length) {
    std::lock_guard lock(injected_mutex_);
    files_[name] = File{std::move(bytes), with_length};
}

std::map<std::string, std::string> Standin::last_query(const std::string& path) {
    std::lock_guard lock(injected_mutex_);
    return last_queries_[path];
}

void Standin::serve(httplib::Server& server, const std::string& path, Json (Standin::*handler)(const Json&, int&)) {
    server.Post(path, [this, path, handler](const httplib::Request& req, httplib::Response& res) {
        std::function<void()> action;
        {
            std::lock_guard lock(injected_mutex_);
            if (auto& queue = actions_[path]; !queue.empty()) {
                action = std::move(queue.front());
                queue.pop_front();
            }
        }
        if (action) action();
        if (answer_failure(path, res)) return;
        const Json body = parse_request(req.body);
        int status = 200;
        Json reply;
        {
            std::lock_guard lock(mutex_);
            try {
                log_request(path, body.is_discarded() ? Json(req.body) : body);
                if (!body.is_object()) {
                    status = 400;
                    reply = error_reply("要求を読めませんでした。", "BAD_REQUEST");
                } else if (text_field(body, "appkey") != app_key_) {
                    status = 403;
                    reply = error_reply("アプリキーが正しくありません。", "BAD_APPKEY");
                } else {
                    reply = (this->*handler)(body, status);
                }
            } catch (const std::exception&) {
                if (conn_.in_transaction()) conn_.rollback();
                status = 500;
                reply = error_reply("サーバーで問題が起きました。", "SERVER");
            }
        }
        res.status = status;
        res.set_content(reply.dump(), "application/json; charset=utf-8");
    });
}

void Standin::log_request(const std::string& path, Json body) {
    // Credentials are kept out of the log as they are out of every table.
    if (body.is_object())
        for (const char* secret : {"password", "token"})
            if (body.contains(secret)) body[secret] = "***";
    conn_.execute("INSERT INTO request_log (path, body) VALUES (?, ?)", {path, body.dump()});
    conn_.commit();
}

Json Standin::pair(const Json& request, int& status) {
    const std::string mode = text_field(request, "mode");
    const std::string login = text_field(request, "login_id");
    const std::string password = text_field(request, "password");
    if (login.empty() || password.empty() || (mode != "create" && mode != "login")) {
        status = 400;
        return error_reply("ログインIDとパスワードを入力してください。", "BAD_REQUEST");
    }
    sqlite::Transaction tx(conn_);
    auto account = conn_.query_one("SELECT id, salt, password_hash FROM accounts WHERE login_id = ?", {login});
    std::int64_t id = 0;
    if (mode == "create") {
        if (account) {
            status = 409;
            return error_reply("このログインIDはすでに使われています。", "LOGIN_TAKEN");
        }
        const std::string salt = crypto::hex(crypto::random_bytes(16));
        conn_.execute("INSERT INTO accounts (login_id, salt, password_hash) VALUES (?, ?, ?)",
                      {login, salt, password_hash(password, salt)});
        id = conn_.last_insert_rowid();
    } else {
        if (!account ||
            !crypto::equal_secret(password_hash(password, account->text("salt")), account->text("password_hash"))) {
            status = 401;
            return error_reply("ログインIDかパスワードが違います。", "BAD_LOGIN");
        }
        id = account->integer("id");
    }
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

Json Standin::sync(const Json& request, int& status) {
    const auto account = account_of_token(text_field(request, "token"));
    if (!account) {
        status = 401;
        return error_reply("スマホ連携が切れています。もう一度連携してください。", "BAD_TOKEN");
    }
    const auto since_it = request.find("since_rev");
    const std::int64_t since =
        since_it != request.end() && since_it->is_number_integer() ? since_it->get<std::int64_t>() : 0;
    const bool full = request.value("full_replace", false);

    sqlite::Transaction tx(conn_);
    const std::int64_t current = conn_.scalar("SELECT rev FROM accounts WHERE id = ?", {*account}).integer();
    const std::int64_t rev = current + 1;
    bool written = false;
    conn_.execute("UPDATE accounts SET persons = ?, types = ?, roster_key = ? WHERE id = ?",
                  {request.value("persons", Json::object()).dump(), request.value("types", Json::array()).dump(),
                   text_field(request, "roster_key"), *account});
    if (full) {
        // Everything not sent again goes away; phones learn it as deletions.
        for (const auto& row :
             conn_.query("SELECT kind, uid, edited_at FROM items WHERE account = ? AND deleted = 0", {*account}))
            store(*account, row.text("kind"),
                  Json{{"uid", row.text("uid")}, {"deleted", true}, {"edited_at", row.text("edited_at")}}, rev);
        written = true;
    }
    Json rejected = Json::array();
    Json problems = Json::array();
    for (const auto& [kind, list] : KINDS) {
        const auto sent = request.find(list);
        if (sent == request.end() || !sent->is_array()) continue;
        for (const auto& object : *sent) {
            const std::string uid = object.is_object() ? text_field(object, "uid") : std::string();
            if (uid.empty()) {
                problems.push_back(std::string(kind) + ": uid がないため受け取れませんでした。");
                continue;
            }
            const auto web_edited = conn_.scalar(
                "SELECT edited_at FROM items WHERE account = ? AND kind = ? AND uid = ?", {*account, kind, uid});
            // The office's change loses to a newer one made on the web.
            if (!full && !web_edited.is_null() && text_field(object, "edited_at") < web_edited.text()) {
                rejected.push_back(uid);
                continue;
            }
            store(*account, kind, object, rev);
            written = true;
        }
    }
    if (written) conn_.execute("UPDATE accounts SET rev = ? WHERE id = ?", {rev, *account});

    Json reply{{"ok", true}, {"rev", written ? rev : current}};
    for (const auto& [kind, list] : KINDS) {
        Json out = Json::array();
        for (const auto& row :
             conn_.query("SELECT body, rev FROM items WHERE account = ? AND kind = ? AND rev > ? ORDER BY rev, rowid",
                         {*account, kind, since})) {
            // What this request wrote is the office's own: it does not go back.
            if (row.integer("rev") != rev) out.push_back(Json::parse(row.text("body")));
        }
        // The web's versions that won, also when the office had already received them.
        for (const auto& uid : rejected) {
            const auto body =
                conn_.scalar("SELECT body FROM items WHERE account = ? AND kind = ? AND uid = ? AND rev <= ?",
                             {*account, kind, uid.get<std::string>(), since});
            if (!body.is_null()) out.push_back(Json::parse(body.text()));
        }
        reply[list] = out;
    }
    reply["rejected"] = rejected;
    reply["problems"] = problems;
    tx.commit();
    return reply;
}

void Standin::store(std::int64_t account, const std::string& kind, const Json& object, std::int64_t rev) {
    const bool deleted = object.value("deleted", false);
    conn_.execute(
        "INSERT OR REPLACE INTO items (account, kind, uid, deleted, edited_at, rev, body) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {account, kind, text_field(object, "uid"), deleted ? 1 : 0, text_field(object, "edited_at"), rev,
         object.dump()});
}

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
    store(account, kind, object, rev);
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

void Standin::before_next(const std::string& path, std::function<void()> action) {
    std::lock_guard lock(injected_mutex_);
    actions_[path].push_back(std::move(action));
}

void Standin::release() { released_ = true; }

}  // namespace talvo::standin
