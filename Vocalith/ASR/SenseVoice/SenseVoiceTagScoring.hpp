#pragma once
// Ranking of the tag candidates at the encoder's first three query positions (language, emotion,
// acoustic event): a softmax restricted to the candidates the vocabulary holds.
#include "Vocalith/ASR/Paraformer/BatchModelFolder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

struct SenseVoiceTagScore {
    std::string tag;  // without "<|" and "|>"
    float probability = 0;
    bool operator==(const SenseVoiceTagScore&) const = default;
};

struct SenseVoiceTagScores {
    std::vector<SenseVoiceTagScore> language;  // each list by probability, highest first
    std::vector<SenseVoiceTagScore> emotion;
    std::vector<SenseVoiceTagScore> event;
    bool operator==(const SenseVoiceTagScores&) const = default;
    static SenseVoiceTagScores empty() { return {}; }
};

namespace SenseVoiceTagScoring {

struct Candidate {
    int64_t id = 0;
    std::string tag;
    bool operator==(const Candidate&) const = default;
};

struct Candidates {
    std::vector<Candidate> language;  // by id
    std::vector<Candidate> emotion;   // in the fixed order of the emotion names
    std::vector<Candidate> event;     // in the fixed order of the event names

    Candidates() = default;
    // Tokens "<|name|>" with a non-empty name; a name held by several ids keeps the lowest.
    // Language candidates are the names equal to their lower-case form without "itn".
    explicit Candidates(const BatchModelFolder::Vocabulary& vocabulary);
};

// Language, emotion and event from rows 0, 1 and 2; empty lists for fewer than three rows.
SenseVoiceTagScores scores(const std::vector<std::vector<float>>& rows, const Candidates& candidates);
// Candidates outside the row or with a score that is not finite are left out; equal
// probabilities keep the candidates' order.
std::vector<SenseVoiceTagScore> score(const std::vector<float>& row, const std::vector<Candidate>& candidates);

}  // namespace SenseVoiceTagScoring
}  // namespace vocalith
