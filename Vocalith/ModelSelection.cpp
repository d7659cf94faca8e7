/*
 * Ties the model choices to their texts, file names and numeric limits. Text from a caller goes
 * through fromRawValue, which searches a constant array by rawValue, so parsing and printing can't
 * drift apart. Languages share one table, indexed by enumerator, for both text and prompt id.
 * UnifiedModelFamily branches on its kind to pick the repository, prompt and file names of one of
 * two model families.
 */
#include "Vocalith/ModelSelection.hpp"

#include "Vocalith/ModelNamesError.hpp"

#include <algorithm>
#include <array>
#include <climits>

namespace vocalith {
namespace {

// Exact, case-sensitive comparison: "int8-v2" is found, "INT8" gives nullopt. Relies on a rawValue
// overload for E.
template <class E, std::size_t N>
std::optional<E> findByRawValue(const std::array<E, N>& cases, std::string_view text) {
    const auto found = std::find_if(cases.begin(), cases.end(), [text](E e) { return rawValue(e) == text; });
    if (found == cases.end()) return std::nullopt;
    return *found;
}

// These arrays are what fromRawValue searches. An enumerator missing from its array can still be
// printed but never parsed.
constexpr std::array kParakeetEncoderPrecisions{ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2,
                                                ParakeetEncoderPrecision::int4};
constexpr std::array kUnifiedEncoderPrecisions{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};
constexpr std::array kCapacities{ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended};
constexpr std::array kPlacements{PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane,
                                 PocketTtsModelPlacement::aneState};

struct LanguageEntry {
    NemotronUnifiedLanguage language;
    std::string_view rawValue;
    int promptId;
};

using L = NemotronUnifiedLanguage;
// Rows must stand in the enum's declaration order, since entry() uses the enumerator as the index.
// The prompt ids follow no such order: "en" has 0 and "auto" 127.
constexpr std::array<LanguageEntry, 26> kLanguageEntries{{
    {L::auto_, "auto", 127}, {L::bg, "bg", 30},  {L::cs, "cs", 22}, {L::da, "da", 25}, {L::de, "de", 9},
    {L::el, "el", 21},       {L::en, "en", 0},   {L::es, "es", 3},  {L::et, "et", 60}, {L::fi, "fi", 26},
    {L::fr, "fr", 8},        {L::hr, "hr", 29},  {L::hu, "hu", 23}, {L::it, "it", 15}, {L::lt, "lt", 31},
    {L::lv, "lv", 61},       {L::mt, "mt", 102}, {L::nl, "nl", 16}, {L::pl, "pl", 17}, {L::pt, "pt", 13},
    {L::ro, "ro", 20},       {L::ru, "ru", 11},  {L::sk, "sk", 28}, {L::sl, "sl", 62}, {L::sv, "sv", 24},
    {L::uk, "uk", 19},
}};

// Compares each row's enumerator with its position. If "cs" and "da" changed places, row 2 would
// hold the enumerator with value 3 and the result would be false.
constexpr bool languagesFollowCaseOrder() {
    for (std::size_t i = 0; i < kLanguageEntries.size(); ++i) {
        if (static_cast<std::size_t>(kLanguageEntries[i].language) != i) return false;
    }
    return true;
}
// Stops the build on a misplaced row; otherwise languages would silently get each other's text and
// prompt id. It checks only the rows present, so a language added to the enum also needs a row
// here and a larger array size.
static_assert(languagesFollowCaseOrder());

// Derived from the table, so the list of languages needs no upkeep of its own.
constexpr std::array<NemotronUnifiedLanguage, 26> makeLanguages() {
    std::array<NemotronUnifiedLanguage, 26> languages{};
    for (std::size_t i = 0; i < languages.size(); ++i) languages[i] = kLanguageEntries[i].language;
    return languages;
}
constexpr std::array kLanguages = makeLanguages();

// The index isn't checked; the argument must be a declared enumerator.
const LanguageEntry& entry(NemotronUnifiedLanguage language) {
    return kLanguageEntries[static_cast<std::size_t>(language)];
}

}  // namespace

std::string_view rawValue(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8: return "int8";
        case ParakeetEncoderPrecision::int8V2: return "int8-v2";
        case ParakeetEncoderPrecision::int4: return "int4";
    }
    // Reached only by a value outside the enumerators; the functions with a switch here each end
    // in such a default.
    return "int8";
}

// File names don't follow the raw values: "int8-v2" is stored as "Encoder_v2.mlmodelc", and plain
// int8 has no mark at all.
std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8: return "Encoder.mlmodelc";
        case ParakeetEncoderPrecision::int8V2: return "Encoder_v2.mlmodelc";
        case ParakeetEncoderPrecision::int4: return "EncoderInt4.mlmodelc";
    }
    return "Encoder.mlmodelc";
}

std::string_view rawValue(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::fp16 ? "fp16" : "int8";
}

std::string_view rawValue(NemotronUnifiedLanguage language) { return entry(language).rawValue; }

int promptId(NemotronUnifiedLanguage language) { return entry(language).promptId; }

// The English family has no language choice, so language_ is ignored for it here, in displayName()
// and in promptId().
std::optional<NemotronUnifiedLanguage> UnifiedModelFamily::language() const {
    if (kind_ == Kind::parakeetEnglish) return std::nullopt;
    return language_;
}

