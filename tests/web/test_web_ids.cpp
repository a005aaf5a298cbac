/*
 * Tests how web IDs, the roster key and encrypted notes are made, kept and replaced.
 * ensure_web_ids fills in missing IDs, roster_key makes the key when none is stored, and
 * reissue_ids replaces both, after which notes encrypted earlier no longer open. Two tests use a
 * second connection to the same database: one looks at the stored state after each commit of a
 * reissue, the other lets two threads race to create the same values and expects both to hold what
 * was stored.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <barrier>
#include <regex>
#include <set>
#include <thread>

#include "talvo/store/connection.h"
#include "talvo/support/build_info.h"
#include "talvo/support/crypto.h"
#include "talvo/support/errors.h"
#include "talvo/web/ids.h"
#include "test_support.h"

namespace talvo {
namespace {

using testing::DbTest;

class WebIds : public DbTest {
protected:
    // Row ids and codes both count from 1, so person Un or Hn is found at index n - 1 of ids().
    void add_people(int users, int helpers) {
        for (int i = 1; i <= users; ++i) {
            const std::string n = std::to_string(i);
            d().save_person(PersonKind::User, i, std::string("U").append(n), std::string("利用者").append(n), "");
        }
        for (int i = 1; i <= helpers; ++i) {
            const std::string n = std::to_string(i);
            d().save_person(PersonKind::Helper, i, std::string("H").append(n), std::string("ヘルパー").append(n), "");
        }
    }
    std::vector<std::string> ids(const std::string& table) {
        std::vector<std::string> out;
        for (const auto& r : conn_of(d()).query("SELECT web_id FROM " + table + " ORDER BY id"))
            out.push_back(r.text("web_id"));
        return out;
    }
};

TEST_F(WebIds, EveryoneGetsAUniqueWellFormedIdOnceAndKeepsIt) {
    // Three starting states are mixed: most persons have no ID yet, user 2 has an empty one, which
    // counts as missing, and user 3 has one that must survive.
    add_people(40, 30);
    conn_of(d()).execute("UPDATE users SET web_id = '' WHERE id = 2");
    conn_of(d()).execute("UPDATE users SET web_id = 'UAAAAAAA' WHERE id = 3");
    d().commit();
    ensure_web_ids(d());
    const auto users = ids("users");
    const auto helpers = ids("helpers");
    EXPECT_EQ(users[2], "UAAAAAAA");
    const std::regex user_form("U[A-HJ-NP-Z2-9]{7}"), helper_form("H[A-HJ-NP-Z2-9]{7}");
    for (const auto& id : users) EXPECT_TRUE(std::regex_match(id, user_form)) << id;
    for (const auto& id : helpers) EXPECT_TRUE(std::regex_match(id, helper_form)) << id;
    EXPECT_EQ(std::set<std::string>(users.begin(), users.end()).size(), users.size());
    EXPECT_EQ(std::set<std::string>(helpers.begin(), helpers.end()).size(), helpers.size());
    // No transaction may stay open, since it would hold up a writer on another connection.
    EXPECT_FALSE(conn_of(d()).in_transaction());

    // A second call finds nothing missing and must leave the IDs as they are.
    ensure_web_ids(d());
    EXPECT_EQ(ids("users"), users);
    EXPECT_EQ(ids("helpers"), helpers);
    const auto [umap, hmap] = detail::_maps(d());
    EXPECT_EQ(umap.at("U1"), users[0]);
    EXPECT_EQ(hmap.at("H30"), helpers[29]);
}

// 400 IDs give 2800 drawn characters, so an allowed character missing by chance is practically
// impossible. The comparison of sets also fails on a character that is not allowed.
TEST_F(WebIds, NewIdsDrawEveryAllowedCharacter) {
    std::set<char> seen;
    for (int i = 0; i < 400; ++i) {
        const std::string id = new_web_id("H");
        ASSERT_EQ(id.size(), 8u);
        // Skips the prefix, which is given and not drawn.
        seen.insert(id.begin() + 1, id.end());
    }
    EXPECT_EQ(seen, std::set<char>(ID_CHARS.begin(), ID_CHARS.end()));
}

TEST_F(WebIds, RosterKeyIsMadeOnceAsFortyThreeCharacters) {
    const std::string key = roster_key(d());
    // 32 bytes are 256 bits; at 6 bits a character, without padding, that makes 43 characters.
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(crypto::base64url_decode(key)->size(), 32u);
    EXPECT_EQ(d().get_setting("roster_key"), key);
    EXPECT_EQ(roster_key(d()), key);
    // An empty stored value counts as no key, so the next call makes a new one.
    d().set_setting("roster_key", "");
    EXPECT_NE(roster_key(d()), key);
}

TEST_F(WebIds, NotesRoundTripUnderTheRosterKeyOnly) {
    // An empty note stays empty in both directions and never becomes a ciphertext.
    EXPECT_EQ(encrypt_note(d(), ""), "");
    EXPECT_EQ(decrypt_note(d(), ""), "");
    const std::string note = "鍵は玄関横のポスト（暗証番号あり）";
    const std::string a = encrypt_note(d(), note), b = encrypt_note(d(), note);
    // The same note gives another ciphertext each time, and both still open below.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find('='), std::string::npos);
    const auto raw = crypto::base64url_decode(a);
    ASSERT_TRUE(raw);
    // The layout is a 12-byte nonce, the ciphertext, as long as the note in UTF-8 bytes, and a
    // 16-byte tag.
    EXPECT_EQ(raw->size(), 12 + note.size() + 16);
    // No associated data: the parts open with the key alone.
    const auto key = *crypto::base64url_decode(roster_key(d()));
    EXPECT_EQ(crypto::aes256gcm_decrypt(key, raw->substr(0, 12), raw->substr(12)), note);
    EXPECT_EQ(decrypt_note(d(), a), note);
    EXPECT_EQ(decrypt_note(d(), b), note);

    // Sealed under the right key, so it does decrypt; it is refused because the bytes inside are
    // not UTF-8.
    const std::string not_utf8 = crypto::base64url_encode(std::string("012345678901") +
                                                          crypto::aes256gcm_encrypt(key, "012345678901", "\xff\xfe"));
    // The 20 characters kept from a decode to 15 bytes, fewer than the 28 that nonce and tag need.
    for (const std::string& bad :
         {std::string("not base64!"), a.substr(0, 20), a.substr(0, a.size() - 2) + "AA", not_utf8})
        EXPECT_EQ(decrypt_note(d(), bad), std::nullopt) << bad;

    // The reissue replaces the key, so a note that opened a moment ago no longer does.
    reissue_ids(d());
    EXPECT_EQ(decrypt_note(d(), a), std::nullopt);
}

TEST_F(WebIds, ADamagedRosterKeyIsSaidInJapaneseAndEncryptsNothing) {
    d().set_setting("roster_key", "dGVzdA");  // base64url, but 4 bytes
    try {
        encrypt_note(d(), "メモ");
        ADD_FAILURE() << "a note was encrypted under a damaged key";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "保存されている名簿のカギが壊れています。名簿とIDを発行し直してください。");
    }
}

TEST_F(WebIds, ReissueReplacesIdsAndKeyAndAsksForAFullRunOnlyWhenPaired) {
    add_people(3, 2);
    ensure_web_ids(d());
    const auto users = ids("users");
    const std::string key = roster_key(d());
    reissue_ids(d());
    // Without a stored sync_token there is nothing to synchronise again, so the flag stays absent.
    EXPECT_EQ(d().get_setting("sync_needs_full"), std::nullopt);
    for (std::size_t i = 0; i < users.size(); ++i) EXPECT_NE(ids("users")[i], users[i]);
    EXPECT_EQ(ids("users")[0].size(), 8u);
    EXPECT_NE(roster_key(d()), key);

    d().set_setting("sync_token", "t");
    reissue_ids(d());
    EXPECT_EQ(d().get_setting("sync_needs_full"), "1");
}

// The sync on the other connection reads persons and key at any commit: none may show a person
// without an ID or no key.
TEST_F(WebIds, AReissueIsSeenByTheOtherConnectionAllAtOnce) {
    add_people(3, 2);
    ensure_web_ids(d());
    roster_key(d());
    struct Seen {
        std::filesystem::path file;
        int commits = 0;
        int incomplete = 0;
    } seen{d().path};
    // Runs after each commit has reached the log, where another connection sees it.
    sqlite3_wal_hook(
        conn_of(d()).handle(),
        [](void* p, sqlite3*, const char*, int) {
            auto& s = *static_cast<Seen*>(p);
            ++s.commits;
            // A connection of its own sees what has been committed, whereas the one running the
            // reissue would also see its own unfinished changes.
            sqlite::Connection other(s.file);
            // Adds up persons without an ID, plus 1 if the key row is missing. The sum runs over
            // all commits, so one incomplete state is enough to fail.
            s.incomplete +=
                static_cast<int>(other
                                     .scalar("SELECT (SELECT COUNT(*) FROM users WHERE web_id IS NULL)"
                                             " + (SELECT COUNT(*) FROM helpers WHERE web_id IS NULL)"
                                             " + NOT EXISTS (SELECT 1 FROM settings WHERE key = 'roster_key')")
                                     .integer());
            return SQLITE_OK;
        },
        &seen);
    reissue_ids(d());
    // SQLite holds a pointer to seen, so the hook is taken off while seen still exists.
    sqlite3_wal_hook(conn_of(d()).handle(), nullptr, nullptr);
    // Without at least one observed commit the zero below would prove nothing.
    EXPECT_GE(seen.commits, 1);
    EXPECT_EQ(seen.incomplete, 0);
}

TEST_F(WebIds, WebUrlDropsTrailingSlashesAndFallsBackToTheBuildDefault) {
    EXPECT_EQ(web_url(d()), DEFAULT_WEB_URL);
    d().set_setting("web_url", "");
    EXPECT_EQ(web_url(d()), DEFAULT_WEB_URL);
    d().set_setting("web_url", "https://example.jp/talvo///");
    EXPECT_EQ(web_url(d()), "https://example.jp/talvo");
}

// The window's connection and the sync worker's may both find a person or the key missing at
// the same moment; what one of them hands out must be what stays stored.
TEST_F(WebIds, TwoConnectionsNeverHandOutDifferentIdsOrKeys) {
    add_people(60, 60);
    // Each connection is used by one thread: this one by the thread started in the loop, d() by
    // the test itself.
    DB other(dir / "talvo.db");
    for (int round = 0; round < 25; ++round) {
        // Every round starts with all IDs and the key missing, so both sides find the same work to
        // do.
        conn_of(d()).execute("UPDATE users SET web_id = NULL");
        conn_of(d()).execute("UPDATE helpers SET web_id = NULL");
        conn_of(d()).execute("DELETE FROM settings WHERE key = 'roster_key'");
        d().commit();
        // Holds both sides until the other has arrived, so that their calls overlap as closely as
        // possible.
        std::barrier start(2);
        struct Seen {
            std::string key;
            std::pair<detail::CodeToWebId, detail::CodeToWebId> maps;
        } mine, theirs;
        auto side = [&start](DB& conn, Seen& seen) {
            start.arrive_and_wait();
            seen.key = roster_key(conn);
            ensure_web_ids(conn);
            seen.maps = detail::_maps(conn);
        };
        std::thread t([&] { side(other, theirs); });
        side(d(), mine);
        t.join();
        // Read after the join, when neither side can change it any more. The key and the maps that
        // each side was given are compared with it.
        const std::string stored = *d().get_setting("roster_key");
        ASSERT_EQ(mine.key, stored) << "round " << round;
        ASSERT_EQ(theirs.key, stored) << "round " << round;
        const auto now = detail::_maps(d());
        ASSERT_EQ(mine.maps, now) << "round " << round;
        ASSERT_EQ(theirs.maps, now) << "round " << round;
    }
}

}  // namespace
}  // namespace talvo
