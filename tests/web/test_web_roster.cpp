/*
 * Tests the roster that goes to phones: who is in it, how it is cut into parts, and how it is
 * encrypted into links. roster_names picks the persons, split_roster divides them by a byte
 * budget, encrypt_roster seals each part under the roster key, and roster_urls runs the whole path
 * and puts each ciphertext after the "#" of a link. The tests open the links again, by hand or
 * with decrypt_roster, and compare the names inside. The clock is fixed in mid-December 2026
 * because both the date in the plaintext and the window of visits depend on today.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "deep_json.h"
#include "logic_test_support.h"
#include "talvo/store/connection.h"
#include "talvo/support/clock.h"
#include "talvo/support/crypto.h"
#include "talvo/support/text.h"
#include "talvo/web/ids.h"
#include "talvo/web/roster.h"

namespace talvo {
namespace {

using namespace std::chrono;
using json = nlohmann::ordered_json;

// In December the window of this month and the next crosses into another year, which is the harder
// case for the date arithmetic.
constexpr year_month_day DECEMBER_15{year{2026}, December, day{15}};
const std::string BASE = "https://example.jp/talvo";

class Rosters : public testing::LogicTest {
protected:
    void SetUp() override {
        LogicTest::SetUp();
        clock::set_now_for_tests(sys_days{DECEMBER_15} + hours{10});
        // Stored with a trailing slash, while the links are compared with BASE as it stands: the
        // slash must not be doubled.
        d().set_setting("web_url", BASE + "/");
        ensure_web_ids(d());
    }
    // The override is not part of the fixture and would otherwise last beyond the test.
    void TearDown() override { clock::set_now_for_tests(std::nullopt); }

    RosterEntry entry(const std::string& table, const std::string& code) {
        const auto row = conn_of(d()).query_one("SELECT web_id, name FROM " + table + " WHERE code = ?", {code});
        return {row->text("web_id"), row->text("name")};
    }
    // The plaintext bytes of a ciphertext, opened here by hand: nonce, then ciphertext and tag, no associated data.
    std::string open_by_hand(const std::string& ciphertext) {
        const auto raw = crypto::base64url_decode(ciphertext);
        const auto key = crypto::base64url_decode(roster_key(d()));
        const auto text = crypto::aes256gcm_decrypt(*key, raw->substr(0, 12), raw->substr(12));
        // A failed decryption gives this marker, so the comparison fails with a readable text.
        return text.value_or("<does not open>");
    }
    // Checks the fixed head of the link and returns what follows "#r=".
    std::string ciphertext_of(const std::string& url) {
        const std::string head = BASE + "/roster.php#r=";
        EXPECT_EQ(url.substr(0, head.size()), head);
        return url.substr(head.size());
    }
    // Codes count up from U100. These persons have no web ID yet, so a test that calls roster_urls
    // next also relies on it to issue them.
    void add_users(int n, const std::string& name) {
        for (int i = 0; i < n; ++i)
            d().save_person(PersonKind::User, 100 + i, "U" + std::to_string(100 + i), name + std::to_string(100 + i),
                            "");
    }
};

TEST_F(Rosters, EveryoneIsServiceUsersThenHelpersInTableOrder) {
    const Roster all = roster_names(d());
    const Roster expected{entry("users", "0001"), entry("users", "0002"), entry("users", "0003"),
                          entry("helpers", "0001"), entry("helpers", "0002")};
    EXPECT_EQ(all, expected);
    EXPECT_EQ(all[0].name, "田中　健一");
    EXPECT_EQ(all[0].web_id.substr(0, 1), "U");
}

TEST_F(Rosters, AnOfficeWithoutPersonsGivesOneEmptyRoster) {
    conn_of(d()).execute("DELETE FROM users");
    conn_of(d()).execute("DELETE FROM helpers");
    d().commit();
    const auto got = roster_urls(d());
    EXPECT_EQ(got.count, 0u);
    ASSERT_EQ(got.urls.size(), 1u);
    // With nobody to list there is still one link; its "n" is an empty object, and the fields of a
    // split set are absent.
    EXPECT_EQ(open_by_hand(ciphertext_of(got.urls[0])), R"({"v":1,"t":"2026-12-15","n":{}})");
}

// Records count from the first of this month to the end of the next (into January after
// December); plan rows count whatever their dates.
TEST_F(Rosters, AHelperGetsTheServiceUsersOfTheWindowAndOfThePlans) {
    // The first and the last day of the window, 1 December and 31 January, both count.
    record("2026-12-01", "09:00", "10:00", "0001", "0001");
    record("2027-01-31", "09:00", "10:00", "0002", "0001");
    // User 0003 is visited by this helper one day before the window and one day after it, so the
    // name in the result would mean that an edge is off by a day.
    record("2026-11-30", "09:00", "10:00", "0003", "0001");
    record("2027-02-01", "09:00", "10:00", "0003", "0001");
    // Inside the window, but another helper's visit.
    record("2026-12-10", "09:00", "10:00", "0003", "0002");
    record("2026-12-11", "09:00", "10:00", "9999", "0001");  // names nobody
    // A second visit to user 0001, who must still be listed once.
    record("2026-12-12", "11:00", "12:00", "0001", "0001");

    auto names = roster_names(d(), "0001", DECEMBER_15);
    // The helper comes first, then users 0001 and 0002. Their order is left open, so they are
    // compared as a set.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], entry("helpers", "0001"));
    const std::set<std::string> partners{names[1].web_id, names[2].web_id};
    EXPECT_EQ(partners, (std::set<std::string>{entry("users", "0001").web_id, entry("users", "0002").web_id}));

    // The weekly plan alone brings in user 0003, which makes four.
    plan_row("0003", 1, "月", "09:00", "10:00", "0001");
    EXPECT_EQ(roster_names(d(), "0001", DECEMBER_15).size(), 4u);
    // The window moves with today: in January, December's first visit no longer counts.
    EXPECT_EQ(roster_names(d(), "0001", year_month_day{year{2027}, January, day{5}}).size(), 3u);
}

TEST_F(Rosters, AServiceUserGetsTheHelpersOfRecordsAndPlans) {
    record("2026-12-20", "09:00", "10:00", "0001", "0002");
    // A plan row without a helper adds nobody, and no empty entry either.
    plan_row("0001", 1, "月", "09:00", "10:00", "");  // no helper yet
    EXPECT_EQ(roster_names(d(), std::nullopt, DECEMBER_15, "0001"),
              (Roster{entry("users", "0001"), entry("helpers", "0002")}));
    plan_row("0001", 2, "火", "09:00", "10:00", "0001");
    EXPECT_EQ(roster_names(d(), std::nullopt, DECEMBER_15, "0001").size(), 3u);
}

TEST_F(Rosters, ASubjectWithoutVisitsGetsItselfAndAHelperCodeWinsOverAUserCode) {
    record("2026-12-20", "09:00", "10:00", "0001", "0001");
    EXPECT_EQ(roster_names(d(), "0002", DECEMBER_15), Roster{entry("helpers", "0002")});
    // With both codes given the user code is ignored; user 0001 alone would have given two
    // entries, the user and helper 0001.
    EXPECT_EQ(roster_names(d(), "0002", DECEMBER_15, "0001"), Roster{entry("helpers", "0002")});
}

TEST_F(Rosters, ACodeThatNamesNobodyIsRefused) {
    EXPECT_THROW(roster_names(d(), "9999"), RosterError);
    EXPECT_THROW(roster_names(d(), std::nullopt, std::nullopt, "9999"), RosterError);
    EXPECT_THROW(roster_urls(d(), "9999"), RosterError);
}

// A link without the web version's host opens on no phone: refused before anything is written,
// with the place where the address is set.
TEST_F(Rosters, WithoutAWebAddressNoLinkIsMade) {
    // Saved after the fixture issued its IDs, so this person has none. It serves as a probe for
    // whether the refusal wrote anything.
    d().save_person(PersonKind::User, 50, "0050", "新しい利用者", "");
    // Each of these leaves no host once trailing slashes and blanks are taken off.
    for (const char* stored : {"", "/", "  "}) {
        d().set_setting("web_url", stored);
        // An empty setting falls back to the address of the build. If there is one, a link is
        // possible and there is no refusal to test.
        if (!text::strip(web_url(d())).empty()) GTEST_SKIP() << "this build has a default web address";
        try {
            roster_urls(d());
            ADD_FAILURE() << "a roster link without a host for \"" << stored << "\"";
        } catch (const RosterError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("WEB版のアドレスが設定されていない"), std::string::npos) << message;
            EXPECT_NE(message.find("「③ 設定」にある「WEB版のアドレス」"), std::string::npos) << message;
        }
    }
    // A missing ID may be stored as NULL or as empty text; IFNULL treats both alike.
    EXPECT_EQ(conn_of(d()).scalar("SELECT IFNULL(web_id, '') FROM users WHERE code = '0050'").text(), "")
        << "the refusal wrote web IDs";
    d().set_setting("web_url", BASE);
    // With an address set the same call works and counts the five persons of the fixture and the
    // new one.
    EXPECT_EQ(roster_urls(d()).count, 6u);
}

// Each entry counts as the UTF-8 bytes of {"id": "name"}: 8 more than the web ID and the
// escaped name. "U1234567" (8) with "ab" is 18 bytes; with "田中" (6 bytes) 22; with a"b
// (escaped a\"b, 4 bytes) 20.
struct SplitCase {
    const char* label;
    std::vector<std::string> names;
    // The most bytes that the entries of one part may add up to.
    std::size_t budget;
    // The expected number of entries in each part, in order.
    std::vector<std::size_t> part_sizes;
};

class SplitRoster : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRoster, PartsCloseWhenTheNextEntryWouldPassTheBudget) {
    const auto& c = GetParam();
    Roster names;
    // One digit completes the web ID to the 8 characters assumed in the sizes above, so a case may
    // have at most ten names.
    for (std::size_t i = 0; i < c.names.size(); ++i) names.push_back({"U123456" + std::to_string(i), c.names[i]});
    const auto parts = split_roster(names, c.budget);
    std::vector<std::size_t> sizes;
    Roster joined;
    for (const auto& p : parts) {
        sizes.push_back(p.size());
        joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sizes, c.part_sizes);
    // The parts put together again give the input, so no entry is lost, repeated or moved.
    EXPECT_EQ(joined, names);
}

// The pairs differ by one byte of budget: 18 + 18 fits 36 but not 35. With 40, two entries take 36
// and a third would make 54, so five split into 2, 2 and 1. An entry larger than the budget still
// gets a part of its own, and an empty roster gives one empty part.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitRoster,
    ::testing::Values(SplitCase{"exactly_at_budget", {"ab", "ab"}, 36, {2}},
                      SplitCase{"one_byte_over", {"ab", "ab"}, 35, {1, 1}},
                      SplitCase{"multibyte_at_budget", {"田中", "田中"}, 44, {2}},
                      SplitCase{"multibyte_one_over", {"田中", "田中"}, 43, {1, 1}},
                      SplitCase{"escaped_quote_counts", {"a\"b", "a\"b"}, 40, {2}},
                      SplitCase{"escaped_quote_one_over", {"a\"b", "a\"b"}, 39, {1, 1}},
                      SplitCase{"oversized_entries_stand_alone", {"ab", "田中", "ab"}, 10, {1, 1, 1}},
                      SplitCase{"refills_after_a_break", {"ab", "ab", "ab", "ab", "ab"}, 40, {2, 2, 1}},
                      SplitCase{"empty_roster", {}, 600, {0}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(Rosters, PlaintextIsCompactJsonWithNamesAsTheyAre) {
    const Roster names{{"U2345678", "田中　健一"}, {"H2345678", "say \"hi\""}};
    EXPECT_EQ(open_by_hand(encrypt_roster(d(), names)),
              R"({"v":1,"t":"2026-12-15","n":{"U2345678":"田中　健一","H2345678":"say \"hi\""}})");
    // A part of a split set has version 2 and adds the set's ID, its own number and the number of
    // parts.
    EXPECT_EQ(open_by_hand(encrypt_roster(d(), names, RosterPart{"abcdEFGH", 2, 3})),
              R"({"v":2,"t":"2026-12-15","n":{"U2345678":"田中　健一","H2345678":"say \"hi\""},)"
              R"("s":"abcdEFGH","i":2,"c":3})");

    // The same names give different ciphertexts, but equal contents when opened.
    const std::string a = encrypt_roster(d(), names), b = encrypt_roster(d(), names);
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt_roster(d(), a), decrypt_roster(d(), b));
    EXPECT_EQ(decrypt_roster(d(), a)["n"]["U2345678"], "田中　健一");
}

TEST_F(Rosters, CiphertextsThatDoNotOpenAreRefused) {
    const std::string good = encrypt_roster(d(), {{"U2345678", "田中　健一"}});
    std::string tampered = good;
    // The first 16 characters carry the 12-byte nonce, so character 20 lies in the ciphertext and
    // the tag no longer matches. The replacement is chosen to differ from what stands there.
    tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
    const std::string key = *crypto::base64url_decode(roster_key(d()));
    const std::string nonce(12, 'n');
    // Seals any text under the right key in the right layout, so decryption succeeds and the
    // refusal has to come from reading the plaintext.
    const auto sealed = [&](const std::string& plain) {
        return crypto::base64url_encode(nonce + crypto::aes256gcm_encrypt(key, nonce, plain));
    };
    const std::string not_json = sealed("{\"v\":1,");
    // Opened with the right key, yet no roster: a number beyond double, nesting deeper than any roster.
    const std::string huge_number = sealed(R"({"v":1,"t":1e400,"n":{}})");
    const std::string too_deep = sealed(R"({"v":1,"n":)" + testing::nested_arrays() + "}");
    // The 30 characters kept from good decode to 22 bytes, fewer than the 28 of nonce and tag.
    for (const std::string& bad :
         {std::string("not base64!"), good.substr(0, 30), tampered, not_json, huge_number, too_deep})
        EXPECT_THROW(decrypt_roster(d(), bad), RosterError) << bad.substr(0, 80);

    // The untouched ciphertext still opens, so the refusals above are due to the changes. After
    // the reissue the same text fails because the key is another.
    EXPECT_NO_THROW(decrypt_roster(d(), good));
    reissue_ids(d());  // another key
    EXPECT_THROW(decrypt_roster(d(), good), RosterError);
}

TEST_F(Rosters, ARosterThatFitsIsOneUrlWithoutPartFields) {
    const auto got = roster_urls(d());
    EXPECT_EQ(got.count, 5u);
    ASSERT_EQ(got.urls.size(), 1u);
    const json plain = decrypt_roster(d(), ciphertext_of(got.urls[0]));
    EXPECT_EQ(plain["v"], 1);
    EXPECT_FALSE(plain.contains("s") || plain.contains("i") || plain.contains("c"));
    EXPECT_EQ(plain["n"].size(), 5u);
}

TEST_F(Rosters, ALargeRosterIsSplitIntoNumberedPartsOfOneSet) {
    add_users(40, "長い名前の利用者さん");  // 10 characters, 30 bytes, plus 3 digits: 49 bytes an entry
    const auto got = roster_urls(d());
    EXPECT_EQ(got.count, 45u);
    ASSERT_GT(got.urls.size(), 1u);

    std::set<std::string> set_ids;
    std::map<std::string, std::string> joined;
    for (std::size_t k = 0; k < got.urls.size(); ++k) {
        const json plain = decrypt_roster(d(), ciphertext_of(got.urls[k]));
        EXPECT_EQ(plain["v"], 2);
        // Parts are numbered from 1, in the order of the links.
        EXPECT_EQ(plain["i"], k + 1);
        EXPECT_EQ(plain["c"], got.urls.size());
        set_ids.insert(plain["s"].get<std::string>());
        std::size_t bytes = 0;
        for (const auto& [id, name] : plain["n"].items()) {
            // Counts as split_roster does, which is exact as long as no name contains a character
            // that JSON escapes.
            bytes += id.size() + name.get<std::string>().size() + 8;
            joined.emplace(id, name.get<std::string>());
        }
        EXPECT_LE(bytes, ROSTER_BYTES_PER_QR);
    }
    // All parts share one set ID, so a reader can tell which parts belong together.
    ASSERT_EQ(set_ids.size(), 1u);
    EXPECT_EQ(set_ids.begin()->size(), 8u);
    EXPECT_TRUE(crypto::base64url_decode(*set_ids.begin()));
    std::map<std::string, std::string> all;
    for (const auto& e : roster_names(d())) all.emplace(e.web_id, e.name);
    // Over all parts everybody is there, under the right web ID and name.
    EXPECT_EQ(joined, all);

    // A second call draws new nonces and a new set.
    const auto again = roster_urls(d());
    // The names are cut at the same places again, so the first parts hold the same persons
    // although their links and set IDs differ.
    ASSERT_EQ(again.urls.size(), got.urls.size());
    EXPECT_NE(again.urls[0], got.urls[0]);
    EXPECT_NE(decrypt_roster(d(), ciphertext_of(again.urls[0]))["s"], *set_ids.begin());
    EXPECT_EQ(decrypt_roster(d(), ciphertext_of(again.urls[0]))["n"],
              decrypt_roster(d(), ciphertext_of(got.urls[0]))["n"]);
}

// Browsers send what comes before "#" to the service: no name, no web ID may be in it.
TEST_F(Rosters, NamesTravelOnlyInTheFragment) {
    for (const auto& url : roster_urls(d(), "0001").urls) {
        EXPECT_EQ(url.substr(0, url.find('#')), BASE + "/roster.php");
        // Looks for everybody's name and web ID, not just those in this helper's roster, and
        // searches the whole link: in the fragment they may stand in encrypted form alone.
        for (const auto& e : roster_names(d()))
            for (const auto& secret : {e.name, e.web_id}) EXPECT_EQ(url.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace talvo
