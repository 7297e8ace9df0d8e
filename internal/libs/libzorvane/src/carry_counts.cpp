// Counts carried over an apply (see carry_counts.h).

#include "carry_counts.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "installed.h"
#include "layout.h"
#include "log.h"
#include "proof.h"

namespace zvn {

namespace {

std::atomic<bool> carrying{false};

// The same rule is the same verdict and the same meaning in words, which
// name every match it has.
std::string rule_key(const Rule &rule)
{
    return (rule.allow ? "allow " : "drop ") + rule.description();
}

// A line's meaning as one text: the chain it is in and every match and
// target the reader understood; a line of another shape by its words.
std::string line_key(PacketFilter &filter, std::string_view text)
{
    const ToolLine line = filter.read_line(text);
    std::string key(filter.line_chain(text));
    key += '\n';
    if (!line.readable || line.extra) {
        key += text;
        return key;
    }
    const auto interval = [&](const Interval &i) {
        key += std::to_string(static_cast<std::uint64_t>(i.first >> 64)) + ":" +
               std::to_string(static_cast<std::uint64_t>(i.first)) + "-" +
               std::to_string(static_cast<std::uint64_t>(i.last >> 64)) + ":" +
               std::to_string(static_cast<std::uint64_t>(i.last)) + " ";
    };
    key += line.in_negated ? "!" : "";
    key += line.in;
    key += " s";
    if (line.has_source)
        interval(line.source);
    key += " r";
    if (line.has_range)
        interval(line.range);
    key += " p" + std::to_string(line.protocol_number) + " d";
    for (const Interval &port : line.port_intervals)
        interval(port);
    if (line.port_intervals.empty())
        key += line.ports;
    key += line.countries ? " cc" : "";
    key += " set:";
    key += line.set_name;
    key += " limit" + std::to_string(line.limit) + (line.shared_limit ? "s" : "") + " t" +
           std::to_string(static_cast<int>(line.target)) + " ";
    key += line.target_chain;
    key += " ";
    key += line.nflog_prefix;
    return key;
}

}  // namespace

void carry_line_counts(PacketFilter &filter, ChainSection &section, const FilterTable &table)
{
    std::unordered_map<std::string, std::deque<std::pair<std::uint64_t, std::uint64_t>>> standing;
    for (const FilterTable::Line &line : table.lines)
        if (line.counted && (line.packets != 0 || line.bytes != 0))
            standing[line_key(filter, line.text)].emplace_back(line.packets, line.bytes);
    if (standing.empty())
        return;
    std::string lines;
    lines.reserve(section.lines.size() + section.lines.size() / 8);
    bool any = false;
    std::size_t start = 0;
    while (start < section.lines.size()) {
        std::size_t end = section.lines.find('\n', start);
        if (end == std::string::npos)
            end = section.lines.size();
        const std::string_view line(section.lines.data() + start, end - start);
        const auto found = standing.find(line_key(filter, line));
        if (found != standing.end() && !found->second.empty()) {
            const auto [packets, bytes] = found->second.front();
            found->second.pop_front();
            lines += "[" + std::to_string(packets) + ":" + std::to_string(bytes) + "] ";
            any = true;
        }
        lines += line;
        lines += '\n';
        start = end + 1;
    }
    if (!any)
        return;
    section.lines = std::move(lines);
    section.counted = true;
}

bool keeping_counts()
{
    return carrying.load();
}

void keep_counts(bool keep)
{
    carrying.store(keep);
}

struct CountCarry::State {
    PacketFilter &filter;
    std::vector<const Family *> families;
    std::shared_ptr<const RuleSet> old_set;
    std::vector<std::unique_ptr<TableRead>> reads;
    // Per family: the layout the record says was installed (indexed or flat).
    std::vector<bool> indexed;
    std::vector<bool> guarded;  // and whether with guards
    // The set coming in is the one in force: rule r takes rule r's counts.
    bool same_set = false;
    // Per family, per old rule: its counts (zero where it has none there).
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> counts;
    // Per family, where the sets differ: per rule key, the first old rule
    // of that key not yet taken, and after each old rule the next of its
    // key (none: no_rule).
    static constexpr std::uint32_t no_rule = ~std::uint32_t{0};
    std::vector<std::unordered_map<std::string, std::uint32_t>> first_of_key;
    std::vector<std::vector<std::uint32_t>> next_of_key;
    std::vector<std::string> not_carried;  // per family: why nothing is carried ("" where counts are)
    // The caller's layouts of the set coming in: where that set is the one
    // in force, they are the layouts it was installed in, and need not be
    // compiled twice on a machine whose cores the tools keep busy.
    std::mutex shared_mutex;
    std::condition_variable shared_ready;
    std::optional<std::vector<Layout>> shared_layouts;
    bool sharing_over = false;  // none will come
    // The tables are waited for and proved by a thread of their own while
    // the caller compiles and tests the new set; joined before the counts
    // are used, and at the end in any case.
    std::thread worker;

