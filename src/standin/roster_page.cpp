// The web version's roster page as phones open it: it reads the roster from the URL's
// fragment (which never reaches the server), asks the logged-in account for the roster key,
// decrypts in the browser and lists the names. The server only ever sees ciphertext.
#include <string_view>

#include "standin/standin.h"

namespace talvo::standin {
namespace {

// Shared by the login handler, which sets the cookie, and the roster key handler, which reads it.
// The cookie's value is the pairing token itself.
constexpr char SESSION_COOKIE[] = "talvo_web";

// The script in the page asks for the key first and decrypts afterwards. The fragment stays in the
// address bar until decryption has succeeded, so the reload after a login comes back to the same
// roster. Parts are stored under their index: of three parts, reading 1, 3 and 3 again counts as
// two, and a part with another set id starts the collection over. The raw string needs its HTML
// delimiter because the script contains quotes and parentheses.
constexpr std::string_view ROSTER_PAGE = R"HTML(<!DOCTYPE html>
<html lang="ja"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>このスマホの名簿</title>
<style>body{font-family:sans-serif;margin:1em} #status{color:#555} form[hidden]{display:none}</style>
</head><body>
<h1>このスマホの名簿</h1>
<p id="status">読み込み中…</p>
<form id="login" hidden>
  <label>ログインID <input name="login_id" autocomplete="username"></label>
  <label>パスワード <input name="password" type="password" autocomplete="current-password"></label>
  <button>ログイン</button>
</form>
<ul id="names"></ul>
<script>
"use strict";
const ROSTER = "talvo_roster", PARTS = "talvo_roster_parts";
const statusLine = document.getElementById("status");

function say(text, state) {
  statusLine.textContent = text;
  document.body.dataset.state = state;
}

function fromBase64url(text) {
  let s = text.replace(/-/g, "+").replace(/_/g, "/");
  while (s.length % 4) s += "=";
  return Uint8Array.from(atob(s), c => c.charCodeAt(0));
}

// Names go in as text, never as markup.
function show(names) {
  const list = document.getElementById("names");
  list.replaceChildren();
  for (const [id, name] of Object.entries(names)) {
    const item = document.createElement("li");
    item.dataset.id = id;
    item.textContent = name;
    list.append(item);
  }
}

async function rosterKey() {
  const reply = await fetch("/api_roster_key.php", {credentials: "same-origin"});
  const body = await reply.json();
  if (!body.ok) throw Object.assign(new Error(body.error || ""), {code: body.code});
  return body.roster_key;
}

// nonce (12 bytes) | ciphertext | tag, AES-256-GCM, no associated data.
async function openRoster(payload, keyText) {
  const raw = fromBase64url(payload);
  const key = await crypto.subtle.importKey("raw", fromBase64url(keyText), "AES-GCM", false, ["decrypt"]);
  const plain = await crypto.subtle.decrypt({name: "AES-GCM", iv: raw.slice(0, 12)}, key, raw.slice(12));
  return JSON.parse(new TextDecoder().decode(plain));
}

function keep(names) {
  localStorage.setItem(ROSTER, JSON.stringify(names));
  localStorage.removeItem(PARTS);
  show(names);
  say(Object.keys(names).length + "人の名前を読み込みました。", "complete");
}

// Parts of one set are kept until all have been read, in any order.
function addPart(doc) {
  let parts = JSON.parse(localStorage.getItem(PARTS) || "null");
  if (!parts || parts.s !== doc.s) parts = {s: doc.s, c: doc.c, got: {}};
  parts.got[doc.i] = doc.n;
  const have = Object.keys(parts.got).length;
  if (have < parts.c) {
    localStorage.setItem(PARTS, JSON.stringify(parts));
    say(have + " / " + parts.c + " 枚目まで読み取りました。続けて残りを読み取ってください。", "part");
    return;
  }
  const names = {};
  for (let i = 1; i <= parts.c; ++i) Object.assign(names, parts.got[i]);
  keep(names);
}

function askLogin() {
  const form = document.getElementById("login");
  form.hidden = false;
  say("名簿を開くには、WEB版にログインしてください。", "login");
  form.onsubmit = async event => {
    event.preventDefault();
    const reply = await fetch("/web_login.php", {
      method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({login_id: form.login_id.value, password: form.password.value})});
    const body = await reply.json();
    if (body.ok) location.reload(); else say(body.error, "login");
  };
}

async function main() {
  const match = location.hash.match(/^#r=([A-Za-z0-9_-]+)$/);
  if (!match) {
    const saved = localStorage.getItem(ROSTER);
    if (saved) { show(JSON.parse(saved)); say("保存してある名簿です。", "complete"); }
    else say("名簿QRを読み取ってください。", "empty");
    return;
  }
  let key;
  try { key = await rosterKey(); } catch (e) { return askLogin(); }
  let doc;
  try { doc = await openRoster(match[1], key); }
  catch (e) { return say("この名簿は開けません。事務所で新しい名簿QRをもらってください。", "error"); }
  // The ciphertext leaves the address bar once it has been read.
  history.replaceState(null, "", location.pathname);
  if (doc.v === 2) addPart(doc); else keep(doc.n);
}
main();
</script>
</body></html>
)HTML";

// Cuts the Cookie header at each semicolon and returns the first value stored under exactly this
// name. From "a=1; talvo_web=xyz" it returns "xyz". A missing header or name gives an empty
// string, which account_of_token takes as no account.
std::string cookie_value(const httplib::Request& req, std::string_view name) {
    const std::string header = req.get_header_value("Cookie");
    std::string_view rest(header);
    while (!rest.empty()) {
        const auto end = rest.find(';');
        // For the last pair `end` is npos, and substr then takes all that is left.
        std::string_view pair = rest.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        // The name must be followed directly by "=", so "talvo_web2=x" does not match "talvo_web".
        // The size comparison comes first because it keeps the index inside the pair.
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would not end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

}  // namespace

// These routes are registered directly and not through serve or serve_get, so failures and actions
// queued by tests and the request log do not apply to them. The handlers capture `this`, so the
// Standin must outlive the server.
void Standin::attach_roster_page(httplib::Server& server) {
    server.Get("/roster.php", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::string(ROSTER_PAGE), "text/html; charset=utf-8");
    });
    // A browser logs in as the office's administrator; the session is a token like a PC's.
    server.Post("/web_login.php", [this](const httplib::Request& req, httplib::Response& res) {
        Json form = parse_request(req.body);
        // A body that could not be parsed arrives as a discarded value, which is not an object
        // either, so this one test covers both broken JSON and JSON of another shape.
        if (!form.is_object()) return reply_json(res, 400, Json{{"ok", false}, {"error", "要求を読めませんでした。"}});
        // pair changes the status only when it refuses, so it has to start at 200.
        int status = 200;
        Json reply;
        {
            // pair uses the shared connection and expects its caller to hold the lock. The block
            // ends the lock before the reply is written.
            std::lock_guard lock(mutex_);
            // The request is built anew with a fixed mode, so a form cannot create an account by
            // sending its own "mode". Missing fields become empty strings, which pair answers with
            // 400.
            reply = pair(Json{{"mode", "login"},
                              {"login_id", form.value("login_id", "")},
                              {"password", form.value("password", "")},
                              {"label", "WEB"}},
                         status);
        }
        // A refusal goes out as pair made it, with its status. The page shows the text in "error".
        if (!reply.value("ok", false)) return reply_json(res, status, reply);
        // The token travels only in the cookie and not in the JSON, and HttpOnly keeps it from the
        // page's script. It is base64url text, so it needs no quoting here. With no expiry given,
        // the browser treats it as a session cookie.
        res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + reply["token"].get<std::string>() +
                                         "; Path=/; HttpOnly; SameSite=Strict");
        reply_json(res, 200, Json{{"ok", true}});
    });
    server.Get("/api_roster_key.php", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // The cookie goes through the same token table as a PC's token.
        const auto account = account_of_token(cookie_value(req, SESSION_COOKIE));
        if (!account)
            return reply_json(res, 401, Json{{"ok", false}, {"error", "ログインしてください。"}, {"code", "LOGIN"}});
        const auto key = conn_.scalar("SELECT roster_key FROM accounts WHERE id = ?", {*account});
        // The column is NULL until the first sync, and sync stores an empty string when a request
        // carries no key. Both mean that there is nothing to hand out yet.
        if (key.is_null() || key.text().empty())
            return reply_json(
                res, 404, Json{{"ok", false}, {"error", "まだ事務所のPCから同期されていません。"}, {"code", "NO_KEY"}});
        // Keeps the key out of the browser's cache.
        res.set_header("Cache-Control", "no-store");
        reply_json(res, 200, Json{{"ok", true}, {"roster_key", key.text()}});
    });
}

}  // namespace talvo::standin
