/*
 * Turns raw encoder scores into ranked tag lists. The Candidates constructor resolves tag names to
 * vocabulary ids, scores() picks one row for each tag kind, and score() normalises that row over
 * the kind's own candidates. No state is kept between calls, so one Candidates object can serve
 * many results.
 */
#include "Vocalith/ASR/SenseVoice/SenseVoiceTagScoring.hpp"

#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

namespace vocalith::SenseVoiceTagScoring {
namespace {

// This order carries over to Candidates::emotion and so decides ties in score(). A name must match
// the vocabulary's spelling exactly, case included; one that is absent is skipped.
constexpr std::string_view kEmotions[] = {"HAPPY",     "SAD",       "ANGRY", "NEUTRAL",    "FEARFUL",
                                          "DISGUSTED", "SURPRISED", "OTHER", "EMO_UNKNOWN"};
constexpr std::string_view kEvents[] = {"Speech", "BGM",   "Laughter", "Applause",     "Cry",      "Sneeze",
                                        "Breath", "Cough", "Sing",     "Speech_Noise", "Event_UNK"};

}  // namespace

Candidates::Candidates(const BatchModelFolder::Vocabulary& vocabulary) {
    std::map<std::string, int64_t, std::less<>> ids;
    // The size test drops "<||>", which has four characters and no name. "<|SAD|>" has seven, so
    // substr(2, 3) yields "SAD".
    for (const auto& [id, token] : vocabulary)  // ascending ids: the first id of a name stays
        if (token.size() > 4 && token.starts_with("<|") && token.ends_with("|>"))
            ids.emplace(token.substr(2, token.size() - 4), id);
    for (std::string_view name : kEmotions)
        if (const auto it = ids.find(name); it != ids.end()) emotion.push_back({it->second, it->first});
    for (std::string_view name : kEvents)
        if (const auto it = ids.find(name); it != ids.end()) event.push_back({it->second, it->first});
    for (const auto& [name, id] : ids)
        if (asciiLowercased(name) == name && name.find("itn") == std::string::npos) language.push_back({id, name});
    // The map yields names alphabetically, so the order by id has to be restored here.
    std::stable_sort(language.begin(), language.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

SenseVoiceTagScores scores(const std::vector<std::vector<float>>& rows, const Candidates& candidates) {
    if (rows.size() < 3) return SenseVoiceTagScores::empty();
    return {score(rows[0], candidates.language), score(rows[1], candidates.emotion), score(rows[2], candidates.event)};
}

std::vector<SenseVoiceTagScore> score(const std::vector<float>& row, const std::vector<Candidate>& candidates) {
    std::vector<std::pair<const Candidate*, float>> kept;
    for (const auto& candidate : candidates) {
        if (candidate.id < 0 || candidate.id >= static_cast<int64_t>(row.size())) continue;
        const float value = row[static_cast<std::size_t>(candidate.id)];
        if (std::isfinite(value)) kept.emplace_back(&candidate, value);
    }
    if (kept.empty()) return {};
    // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow. Scores 2
    // and 0 become 1 and 0.135, which gives probabilities of about 0.88 and 0.12.
    float maximum = kept.front().second;
    for (const auto& [candidate, value] : kept) maximum = std::max(maximum, value);
    std::vector<float> exps;
    float sum = 0;
    for (const auto& [candidate, value] : kept) {
        exps.push_back(std::exp(value - maximum));
        sum += exps.back();
    }
    if (!(sum > 0)) return {};
    std::vector<SenseVoiceTagScore> result;
    for (std::size_t i = 0; i < kept.size(); ++i) result.push_back({kept[i].first->tag, exps[i] / sum});
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return a.probability > b.probability; });
    return result;
}

}  // namespace vocalith::SenseVoiceTagScoring