    explicit State(PacketFilter &filter_of, const RuleSet &incoming_set) : filter(filter_of), incoming(incoming_set) {}

    const RuleSet &incoming;

    // The record names the set in force (nothing is carried without one):
    // the set itself, and the layout each family has.
    bool read_record()
    {
        const RecordRead read = read_installed();
        if (!read.record || read.state != RecordRead::State::read || read.record->rules_text.empty())
            return false;
        same_set = read.record->rules_text == incoming.text;
        // The set in force read from its record, unless it is the one coming
        // in (then borrowed: it outlives the carry, and both threads only
        // read it).
        old_set = same_set ? std::shared_ptr<const RuleSet>(&incoming, [](const RuleSet *) {}) : read.record->set();
        for (std::size_t f = 0; f < families.size(); ++f) {
            const InstalledFamily *installed = read.record->of(*families[f]);
            if (installed == nullptr)
                reads[f].reset();  // a family the record does not hold: its counts start at zero
            indexed[f] = installed != nullptr && installed->indexed;
            guarded[f] = installed != nullptr && installed->guarded;
        }
        return old_set != nullptr;
    }

    void read_all()
    {
        if (!read_record()) {
            old_set.reset();
            return;
        }
        // The lines each family's recorded layout makes are planned while
        // the tools gather the tables, and each listed line is proved as it
        // comes.
        std::vector<ProofPlan> plans(reads.size());
        std::optional<std::vector<Layout>> layouts;
        if (same_set) {
            std::unique_lock<std::mutex> guard(shared_mutex);
            shared_ready.wait(guard, [&] { return shared_layouts.has_value() || sharing_over; });
            layouts = std::move(shared_layouts);
        }
        for (std::size_t f = 0; f < reads.size(); ++f) {
            if (!reads[f])
                continue;
            // The set's layout is the one it went in with where the record
            // says it is of the same kind (the compiler is deterministic).
            if (layouts && f < layouts->size() && (*layouts)[f].indexed == indexed[f] &&
                (*layouts)[f].guarded == guarded[f])
                plans[f].layout = std::move((*layouts)[f]);
            else
                plans[f].layout = compile_layout(*old_set, *families[f],
                                                 indexed[f] ? LayoutChoice::indexed : LayoutChoice::flat, guarded[f]);
            plans[f].expected = expected_chain(*old_set, *families[f], plans[f].layout, 0);
            plans[f].ready = true;
        }
        for (std::size_t f = 0; f < reads.size(); ++f) {
            if (!reads[f])
                continue;
            TableProver prover(*old_set, *families[f], filter, std::move(plans[f]));
            if (reads[f]->finish(&prover) != 0) {
                not_carried[f] = "the table could not be listed";
                continue;
            }
            const TableProof proof = prover.finish(reads[f]->table());
            if (!proof.mismatch.empty()) {
                // Another tool changed the chain: its counts are of no rule.
                not_carried[f] = proof.mismatch;
                continue;
            }
            const std::size_t rules = old_set->rules.size();
            bool any = false;
            counts[f].assign(rules, {0, 0});
            for (std::size_t r = 0; r < rules && r < proof.packets.size(); ++r)
                if (old_set->rules[r].in_family(*families[f]) && !proof.overflowed[r]) {
                    counts[f][r] = {proof.packets[r], proof.bytes[r]};
                    any = any || proof.packets[r] != 0 || proof.bytes[r] != 0;
                }
            if (!any) {
                counts[f].clear();  // every count is zero: nothing to carry
                continue;
            }
            if (same_set)
                continue;
            // Keyed from the last rule to the first, so that each key's
            // first old rule heads its list.
            next_of_key[f].assign(rules, no_rule);
            for (std::size_t r = rules; r-- > 0;)
                if (old_set->rules[r].in_family(*families[f])) {
                    auto [slot, added] = first_of_key[f].try_emplace(rule_key(old_set->rules[r]), no_rule);
                    next_of_key[f][r] = slot->second;
                    slot->second = static_cast<std::uint32_t>(r);
                }
        }
    }

