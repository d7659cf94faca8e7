/*
 * Guards one list of spoken and written pairs with a reader-writer lock and answers lookups by
 * linear scan. Changes take the lock exclusively, while counting and lookup share it. Adding
 * searches before it appends, so each lower-cased spoken form occurs at most once.
 */
#include "sidecar/native/text_processing/custom_rules.hpp"

#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace textnorm::custom_rules {
namespace {

struct Rule {
    std::string spoken;
    std::string written;
};

struct RuleTable {
    std::shared_mutex lock;
    std::vector<Rule> rules;  // insertion order
};

RuleTable& CUSTOM_RULES() {
    // Built on the first call; C++ makes that initialisation safe when threads race to it.
    static RuleTable table;
    return table;
}

}  // namespace

void add_rule(std::string_view spoken, std::string_view written) {
    std::string key = to_lower(spoken);
    RuleTable& table = CUSTOM_RULES();
    std::unique_lock guard(table.lock);
    auto it =
        std::find_if(table.rules.begin(), table.rules.end(), [&](const Rule& rule) { return rule.spoken == key; });
    if (it != table.rules.end()) {
        it->written.assign(written);
    } else {
        table.rules.push_back(Rule{std::move(key), std::string(written)});
    }
}

bool remove_rule(std::string_view spoken) {
    const std::string key = to_lower(spoken);
    RuleTable& table = CUSTOM_RULES();
    std::unique_lock guard(table.lock);
    const std::size_t before = table.rules.size();
    std::erase_if(table.rules, [&](const Rule& rule) { return rule.spoken == key; });
    return table.rules.size() < before;
}

void clear_rules() {
    RuleTable& table = CUSTOM_RULES();
    std::unique_lock guard(table.lock);
    table.rules.clear();
}

std::size_t rule_count() {
    RuleTable& table = CUSTOM_RULES();
    std::shared_lock guard(table.lock);
    return table.rules.size();
}

std::optional<std::string> parse(std::string_view text) {
    RuleTable& table = CUSTOM_RULES();
    {
        // Most sessions have no rules: skip the lower-casing then.
        std::shared_lock guard(table.lock);
        // The lock is released after this check, so the table may change before the scan below,
        // which then simply uses the newer rules.
        if (table.rules.empty()) return std::nullopt;
    }
    const std::string lower = to_lower(text);
    // A view into lower, which must outlive the scan; " BTW " gives "btw".
    const std::string_view key = trim(lower);
    std::shared_lock guard(table.lock);
    for (const Rule& rule : table.rules) {
        // Copies the written form while the lock is still held, so later changes cannot affect the
        // result.
        if (rule.spoken == key) return rule.written;
    }
    return std::nullopt;
}

}  // namespace textnorm::custom_rules
