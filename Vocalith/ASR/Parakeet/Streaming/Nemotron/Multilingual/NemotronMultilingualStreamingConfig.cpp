/*
 * Builds the multilingual recogniser's configuration from a JSON object, checks its bounds and
 * maps a language code to a prompt id. read() is lenient: a key whose lookup yields nothing gets a
 * default, and out-of-range numbers are stored as they are. validate() is the separate step that
 * refuses them, so it has to run before the values are used as sizes or narrowed to int32.
 * promptId() only searches the loaded table and changes nothing.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronMultilingualStreamingConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/JsonFile.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataReader.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vocalith {
namespace {

using nlohmann::json;

using NemotronMetadataReader::exactInteger;
using NemotronMetadataReader::integerAt;
using NemotronMetadataReader::integerListAt;

// Handed to the shared checks in validate() as their error maker, so a bound broken there is
// reported under its multilingual metadata key.
ASRError invalid(const char* key) {
    return ASRError::processingFailed(std::string("Invalid multilingual metadata.json value for \"") + key + "\"");
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::read(const std::filesystem::path& from) {
    const json object = readJsonFile(from);
    if (!object.is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");
    NemotronMultilingualStreamingConfig c;
    c.chunkMelFrames = integerAt(object, "chunk_mel_frames").value_or(112);
    c.sampleRate = integerAt(object, "sample_rate").value_or(16000);
    c.melFeatures = integerAt(object, "mel_features").value_or(128);
    // A hostile frame count near int64's end would overflow the derived defaults; validate()
    // refuses it anyway.
    const int64_t frames = std::clamp<int64_t>(c.chunkMelFrames, -(int64_t{1} << 40), int64_t{1} << 40);
    // Ten milliseconds per mel frame: with no keys given, 112 frames make 1120 ms, and the total
    // below becomes 112 + 9 = 121 frames.
    c.chunkMs = integerAt(object, "chunk_ms").value_or(frames * 10);
    c.preEncodeCache = integerAt(object, "pre_encode_cache").value_or(9);
    c.totalMelFrames = integerAt(object, "total_mel_frames").value_or(frames + 9);
    const auto vocab = integerAt(object, "vocab_size");
    c.vocabSize = vocab.value_or(13087);
    // The blank follows the vocabulary unless set: a file with vocab_size 1000 and no blank_idx
    // gets blank 1000, directly after ids 0 to 999.
    c.blankIdx = integerAt(object, "blank_idx").value_or(vocab.value_or(13087));
    c.encoderDim = integerAt(object, "encoder_dim").value_or(1024);
    c.decoderHidden = integerAt(object, "decoder_hidden").value_or(640);
    c.decoderLayers = integerAt(object, "decoder_layers").value_or(2);
    // Without a usable list the member keeps its own initial shape; the same holds for the time
    // cache.
    if (auto shape = integerListAt(object, "cache_channel_shape")) c.cacheChannelShape = std::move(*shape);
    if (auto shape = integerListAt(object, "cache_time_shape")) c.cacheTimeShape = std::move(*shape);
    c.numPrompts = integerAt(object, "num_prompts").value_or(128);
    c.defaultPromptId = integerAt(object, "default_prompt_id").value_or(101);
    if (const auto it = object.find("prompt_dictionary"); it != object.end() && it->is_object()) {
        // Filled aside and moved in only when whole: one value that is not an exact integer
        // discards the entire table, so a half-read dictionary never replaces the initial one.
        std::map<std::string, int64_t> table;
        bool whole = true;
        for (const auto& [key, value] : it->items()) {
            const auto id = exactInteger(value);
            if (!id) {
                whole = false;
                break;
            }
            table[key] = *id;
        }
        if (whole) c.promptDictionary = std::move(table);
    }
    if (const auto tags = integerListAt(object, "lang_tag_token_ids"))
        c.langTagTokenIds = std::set<int64_t>(tags->begin(), tags->end());
    return c;
}

void NemotronMultilingualStreamingConfig::validate() const {
    // The streaming family's bounds: the multilingual models share its geometry, with mel_features
    // up to 512 and a pre-encode cache within 0 ... total frames.
    const NemotronMetadataReader::Checks check{invalid};
    NemotronMetadataReader::checkGeometry(*this, check, 512, 0);
    constexpr int64_t int32Max = std::numeric_limits<int32_t>::max();
    constexpr int64_t int32Min = std::numeric_limits<int32_t>::min();
    check.within(numPrompts, 0, int32Max, "num_prompts");
    check.within(defaultPromptId, int32Min, int32Max, "default_prompt_id");
    for (const auto& [code, id] : promptDictionary) check.within(id, int32Min, int32Max, "prompt_dictionary");
    for (int64_t id : langTagTokenIds) check.within(id, 0, int32Max, "lang_tag_token_ids");
}

// Tries ever looser spellings and returns the first hit: the code as given, underscores as dashes,
// lowercase language with uppercase rest, then the bare lowercase language. With keys "en-US" and
// "fr", "EN_us" becomes "EN-us", then "en-US", and matches; "fr-CA" falls through to "fr". A code
// that matches nothing gets defaultPromptId.
int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& forLanguage) const {
    if (!forLanguage || forLanguage->empty()) return defaultPromptId;
    const auto lookup = [&](const std::string& key) -> std::optional<int64_t> {
        const auto it = promptDictionary.find(key);
        if (it == promptDictionary.end()) return std::nullopt;
        return it->second;
    };
    // The exact spelling goes first so that keys with underscores or unusual casing stay
    // reachable.
    if (const auto id = lookup(*forLanguage)) return *id;
    std::string dashed = *forLanguage;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    if (const auto id = lookup(dashed)) return *id;
    // At most two non-empty parts: leading dashes are skipped, the first part ends at the next
    // dash, the second is all the rest.
    const std::size_t start = dashed.find_first_not_of('-');
    // A code made only of dashes or underscores, such as "__", has no language part to look up.
    if (start == std::string::npos) return defaultPromptId;
    const std::size_t dash = dashed.find('-', start);
    const std::string first = dashed.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    // A trailing dash leaves no second part, so "de-" skips this step and goes on to "de".
    // Otherwise everything after the first dash is uppercased, further dashes included:
    // "zh-hant-tw" is tried as "zh-HANT-TW".
    if (dash != std::string::npos && dash + 1 < dashed.size()) {
        if (const auto id = lookup(asciiLowercased(first) + "-" + asciiUppercased(dashed.substr(dash + 1)))) return *id;
    }
    if (const auto id = lookup(asciiLowercased(first))) return *id;
    return defaultPromptId;
}

}  // namespace vocalith
