// Country rules as address sets, against the in-process fake: the
// database read (every address form, comments, unknown codes), each rule's
// networks, the sets made before the test run and only the old ones taken
// away after the commit, a refused apply leaving the sets in force alone,
// a set another tool emptied refused by the proof and put back by the
// guard, chain texts that carry their sets, the check's findings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include <libzorvane.h>

#include "countries.h"
#include "fake_filter.h"
#include "stages.h"

namespace zvn_unit {
namespace {

class CountrySets : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/zvn-countries-XXXXXX";
        directory_ = mkdtemp(name);
        fake_ = &zvn::use_fake_filter(directory_);
        zvn_set_layout(ZVN_LAYOUT_FLAT);
        zvn_setup_chain_hook(ZVN_HOOK_KEEP);
        database_ = directory_ + "/countries.csv";
        // DE: 10.0.3.100-10.0.3.199 (dotted), FR: 10.3.0.0/24 (as an
        // integer), DE in IPv6 too; an unknown code and a comment.
        std::ofstream(database_) << "# a fixture of test ranges\n"
                                    "10.0.3.100,10.0.3.199,DE\n"
                                 << (10u << 24 | 3u << 16) << "," << ((10u << 24 | 3u << 16) + 255) << ",fr\n"
                                 << "2001:db8:3::100,2001:db8:3::1ff,DE\n"
                                    "192.0.2.0,192.0.2.255,??\n"
                                    "not a line\n";
        const char *paths[] = {database_.c_str()};
        zvn_set_country_databases(paths, 1);
        zvn_set_country_source(ZVN_COUNTRIES_SETS);
    }
    void TearDown() override
    {
        zvn_set_country_source(ZVN_COUNTRIES_MATCH);
        zvn_set_country_databases(nullptr, 0);
        zvn::use_packet_filter(nullptr);
        if (std::system(("rm -rf '" + directory_ + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << directory_;
    }
    std::string chain(const std::string &name = "ZORVANE") const { return fake_->lines_of(zvn::ipv4, name); }
    std::vector<std::string> set_names() const
    {
        std::vector<std::string> names;
        for (const auto &[name, set] : fake_->sets())
            names.push_back(name);
        return names;
    }
    nlohmann::json verified(const char *rules)
    {
        std::vector<char> out(1 << 16);
        EXPECT_EQ(zvn_verify_chain_json(rules, out.data(), out.size()), 0);
        return nlohmann::json::parse(out.data());
    }

    std::string directory_, database_;
    zvn::FakeFilter *fake_ = nullptr;
};

const char *const german = R"([{"src_country":["de"],"protocol":"icmp","allow":false},{"allow":true}])";

TEST_F(CountrySets, TheDatabaseReadsEveryFormAndSkipsWhatIsNoCountry)
{
    const zvn::CountryDatabase &database = zvn::country_database();
    ASSERT_EQ(database.files.size(), 1u);
    EXPECT_TRUE(database.files[0].read);
    EXPECT_EQ(database.files[0].entries, 3u);
    EXPECT_NE(database.files[0].problem.find("1 lines"), std::string::npos) << database.files[0].problem;
    EXPECT_TRUE(database.holds("DE"));
    EXPECT_TRUE(database.holds("FR"));
    EXPECT_FALSE(database.holds("??"));
    zvn::RuleSet set;
    ASSERT_TRUE(read(german, set));
    const zvn::AddressSet de = zvn::country_set(set.rules[0], zvn::ipv4);
    // 100 to 199 exactly, as networks of the lengths a lookup tries (8, 12,
    // ..., 32): the /30, /29 and /26 that cover it stand as /32s and /28s.
    std::vector<std::string> expected;
    for (int a = 100; a < 112; ++a)
        expected.push_back("10.0.3." + std::to_string(a));
    for (int a = 112; a < 192; a += 16)
        expected.push_back("10.0.3." + std::to_string(a) + "/28");
    for (int a = 192; a < 200; ++a)
        expected.push_back("10.0.3." + std::to_string(a));
    EXPECT_EQ(de.entries, expected);
    EXPECT_TRUE(zvn::is_country_set_name(de.name, zvn::ipv4));
    EXPECT_EQ(de.name.substr(0, 6), "zv4-1-");
    EXPECT_EQ(zvn::country_set(set.rules[0], zvn::ipv6).entries, std::vector<std::string>{"2001:db8:3::100/120"});
}

TEST_F(CountrySets, AnApplyMakesTheSetsFirstAndTakesTheOldOnesAwayAfter)
{
    ASSERT_EQ(zvn_apply_rules_json(german), 0) << zvn_last_error();
    EXPECT_NE(chain().find("-m set --match-set zv4-1-"), std::string::npos) << chain();
    EXPECT_EQ(chain().find("geoip"), std::string::npos);
    const auto first = set_names();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(verified(german)["ipv4"]["holds"].get<bool>()) << verified(german).dump();
    // Ten re-applies of changing sets leave only the sets in force.
    for (int i = 0; i < 10; ++i) {
        const std::string rules = i % 2 == 0 ? R"([{"src_country":["FR"],"allow":false},{"src_country":["DE","FR"],"allow":true}])"
                                             : german;
        ASSERT_EQ(zvn_apply_rules_json(rules.c_str()), 0) << zvn_last_error();
        EXPECT_EQ(set_names().size(), i % 2 == 0 ? 2u : 1u);
    }
    // A set without countries takes every set away.
    ASSERT_EQ(zvn_apply_rules_json(R"([{"allow":true}])"), 0);
    EXPECT_EQ(set_names(), std::vector<std::string>{});
}

// A dropping rule's set is looked up once per packet: a label and a guard
// that carries the rule's matches stand where its two lines would, and
// its lines stand in a chain of their own.
TEST_F(CountrySets, ADroppingRuleStandsBehindAGuardOfItsSet)
{
    const char *rules = R"([{"protocol":"tcp","allow":true},{"src_country":["de"],"protocol":"icmp","allow":false},{"allow":true}])";
    ASSERT_EQ(zvn_apply_rules_json(rules), 0) << zvn_last_error();
    const std::string set = set_names().at(0);
    const std::string top = chain();
    EXPECT_EQ(top, "-A ZORVANE ! -i lo -p tcp -j ACCEPT\n"
                   "-A ZORVANE -m comment --comment \"zorvane: the lines of rule 2 stand in ZORVANE-1\"\n"
                   "-A ZORVANE ! -i lo -p icmp -m set --match-set " + set + " src -j ZORVANE-1\n"
                   "-A ZORVANE ! -i lo -j ACCEPT\n");
    const std::string own = chain("ZORVANE-1");
    EXPECT_NE(own.find("--match-set " + set + " src -j NFLOG --nflog-prefix \"RULE=2 ACT=DROP\""), std::string::npos) << own;
    EXPECT_NE(own.find("--match-set " + set + " src -j DROP"), std::string::npos) << own;
    EXPECT_NE(chain("ZORVANE-INDEX"), "");
    EXPECT_TRUE(verified(rules)["ipv4"]["holds"].get<bool>()) << verified(rules).dump();
    // its logging line keeps the log limit, as its only copy
    zvn_set_log_limit(5);
    ASSERT_EQ(zvn_apply_rules_json(rules), 0) << zvn_last_error();
    EXPECT_NE(chain("ZORVANE-1").find("-m limit --limit 5/sec"), std::string::npos) << chain("ZORVANE-1");
    EXPECT_TRUE(verified(rules)["ipv4"]["holds"].get<bool>()) << verified(rules).dump();
    zvn_set_log_limit(0);
    ASSERT_EQ(zvn_apply_rules_json(rules), 0) << zvn_last_error();

    // The rule's count is its drop line's, in its own chain; a reader of
    // lines by position finds the guard where the rule's count was, and
    // refuses as it does for any layout of sub-chains.
    fake_->set_counters(zvn::ipv4, "ZORVANE-1", 2, 7, 420);
    fake_->set_counters(zvn::ipv4, "ZORVANE", 4, 9, 900);
    std::vector<char> counts(256);
    ASSERT_EQ(zvn_get_rule_count_snapshot_json(rules, counts.data(), counts.size()), 0) << zvn_last_error();
    EXPECT_STREQ(counts.data(), "[0,7,9]");
    // an apply that keeps counts carries them through the guard's chain,
    // to the same rule and to it where it moved
    zvn_set_keep_counts(1);
    ASSERT_EQ(zvn_apply_rules_json(rules), 0) << zvn_last_error();
    ASSERT_EQ(zvn_get_rule_count_snapshot_json(rules, counts.data(), counts.size()), 0) << zvn_last_error();
    EXPECT_STREQ(counts.data(), "[0,7,9]");
    const char *moved = R"([{"src_country":["de"],"protocol":"icmp","allow":false},{"protocol":"tcp","allow":true},{"allow":true}])";
    ASSERT_EQ(zvn_apply_rules_json(moved), 0) << zvn_last_error();
    ASSERT_EQ(zvn_get_rule_count_snapshot_json(moved, counts.data(), counts.size()), 0) << zvn_last_error();
    EXPECT_STREQ(counts.data(), "[7,0,9]");
    zvn_set_keep_counts(0);
    ASSERT_EQ(zvn_apply_rules_json(rules), 0) << zvn_last_error();
    fake_->country_match = true;  // the positional read tests the rules' own text first
    EXPECT_EQ(zvn_get_rule_count_json(rules, counts.data(), counts.size()), -1);
    EXPECT_EQ(zvn_last_error_code(), ZVN_ERROR_LAYOUT) << zvn_last_error();
    fake_->country_match = false;

    // Every change to the guard or its label is seen, names the rule, and
    // the guard's look puts the chain back.
    const std::string label = "-A ZORVANE -m comment --comment \"zorvane: the lines of rule 2 stand in ZORVANE-1\"\n";
    const std::string guard = "-A ZORVANE ! -i lo -p icmp -m set --match-set " + set + " src -j ZORVANE-1\n";
    // (A guard without its set is a plain jump: the chain then reads as
    // another layout, which names no rule.)
    const std::vector<std::tuple<std::string, std::string, bool>> changes = {
        {guard, "", true},                                                   // the guard gone
        {label, "", true},                                                   // its label gone
        {guard, "-A ZORVANE ! -i lo -p icmp -j ZORVANE-1\n", false},         // without its set
        {guard, "-A ZORVANE ! -i lo -m set --match-set " + set + " src -j ZORVANE-1\n", true},  // another protocol
        {label, "-A ZORVANE -m comment --comment \"zorvane: the lines of rule 3 stand in ZORVANE-1\"\n", true},
    };
    for (const auto &[from, to, names_rule] : changes) {
        std::string changed = top;
        changed.replace(changed.find(from), from.size(), to);
        ASSERT_TRUE(fake_->run(zvn::ipv4, "restore *filter\n:ZORVANE - [0:0]\n" + changed + "COMMIT\n")) << changed;
        const auto result = verified(rules);
        EXPECT_FALSE(result["ipv4"]["holds"].get<bool>()) << changed;
        if (names_rule) {
            EXPECT_NE(result["ipv4"]["differs"].get<std::string>().find("rule 2"), std::string::npos)
                << changed << result.dump();
        }
        std::vector<char> report(1 << 16);
        EXPECT_EQ(zvn_guard_look(ZVN_LOOK_REPAIR | ZVN_LOOK_AGAIN, report.data(), report.size()), 0) << report.data();
        EXPECT_EQ(chain(), top) << changed;
    }

    // The same rules with the country match: no guard, and the guard's
    // chain and the index chain are taken away.
    zvn_set_country_source(ZVN_COUNTRIES_MATCH);
    fake_->country_match = true;
    ASSERT_EQ(zvn_apply_rules_json(rules), 0) << zvn_last_error();
    EXPECT_NE(chain().find("-m geoip"), std::string::npos) << chain();
    EXPECT_EQ(chain().find("ZORVANE-1"), std::string::npos) << chain();
    for (const std::string &name : fake_->chain_names(zvn::ipv4))
        EXPECT_TRUE(name.rfind("ZORVANE-", 0) != 0) << name;
}

// In the indexed layout a dropping rule with countries stands in every
// leaf, each copy a guard into the one chain of the rule's lines, which
// count once.
TEST_F(CountrySets, EveryCopyOfAGuardedRuleLeadsIntoOneChain)
{
    std::string rules = "[";
    for (int i = 0; i < 40; ++i)
        rules += R"({"src_IP_cidr":"10.)" + std::to_string(i) + R"(.0.0/16","allow":)" + (i % 2 ? "true" : "false") + "},";
    rules += R"({"src_country":["DE"],"allow":false},)";
    for (int i = 40; i < 80; ++i)
        rules += R"({"src_IP_cidr":"10.)" + std::to_string(i) + R"(.0.0/16","allow":true},)";
    rules += R"({"allow":true}])";
    zvn_set_layout(ZVN_LAYOUT_INDEXED);
    ASSERT_EQ(zvn_apply_rules_json(rules.c_str()), 0) << zvn_last_error();
    const std::string save = fake_->save(zvn::ipv4);
    std::size_t drops = 0, guards = 0;
    std::string guard_chain;
    for (std::size_t at = 0; (at = save.find("RULE=41 ", at)) != std::string::npos; ++at)
        ++drops;
    for (std::size_t at = 0; (at = save.find(" src -j ZORVANE-", at)) != std::string::npos; ++at) {
        const std::string chain = save.substr(at + 8, save.find('\n', at) - at - 8);
        EXPECT_TRUE(guard_chain.empty() || chain == guard_chain) << chain;
        guard_chain = chain;
        ++guards;
    }
    EXPECT_EQ(drops, 1u) << save;
    EXPECT_GE(guards, 1u) << save;
    EXPECT_TRUE(verified(rules.c_str())["ipv4"]["holds"].get<bool>()) << verified(rules.c_str()).dump();
    // a copy's guard taken away is seen
    const std::string listing = fake_->save(zvn::ipv4, false);
    const std::size_t guard = listing.find(" src -j " + guard_chain);
    const std::size_t start = listing.rfind('\n', guard) + 1;
    const std::string leaf = listing.substr(start + 3, listing.find(' ', start + 3) - start - 3);
    ASSERT_TRUE(fake_->run(zvn::ipv4, "-F " + leaf));
    EXPECT_FALSE(verified(rules.c_str())["ipv4"]["holds"].get<bool>());
}

TEST_F(CountrySets, ARefusedApplyLeavesTheSetsInForceAlone)
{
    ASSERT_EQ(zvn_apply_rules_json(german), 0);
    const std::string before = chain();
    const auto sets_before = set_names();
    fake_->fail_next_test(zvn::ipv4, {2 << 8, "refused", 1});
    EXPECT_NE(zvn_apply_rules_json(R"([{"src_country":["FR"],"allow":false}])"), 0);
    EXPECT_EQ(chain(), before);
    EXPECT_EQ(set_names(), sets_before);
    fake_->fail_next_install(zvn::ipv4, {256, "", 0});
    EXPECT_NE(zvn_apply_rules_json(R"([{"src_country":["FR"],"allow":false}])"), 0);
    EXPECT_EQ(chain(), before);
    EXPECT_EQ(set_names(), sets_before);
    // a load that fails changes nothing either
    fake_->fail_next_set_load(256);
    EXPECT_EQ(zvn_apply_rules_json(R"([{"src_country":["FR"],"allow":false}])"), 256);
    EXPECT_EQ(zvn_last_error_code(), ZVN_ERROR_INSTALL);
    EXPECT_EQ(chain(), before);
    // the dry run makes what it needs and takes it away
    EXPECT_EQ(zvn_test_rules_json(R"([{"src_country":["FR"],"allow":false}])"), 0);
    EXPECT_EQ(set_names(), sets_before);
}

TEST_F(CountrySets, AnEmptiedSetIsRefusedAndTheGuardPutsItBack)
{
    ASSERT_EQ(zvn_apply_rules_json(german), 0);
    auto &set = fake_->sets().begin()->second;
    const auto entries = set.entries;
    set.entries.clear();
    const auto result = verified(german);
    EXPECT_FALSE(result["ipv4"]["holds"].get<bool>());
    EXPECT_NE(result["ipv4"]["differs"].get<std::string>().find("does not hold what it was made with"),
              std::string::npos)
        << result.dump();
    std::vector<char> buffer(256);
    EXPECT_EQ(zvn_get_rule_count_snapshot_json(german, buffer.data(), buffer.size()), -1);
    EXPECT_EQ(zvn_last_error_code(), ZVN_ERROR_MISMATCH);
    std::vector<char> report(1 << 16);
    EXPECT_EQ(zvn_guard_look(ZVN_LOOK_REPAIR | ZVN_LOOK_AGAIN, report.data(), report.size()), 0) << report.data();
    EXPECT_EQ(fake_->sets().begin()->second.entries, entries);
    EXPECT_TRUE(verified(german)["ipv4"]["holds"].get<bool>());
}

// The table's listing does not change when a set does: the guard's look
// must see it all the same, without being asked to prove again, and the
// status must tell which set.
TEST_F(CountrySets, ASetChangedBetweenLooksIsSeenWithoutAskingAgain)
{
    ASSERT_EQ(zvn_apply_rules_json(german), 0);
    std::vector<char> report(1 << 16);
    ASSERT_EQ(zvn_guard_look(ZVN_LOOK_REPAIR, report.data(), report.size()), 0) << report.data();
    auto looked = nlohmann::json::parse(report.data());
    EXPECT_TRUE(looked["address_sets"].get<bool>());
    EXPECT_EQ(looked["record"]["country_databases"], nlohmann::json::array({database_})) << looked.dump();
    auto &set = fake_->sets().begin()->second;
    const auto entries = set.entries;
    set.entries.push_back("10.0.3.0/28");

    zvn_table *table = zvn_table_read();
    ASSERT_NE(table, nullptr);
    std::vector<char> status(1 << 16);
    ASSERT_EQ(zvn_table_status_json(table, status.data(), status.size()), 0);
    zvn_table_free(table);
    const auto sets = nlohmann::json::parse(status.data())["ipv4"]["country_sets"];
    ASSERT_EQ(sets.size(), 1u) << status.data();
    EXPECT_EQ(sets[0]["rule"], 1);
    EXPECT_TRUE(sets[0]["stands"].get<bool>());
    EXPECT_FALSE(sets[0]["intact"].get<bool>());

    EXPECT_EQ(zvn_guard_look(ZVN_LOOK_REPAIR, report.data(), report.size()), 0) << report.data();
    looked = nlohmann::json::parse(report.data());
    EXPECT_TRUE(looked["repaired"].get<bool>()) << looked.dump();
    EXPECT_EQ(fake_->sets().begin()->second.entries, entries);
}

TEST_F(CountrySets, AChainTextCarriesItsSets)
{
    ASSERT_EQ(zvn_apply_rules_json(german), 0);
    std::vector<char> text(1 << 16);
    std::size_t length = 0;
    ASSERT_EQ(zvn_get_chain_text(text.data(), text.size(), &length), 0);
    EXPECT_NE(std::string(text.data()).find("#ipset add zv4-1-"), std::string::npos) << text.data();
    ASSERT_EQ(zvn_apply_rules_json(R"([{"allow":true}])"), 0);
    EXPECT_EQ(set_names(), std::vector<std::string>{});
    // a roll-back or a boot's fall-back, without the database
    zvn_set_country_databases(nullptr, 0);
    ASSERT_EQ(zvn_install_chain_text(text.data()), 0) << zvn_last_error();
    EXPECT_EQ(set_names().size(), 1u);
    EXPECT_NE(chain().find("--match-set zv4-1-"), std::string::npos);
}

TEST_F(CountrySets, TheCheckKnowsWhatTheDatabaseHolds)
{
    std::vector<char> out(1 << 16);
    ASSERT_EQ(zvn_check_rules_json(R"([{"src_country":["DE","XK"],"allow":false}])", out.data(), out.size()), 1);
    auto findings = nlohmann::json::parse(out.data());
    ASSERT_EQ(findings.size(), 1u) << findings.dump();
    EXPECT_EQ(findings[0]["code"], "unknown-country");
    EXPECT_EQ(findings[0]["key"], "src_country");
    EXPECT_NE(findings[0]["message"].get<std::string>().find("\"XK\""), std::string::npos);
    // FR has no IPv6 networks: a warning where the rule goes to IPv6
    if (zvn::ipv6_enabled()) {
        ASSERT_EQ(zvn_check_rules_json(R"([{"src_country":["FR"],"allow":false}])", out.data(), out.size()), 0);
        findings = nlohmann::json::parse(out.data());
        ASSERT_EQ(findings.size(), 1u) << findings.dump();
        EXPECT_EQ(findings[0]["code"], "country-family");
    }
    // with the match, the database is not asked
    zvn_set_country_source(ZVN_COUNTRIES_MATCH);
    EXPECT_EQ(zvn_check_rules_json(R"([{"src_country":["XK"],"allow":false}])", out.data(), out.size()), 0);
}

TEST_F(CountrySets, AutoTakesTheMatchWhereTheToolHasIt)
{
    zvn_set_country_source(ZVN_COUNTRIES_AUTO);
    fake_->country_match = false;
    ASSERT_EQ(zvn_apply_rules_json(german), 0) << zvn_last_error();
    EXPECT_NE(chain().find("--match-set"), std::string::npos);
    fake_->country_match = true;
    ASSERT_EQ(zvn_apply_rules_json(german), 0) << zvn_last_error();
    EXPECT_NE(chain().find("-m geoip"), std::string::npos) << chain();
    EXPECT_EQ(set_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zvn_unit