    void end_sharing()
    {
        const std::lock_guard<std::mutex> guard(shared_mutex);
        sharing_over = true;
        shared_ready.notify_all();
    }

    void join()
    {
        if (!worker.joinable())
            return;
        end_sharing();
        worker.join();
        for (std::size_t f = 0; f < not_carried.size(); ++f)
            if (!not_carried[f].empty() && reads[f])
                log_record("the counts of the ", families[f]->name, " chain are not carried over: ", not_carried[f]);
    }
};

CountCarry::CountCarry(PacketFilter &filter, const std::vector<const Family *> &families, const RuleSet &incoming)
    : CountCarry(filter, families, incoming, {})
{
}

CountCarry::CountCarry(PacketFilter &filter, const std::vector<const Family *> &families, const RuleSet &incoming,
                       std::vector<std::unique_ptr<TableRead>> reads)
    : state_(std::make_unique<State>(filter, incoming))
{
    if (!keeping_counts())
        return;
    // The tables are listed at once (unless the caller started their
    // listing before), streamed to the carry's own thread, which reads the
    // record meanwhile: the listing is the longest step of an apply, and
    // the record of a large set takes a while to read.
    state_->families = families;
    state_->counts.resize(families.size());
    state_->first_of_key.resize(families.size());
    state_->next_of_key.resize(families.size());
    state_->not_carried.resize(families.size());
    state_->indexed.assign(families.size(), false);
    state_->guarded.assign(families.size(), false);
    if (reads.size() == families.size()) {
        state_->reads = std::move(reads);
    } else {
        for (const Family *family : families)
            state_->reads.push_back(filter.read_table(*family, Records::captured));
    }
    State *state = state_.get();
    try {
        state_->worker = std::thread([state] {
            try {
                state->read_all();
            } catch (...) {  // out of memory, say: nothing is carried, the apply goes on
                for (auto &counts : state->counts)
                    counts.clear();
            }
        });
    } catch (const std::system_error &) {
        state_->sharing_over = true;  // the caller has compiled nothing yet
        state_->read_all();           // no thread to be had: read here, now
    }
}

CountCarry::~CountCarry()
{
    state_->join();
}

void CountCarry::share_layouts(const std::vector<Layout> &layouts)
{
    const std::lock_guard<std::mutex> guard(state_->shared_mutex);
    if (!state_->sharing_over)
        state_->shared_layouts = layouts;
    state_->sharing_over = true;
    state_->shared_ready.notify_all();
}

std::string CountCarry::with_counts(std::size_t f, const RuleSet &set, const std::string &text,
                                    const std::vector<std::uint32_t> &line_rules)
{
    if (f >= state_->reads.size())
        return text;
    state_->join();
    if (!state_->old_set)
        return text;
    const auto &counts = state_->counts[f];
    if (counts.empty())
        return text;
    // Each new rule takes the counts of the first old rule like it not yet
    // taken: a rule written twice keeps both counts. The same set again
    // takes them rule by rule.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> carried(set.rules.size(), {0, 0});
    auto &first_of_key = state_->first_of_key[f];
    const auto &next_of_key = state_->next_of_key[f];
    bool any = false;
    for (std::size_t r = 0; r < set.rules.size(); ++r) {
        if (!set.rules[r].in_family(*state_->families[f]))
            continue;
        if (state_->same_set) {
            carried[r] = counts[r];
        } else {
            const auto found = first_of_key.find(rule_key(set.rules[r]));
            if (found == first_of_key.end() || found->second == State::no_rule)
                continue;
            carried[r] = counts[found->second];
            found->second = next_of_key[found->second];
        }
        any = any || carried[r].first != 0 || carried[r].second != 0;
    }
    if (!any)
        return text;
    return state_->filter.with_counts(text, line_rules, carried);
}

}  // namespace zvn