std::string UnifiedModelFamily::displayName() const {
    if (kind_ == Kind::parakeetEnglish) return "Parakeet Unified 0.6B";
    return "Nemotron Unified ASR 0.6B (" + std::string(rawValue(language_)) + ")";
}

Repo UnifiedModelFamily::repo() const {
    return kind_ == Kind::parakeetEnglish ? Repo::parakeetUnified : Repo::nemotronUnified;
}

std::optional<int> UnifiedModelFamily::promptId() const {
    if (kind_ == Kind::parakeetEnglish) return std::nullopt;
    // The qualification is needed: inside the class, plain promptId finds this member, which takes
    // no argument, and hides the free function.
    return vocalith::promptId(language_);
}

int UnifiedModelFamily::blankIdx() const { return kind_ == Kind::parakeetEnglish ? 1024 : 4095; }

namespace {
// The one place that turns a family into a file prefix; the decoder, joint and encoder names build
// on it.
std::string filePrefix(UnifiedModelFamily::Kind kind) {
    return kind == UnifiedModelFamily::Kind::parakeetEnglish ? "parakeet_unified" : "nemotron_unified";
}
}  // namespace

std::string UnifiedModelFamily::decoderFile() const { return filePrefix(kind_) + "_decoder.mlmodelc"; }

std::string UnifiedModelFamily::jointDecisionFile() const {
    return filePrefix(kind_) + "_joint_decision_single_step.mlmodelc";
}

// int8 carries the mark and fp16 is the bare name: "parakeet_unified_encoder_int8.mlmodelc"
// against "parakeet_unified_encoder.mlmodelc".
std::string UnifiedModelFamily::offlineEncoderFile(UnifiedEncoderPrecision precision) const {
    return filePrefix(kind_) +
           (precision == UnifiedEncoderPrecision::int8 ? "_encoder_int8.mlmodelc" : "_encoder.mlmodelc");
}

// For Nemotron in int8, the suffix "70_2" gives
// "nemotron_unified_encoder_streaming_70_2_int8.mlmodelc". A suffix that is empty or contains "/"
// throws ModelNamesError.
std::string UnifiedModelFamily::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                     std::string_view contextSuffix) const {
    return filePrefix(kind_) + "_encoder_streaming_" + std::string(requireVariantName(contextSuffix)) +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

std::string_view rawValue(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::extended ? "extended" : "standard";
}

int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::extended ? 1000 : 500;
}

// Two mel frames for each flow token: 500 tokens give 1000 frames, 1000 give 2000. Change both
// functions together to keep that ratio.
int melFrameBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::extended ? 2000 : 1000;
}

// Tokens left for generation after the prompt and three more places. In the standard capacity, 200
// prompt tokens leave 500 - 200 - 3 = 297; from 497 upwards the result is 0, never negative. The
// upper clamp matters only for hugely negative counts, whose budget would not fit an int.
int generationBudget(ChatterboxNanoOutputCapacity capacity, int promptTokens) {
    // Wide arithmetic: a negative count must not overflow.
    const long long budget = static_cast<long long>(flowTokenBucket(capacity)) - promptTokens - 3;
    return static_cast<int>(std::clamp<long long>(budget, 0, INT_MAX));
}

std::string_view rawValue(PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu: return "gpu";
        case PocketTtsModelPlacement::ane: return "ane";
        case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return "gpu";
}

template <>
std::optional<ParakeetEncoderPrecision> fromRawValue<ParakeetEncoderPrecision>(std::string_view text) {
    return findByRawValue(kParakeetEncoderPrecisions, text);
}
// The span views a constant with static storage, so it stays valid for the whole run.
template <>
std::span<const ParakeetEncoderPrecision> allCases<ParakeetEncoderPrecision>() {
    return kParakeetEncoderPrecisions;
}
template <>
std::optional<UnifiedEncoderPrecision> fromRawValue<UnifiedEncoderPrecision>(std::string_view text) {
    return findByRawValue(kUnifiedEncoderPrecisions, text);
}
template <>
std::span<const UnifiedEncoderPrecision> allCases<UnifiedEncoderPrecision>() {
    return kUnifiedEncoderPrecisions;
}
// Takes only the exact codes of the table: "de" is found, "de-DE" gives nullopt.
template <>
std::optional<NemotronUnifiedLanguage> fromRawValue<NemotronUnifiedLanguage>(std::string_view text) {
    return findByRawValue(kLanguages, text);
}
template <>
std::span<const NemotronUnifiedLanguage> allCases<NemotronUnifiedLanguage>() {
    return kLanguages;
}
template <>
std::optional<ChatterboxNanoOutputCapacity> fromRawValue<ChatterboxNanoOutputCapacity>(std::string_view text) {
    return findByRawValue(kCapacities, text);
}
template <>
std::span<const ChatterboxNanoOutputCapacity> allCases<ChatterboxNanoOutputCapacity>() {
    return kCapacities;
}
// The state placement is spelled "ane-state", with a hyphen, unlike its enumerator.
template <>
std::optional<PocketTtsModelPlacement> fromRawValue<PocketTtsModelPlacement>(std::string_view text) {
    return findByRawValue(kPlacements, text);
}

}  // namespace vocalith
