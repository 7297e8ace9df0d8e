// What a rule set's author is told and may write: every fault of a refused
// set with its hint, comments where the client accepts them (and never in
// the format's own functions), the lock-out a set would cause, and which
// rule decides a given connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <libzorvane.h>

#include "rule_reader.h"

namespace zvn_unit {
namespace {

nlohmann::json findings_of(const std::string &text)
{
    std::vector<char> out(1 << 16);
    EXPECT_GE(zvn_check_rules_json(text.c_str(), out.data(), out.size()), 0) << zvn_last_error();
    return nlohmann::json::parse(out.data());
}

class CommentsOn : public testing::Test {
protected:
    void SetUp() override { zvn_set_rule_comments(1); }
    void TearDown() override { zvn_set_rule_comments(0); }
};

TEST(Faults, EveryFaultOfEveryRuleWithItsHint)
{
    struct Case {
        const char *rule, *key, *hint;
    } const cases[] = {
        {R"({"allow":true,"protocol":"TCP"})", "protocol", R"(write it in lower case: "tcp")"},
        {R"({"allow":true,"protocol":"sctp"})", "protocol", R"(one of "tcp", "udp" or "icmp", or no "protocol" for every protocol)"},
        {R"({"allow":false,"dport_list":["80"]})", "dport_list", R"(did you mean "dports_list"?)"},
        {R"({"allow":false,"Interface":"eth0"})", "Interface", R"(did you mean "interface"?)"},
        {R"({"allow":false,"zzz":1})", "zzz", "the keys are allow, interface, protocol, dports_list, src_IP_cidr, src_IP_range and src_country"},
        {R"({"allow":true,"protocol":"tcp","dports_list":[22,80]})", "dports_list", R"(write it as a list of strings: ["22","80"])"},
        {R"({"allow":true,"protocol":"tcp","dports_list":"22, 80"})", "dports_list", R"(write it as a list of strings: ["22","80"])"},
        {R"({"allow":true,"protocol":"tcp","dports_list":["22",""]})", "dports_list", R"(leave the empty element out: ["22"])"},
        {R"({"allow":"true"})", "allow", "write true without quotes"},
        {R"({"allow":1})", "allow", "write true or false"},
        {R"({"protocol":"tcp"})", "allow", R"(every rule says "allow": true or false)"},
        {R"({"allow":true,"comment":"x"})", "comment", R"(a "comment" is accepted where the client asks for comments (the zorvane command does))"},
    };
    std::string text = "[";
    for (const Case &c : cases)
        text += std::string(text.size() > 1 ? "," : "") + c.rule;
    text += "]";
    const nlohmann::json findings = findings_of(text);
    ASSERT_EQ(findings.size(), std::size(cases)) << findings.dump(1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].rule);
        EXPECT_EQ(findings[i]["rule"], i + 1);
        EXPECT_EQ(findings[i]["key"], cases[i].key);
        EXPECT_EQ(findings[i]["code"], "invalid");
        EXPECT_EQ(findings[i].value("hint", ""), cases[i].hint);
    }
    // The error channel still names the first fault alone, as before.
    EXPECT_EQ(zvn_rules_parse(text.c_str()), nullptr);
    EXPECT_EQ(zvn_last_error_rule(), 1);
    EXPECT_STREQ(zvn_last_error_key(), "protocol");
}

TEST(Faults, TwoFaultsOfOneRuleAreBothTold)
{
    const auto findings = findings_of(R"([{"allow":"yes","protocol":"TCP","dports_list":[22]}])");
    ASSERT_EQ(findings.size(), 3u) << findings.dump(1);
    EXPECT_EQ(findings[0]["key"], "allow");
    EXPECT_EQ(findings[1]["key"], "dports_list");
    EXPECT_EQ(findings[2]["key"], "protocol");
}

TEST_F(CommentsOn, ACommentIsReadAndGivenBack)
{
    zvn_rules *rules = zvn_rules_parse(R"([{"allow":true,"comment":"office ssh","protocol":"tcp","dports_list":["22"]},
                                            {"allow":false}])");
    ASSERT_NE(rules, nullptr) << zvn_last_error();
    EXPECT_STREQ(zvn_rules_comment(rules, 1), "office ssh");
    EXPECT_EQ(zvn_rules_comment(rules, 2), nullptr);
    EXPECT_EQ(zvn_rules_comment(rules, 3), nullptr);
    const char *description = nullptr;
    EXPECT_EQ(zvn_rules_rule(rules, 1, &description), 1);
    EXPECT_STREQ(description, "tcp ports 22 on any interface but lo");  // the meaning alone
    zvn_rules_free(rules);
}

