/*
 * Builds a lookup from single Unicode scalars to token ids and uses it to turn a phoneme string
 * into a framed id sequence. load collects acceptable JSON members through a callback while the
 * file is read, then hands them to the constructor, which folds the keys into byScalar_ by their
 * composed form. encode consults byScalar_ alone; map_ keeps the keys as they were spelled,
 * including those that no single scalar can reach.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"

#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vocalith {
namespace {

// The id of a vocabulary value: written as an integer (no fraction point or exponent) within int32.
std::optional<std::int32_t> kokoroVocabId(const nlohmann::json& value) {
    // nlohmann::json also reports unsigned values as integers, so the two kinds are separated
    // here. Non-negative literals parse as unsigned and are compared as uint64, because a value
    // above the int64 range would change in a signed read. For example, 2147483647 is accepted and
    // 2147483648 gives nullopt.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto id = value.get<std::int64_t>();
        if (id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(id);
    } else if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        if (id <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(id);
    }
    return std::nullopt;
}

}  // namespace

KokoroAneVocab::KokoroAneVocab(std::unordered_map<std::string, std::int32_t> map) : map_(std::move(map)) {
    // Visited in key order so that of two spellings of one character the result does not depend on
    // hashing; a key that is already the single scalar wins over a decomposed spelling.
    std::vector<const std::pair<const std::string, std::int32_t>*> entries;
    entries.reserve(map_.size());
    for (const auto& entry : map_) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::unordered_map<char32_t, bool> exact;
    for (const auto* entry : entries) {
        const std::u32string composed = platform::unicode::scalars(platform::unicode::nfc(entry->first));
        // A key that still has several scalars after composition cannot match one input scalar, so
        // it stays in map_ only.
        if (composed.size() != 1) continue;
        const bool isExact = platform::unicode::scalars(entry->first).size() == 1;
        const char32_t scalar = composed.front();
        const auto seen = exact.find(scalar);
        // With keys "e" + U+0301 and U+00E9, the decomposed one sorts first and is stored as
        // inexact, then the exact one replaces it. Between two keys of the same kind, the first in
        // byte order stays.
        if (seen != exact.end() && (seen->second || !isExact)) continue;
        byScalar_[scalar] = entry->second;
        exact[scalar] = isExact;
    }
}

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code overload returns false on failure instead of throwing, so a path whose status
    // cannot be read is also reported as vocabMissing.
    if (!std::filesystem::exists(file, error)) throw KokoroAneError::vocabMissing(file);
    std::unordered_map<std::string, std::int32_t> map;
    // The callback fills the local map by reference, so map must outlive the read. If a key
    // arrives twice, the later usable id replaces the earlier one, while an unusable value leaves
    // it in place.
    const HubJsonTable members{{}, true, [&map](std::string key, nlohmann::json value) {
                                   if (platform::unicode::characterCount(key) != 1) return;
                                   if (const auto id = kokoroVocabId(value)) map.insert_or_assign(std::move(key), *id);
                               }};
    nlohmann::json top;
    try {
        top = readHubJson(file, HubFileKinds::vocabulary, std::span(&members, 1));
    } catch (const HubFileError& refused) {
        throw KokoroAneError::vocabParseFailed(file, refused.what());
    }
    if (!top.is_object()) throw KokoroAneError::vocabParseFailed(file, "expected top-level JSON object");
    return KokoroAneVocab(std::move(map));
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::u32string scalars = platform::unicode::scalars(phonemes);
    const auto count = static_cast<std::int64_t>(scalars.size());
    // The limit applies to the scalars before lookup and excludes the two framing ids added below.
    if (count > KokoroAneConstants::maxPhonemeLength) throw KokoroAneError::phonemeSequenceTooLong(count);
    std::vector<std::int32_t> ids;
    ids.reserve(scalars.size() + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    for (const char32_t scalar : scalars) {
        // Lookup goes scalar by scalar, so a base letter and a combining mark in the input are
        // looked up separately. Empty input yields just the two framing ids.
        auto found = byScalar_.find(scalar);
        if (found == byScalar_.end()) {
            // A scalar that composes to another one alone (U+212B ANGSTROM SIGN → U+00C5) matches
            // that one's key; every other scalar is its own composition.
            const std::u32string composed =
                platform::unicode::scalars(platform::unicode::nfc(platform::unicode::utf8(std::u32string(1, scalar))));
            if (composed.size() == 1 && composed.front() != scalar) found = byScalar_.find(composed.front());
        }
        if (found != byScalar_.end()) ids.push_back(found->second);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

std::int64_t KokoroAneVocab::phonemeLength(std::string_view phonemes) {
    return static_cast<std::int64_t>(platform::unicode::scalars(phonemes).size());
}

}  // namespace vocalith
