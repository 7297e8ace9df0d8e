// Counts carried over an apply: each rule of the new set starts with the
// packets and bytes of the same rule (the same verdict and meaning, whatever
// its number) of the set in force, so that a re-apply or an edit elsewhere
// does not zero them. The counts of the set in force are read while the new
// layout is compiled; the restore file then carries them on each rule's
// counted line ("[packets:bytes]", installed with the tool's -c).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "families.h"
#include "layout.h"
#include "packet_filter.h"
#include "rule_model.h"

namespace zvn {

bool keeping_counts();
void keep_counts(bool keep);

// Lines put back as they were (a guard's repair, a roll-back) keep the
// counters of the lines of the same meaning, in the same chain, that stand
// in the table: each standing line gives its counters to one line at most,
// in order. The section's lines then start with them ("[packets:bytes]")
// and it is marked counted; nothing changes where none is carried.
void carry_line_counts(PacketFilter &filter, ChainSection &section, const FilterTable &table);

class CountCarry {
public:
    // Starts a read of each family's table, streamed to a thread of its own
    // that reads the record of the set in force meanwhile and proves the
    // tables against it (where the record names none, every count starts at
    // zero). The set about to go in: where it is the one in force, it is not
    // read again.
    CountCarry(PacketFilter &filter, const std::vector<const Family *> &families, const RuleSet &incoming);
    // The same with reads the caller started before (one per family, in
    // the families' order), taken over instead of started now.
    CountCarry(PacketFilter &filter, const std::vector<const Family *> &families, const RuleSet &incoming,
               std::vector<std::unique_ptr<TableRead>> reads);
    ~CountCarry();
    CountCarry(const CountCarry &) = delete;
    CountCarry &operator=(const CountCarry &) = delete;

    // The layouts the set coming in was just compiled in (a copy is kept):
    // where it is the set in force, the proof of its table plans with them
    // instead of compiling them again.
    void share_layouts(const std::vector<Layout> &layouts);

    // The text with each rule's carried counts on its first counted line
    // (line_rules: each line's rule number, as the text was written); the
    // text as it was where nothing is carried. Waits for the tables.
    std::string with_counts(std::size_t family_index, const RuleSet &set, const std::string &text,
                            const std::vector<std::uint32_t> &line_rules);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zvn