TEST_F(CommentsOn, ABadCommentIsRefusedByBothReaders)
{
    const std::string long_comment(zvn::max_comment_bytes + 1, 'x');
    const struct {
        std::string text, message;
    } cases[] = {
        {R"([{"allow":true,"comment":5}])", R"("comment" is not a string)"},
        {R"([{"allow":true,"comment":null}])", R"("comment" is not a string)"},
        {R"([{"allow":true,"comment":"a\nb"}])", R"("comment" contains a control character)"},
        {R"([{"allow":true,"comment":")" + long_comment + R"("}])", R"("comment" is longer than 256 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zvn_rules_parse(c.text.c_str()), nullptr);
        EXPECT_EQ(zvn_last_error_code(), ZVN_ERROR_INVALID);
        EXPECT_STREQ(zvn_last_error_key(), "comment");
        EXPECT_EQ(findings_of(c.text)[0]["message"], c.message);
    }
    // A repeated comment: the parser keeps the last, as for any key.
    zvn_rules *rules = zvn_rules_parse(R"([{"allow":true,"comment":"a","comment":"b"}])");
    ASSERT_NE(rules, nullptr);
    EXPECT_STREQ(zvn_rules_comment(rules, 1), "b");
    zvn_rules_free(rules);
}

TEST_F(CommentsOn, TheFormatsOwnReadersStillRefuseComments)
{
    const char *text = R"([{"allow":true,"comment":"x"}])";
    zvn::RuleSet set;
    {
        const zvn::CommentsScope format(zvn::CommentsScope::format_only);
        EXPECT_FALSE(zvn::read_rules(text, std::strlen(text), set, zvn::Told::silent));
    }
    EXPECT_TRUE(zvn::read_rules(text, std::strlen(text), set, zvn::Told::silent));
    zvn_set_rule_comments(0);
    EXPECT_FALSE(zvn::read_rules(text, std::strlen(text), set, zvn::Told::silent));
    const zvn::CommentsScope installed(zvn::CommentsScope::accepted);
    EXPECT_TRUE(zvn::read_rules(text, std::strlen(text), set, zvn::Told::silent));
}

TEST(Decide, TheRuleThatDecidesAConnection)
{
    zvn_rules *rules = zvn_rules_parse(R"([
        {"allow":true,"interface":"eth0","src_IP_cidr":"10.0.0.0/8","protocol":"tcp","dports_list":["22"]},
        {"allow":false,"interface":"eth+","protocol":"tcp","dports_list":["20:25"]},
        {"allow":true,"src_country":["DE"]},
        {"allow":false,"protocol":"udp"},
        {"allow":true,"src_IP_range":"192.0.2.10-192.0.2.20"}])");
    ASSERT_NE(rules, nullptr) << zvn_last_error();
    const struct {
        const char *interface, *source, *protocol;
        unsigned port;
        int rule;
    } cases[] = {
        {"eth0", "10.1.2.3", "tcp", 22, 1},
        {"eth0", "11.1.2.3", "tcp", 22, 2},   // outside the network
        {"eth1", "10.1.2.3", "tcp", 22, 2},   // the wildcard's interface
        {"wlan0", "10.1.2.3", "tcp", 22, 0},  // no rule: countries passed over
        {"eth0", "10.1.2.3", "tcp", 26, 0},
        {nullptr, "10.1.2.3", "udp", 53, 4},
        {"lo", "10.1.2.3", "udp", 53, 0},     // loopback is not the chain's
        {"wlan0", "192.0.2.15", "icmp", 0, 5},
        {"wlan0", nullptr, "icmp", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.interface ? c.interface : "-") + " " + (c.source ? c.source : "-") + " " +
                     c.protocol + " " + std::to_string(c.port));
        EXPECT_EQ(zvn_rules_decide(rules, c.interface, c.source, c.protocol, c.port), c.rule);
    }
    EXPECT_EQ(zvn_rules_decide(rules, "eth0", "10.1.2", "tcp", 22), -1);
    EXPECT_EQ(zvn_rules_decide(rules, "eth0", "10.1.2.3", "sctp", 22), -1);
    EXPECT_STREQ(zvn_rules_interface(rules, 2), "eth+");
    EXPECT_EQ(zvn_rules_interface(rules, 3), nullptr);
    zvn_rules_free(rules);
}

TEST(Findings, ASetThatShutsTheHostIsWarnedOf)
{
    const struct {
        const char *text;
        int rule;  // 0: no warning
    } cases[] = {
        {R"([{"allow":false}])", 1},
        {R"([{"allow":false,"src_IP_cidr":"192.0.2.0/24"},{"allow":false}])", 2},
        {R"([{"allow":true,"protocol":"tcp","dports_list":["22"]},{"allow":false}])", 0},
        {R"([{"allow":false,"interface":"eth0"}])", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int rule = 0;
        for (const auto &finding : findings_of(c.text))
            if (finding["code"] == "drops-everything")
                rule = finding["rule"];
        EXPECT_EQ(rule, c.rule);
    }
}

}  // namespace
}  // namespace zvn_unit
