// Reading a rule-set text into the model: parsed once (a plainly valid
// text straight into the model, anything else through the JSON tree),
// validated in the documented order with the documented messages, and each
// value read into its meaning.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rule_model.h"

namespace zvn {

// Whether a refusal is told: the validation's records (the message, then
// "Dump:" and the rule set) and the error channel's entry, as the rule
// operations tell it; or nothing, as the check, which reports findings.
enum class Told { told, silent };

// Reads a rule-set text of length bytes into the model. False for a text
// that is not one JSON value ("json parse fail") or that validation
// refuses; the fault, when asked for, is set for a refused rule set.
bool read_rules(const char *text, std::size_t length, RuleSet &set, Told told = Told::told,
                std::optional<Fault> *fault = nullptr);

// Every fault validation finds, not only the first: each rule's own (one
// per key at most), in the order validation looks, each with its hint.
// Empty for a set validation accepts.
std::vector<Fault> every_fault(const nlohmann::json &rules_json);

// Whether a rule may carry a "comment" (a string the rule's author writes
// for people; nothing is made of it): off until a client turns it on
// (zvn_set_rule_comments). A reading scope overrides the switch in its
// thread: the format's own functions read exactly the format; the record
// of an install reads whatever that install accepted.
void accept_rule_comments(bool accept);
bool rule_comments_accepted();
class CommentsScope {
public:
    enum Mode { format_only = -1, accepted = 1 };
    explicit CommentsScope(Mode mode);
    ~CommentsScope();
    CommentsScope(const CommentsScope &) = delete;
    CommentsScope &operator=(const CommentsScope &) = delete;

private:
    int before_;
};
// The longest comment a rule may carry, in bytes.
constexpr std::size_t max_comment_bytes = 256;

// The parts, for the tests and the fuzz targets.
// Parses a text without exceptions; false (with its record) when the text
// is not one JSON value.
bool parse_rules(const char *rules, std::size_t length, nlohmann::json &rules_json);
// Validates a parsed rule set in the documented order and fills the model;
// the first fault, or nothing.
std::optional<Fault> read_rule_set(const nlohmann::json &rules_json, RuleSet &set);
// Reads a rule-set text that is plainly valid straight into the model,
// without building a JSON tree: an array of objects whose keys are known and
// appear once, "allow" a boolean, the string keys strings (or null) without
// control characters, "protocol" one of the names, the lists arrays of
// non-empty strings. False for anything else, every invalid text among it.
bool read_plain_rule_set(const char *text, std::size_t length, RuleSet &set);
// Notes each key that stands twice in a rule object of a text that parses
// (the parser keeps the last): once per rule and key.
void note_duplicate_keys(const char *text, std::size_t length, RuleSet &set);

// A value the tool would read as more than one word or as an option: a
// blank or quote, or a leading '!' or '-'.
bool option_text(const std::string &value);

}  // namespace zvn
