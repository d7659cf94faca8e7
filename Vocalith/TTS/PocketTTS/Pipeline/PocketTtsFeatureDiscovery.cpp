/*
 * Matches the outputs of a compiled model to their roles by exact shape, then uses the numbers
 * inside their names to put them in order. Layer discovery gives cache and position lists in which
 * the same index means the same layer. Mimi discovery first settles the audio output, then pairs
 * the state inputs with what remains. A mismatch throws an error that carries the facts as a
 * payload, and the visitors below turn that payload into text.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFeatureDiscovery.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <limits>

namespace vocalith {
namespace {

// The largest integer, so that names without a usable number sort behind the numbered ones with no
// separate branch.
constexpr std::int64_t kDiscoveryNoNumber = std::numeric_limits<std::int64_t>::max();

// Compared whole, rank included: [1] and [1, 1, 1] both hold one value, and only the rank tells a
// position from the end-of-speech logit.
const std::vector<std::int64_t> kKvCacheShape{2, 1, 512, 16, 64};
const std::vector<std::int64_t> kPositionShape{1};
const std::vector<std::int64_t> kTransformerShape{1, 1, 1024};
const std::vector<std::int64_t> kEosShape{1, 1, 1};
const std::vector<std::int64_t> kAudioFrameShape{1, 1, 1920};

std::string discoveryShapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// One overload for each alternative of the payload; std::visit does not compile when a new case
// lacks its own.
struct DescribeLayerKeysError {
    using E = PocketTtsLayerKeysErrorCases;
    std::string operator()(const E::ShapeMismatch& c) const {
        return "PocketTTS layer-key discovery on " + c.modelName + ": expected " + std::to_string(c.expectedLayers) +
               " cache outputs, found " + std::to_string(c.actualCaches);
    }
    std::string operator()(const E::PositionMismatch& c) const {
        return "PocketTTS layer-key discovery on " + c.modelName + ": " + std::to_string(c.cacheCount) +
               " cache outputs but " + std::to_string(c.positionCount) + " position outputs";
    }
    std::string operator()(const E::MissingFlowLMOutputs& c) const {
        return "PocketTTS " + c.modelName +
               " missing flowlm outputs (transformer=" + (c.hasTransformer ? "true" : "false") +
               ", eos=" + (c.hasEos ? "true" : "false") + ")";
    }
};

struct DescribeMimiKeysError {
    using E = PocketTtsMimiKeysErrorCases;
    std::string operator()(const E::UnmatchedStateInput& c) const {
        return "PocketTTS Mimi decoder: no output of shape " + discoveryShapeText(c.shape) + " for state input '" +
               c.name + "'";
    }
    std::string operator()(const E::MissingAudioOutput&) const {
        return "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output";
    }
};

// Smaller trailing number first, names without one last; ties by text.
void sortByTrailingNumber(std::vector<std::string>& names) {
    // Pairs compare by number first, then by name: "x_2" comes before "x_10", which plain text
    // order would reverse.
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    for (auto& name : names) {
        // std::move is only a cast here; the name is emptied when the pair is built, after
        // trailingNumber has read it.
        keyed.emplace_back(PocketTtsLayerKeys::trailingNumber(name).value_or(kDiscoveryNoNumber), std::move(name));
    }
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& entry : keyed) names.push_back(std::move(entry.second));
}

}  // namespace

std::string PocketTtsLayerKeysErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeLayerKeysError{}, payload);
}

std::string PocketTtsMimiKeysErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeMimiKeysError{}, payload);
}

std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    // The numeric test is per Unicode character, so the bytes are decoded first.
    const std::u32string scalars = platform::unicode::scalars(name);
    std::size_t start = scalars.size();
    while (start > 0 && platform::unicode::numericType(scalars[start - 1]) != platform::unicode::NumericType::none) {
        --start;
    }
    // No numeric tail, which includes the empty name.
    if (start == scalars.size()) return std::nullopt;
    std::string run;
    for (std::size_t i = start; i < scalars.size(); ++i) {
        // One numeric character other than an ASCII digit rejects the whole run: "x²7" gives none,
        // not 7.
        if (scalars[i] < U'0' || scalars[i] > U'9') return std::nullopt;
        run.push_back(static_cast<char>(scalars[i]));
    }
    return decimalInteger(run);
}

// For "new_cache_5_x" the rest is "5_x", n is 5 and the key is 2. The numbers 3 and 4 both give 1,
// so neighbours can share a layer and the caller's sort then falls back on the name.
std::int64_t PocketTtsLayerKeys::cacheOrderKey(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return kDiscoveryNoNumber;
    const std::string_view rest = name.substr(prefix.size());
    const auto underscore = rest.find('_');
    // The number must be closed by an underscore: "new_cache_5" counts as unnumbered.
    if (underscore == std::string_view::npos) return kDiscoveryNoNumber;
    const auto n = decimalInteger(rest.substr(0, underscore));
    if (!n) return kDiscoveryNoNumber;
    // n − 1 cannot be formed for the smallest integer; such a name sorts with the unnumbered ones.
    if (*n == std::numeric_limits<std::int64_t>::min()) return kDiscoveryNoNumber;
    return (*n - 1) / 2;
}

// Sorts the outputs into groups by shape, orders the two per-layer groups and checks their sizes
// before any key is returned, so a caller gets either complete lists or an exception.
PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModelDescription& description, ModelKind kind,
                                                std::int64_t expectedLayers, const std::string& modelName) {
    std::vector<std::string> caches;
    std::vector<std::string> positions;
    std::optional<std::string> transformer;
    std::optional<std::string> eos;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (!feature.multiArrayConstraint) continue;
        const auto& shape = feature.multiArrayConstraint->shape;
        if (shape == kKvCacheShape) {
            caches.push_back(name);
        } else if (shape == kPositionShape) {
            positions.push_back(name);
        } else if (shape == kTransformerShape) {
            // With several outputs of this shape the last one visited stays; the same holds for
            // the logit below.
            transformer = name;
        } else if (shape == kEosShape) {
            eos = name;
        }
    }
    std::vector<std::pair<std::int64_t, std::string>> keyedCaches;
    for (auto& name : caches) keyedCaches.emplace_back(cacheOrderKey(name), std::move(name));
    std::sort(keyedCaches.begin(), keyedCaches.end());
    caches.clear();
    for (auto& entry : keyedCaches) caches.push_back(std::move(entry.second));
    sortByTrailingNumber(positions);

    const auto cacheCount = static_cast<std::int64_t>(caches.size());
    const auto positionCount = static_cast<std::int64_t>(positions.size());
    // Caches are checked first, so when both counts are wrong the cache error is the one reported.
    if (cacheCount != expectedLayers) {
        throw DiscoveryError(PocketTtsLayerKeysErrorCases::ShapeMismatch{modelName, expectedLayers, cacheCount});
    }
    if (positionCount != expectedLayers) {
        throw DiscoveryError(PocketTtsLayerKeysErrorCases::PositionMismatch{modelName, cacheCount, positionCount});
    }
    // The value caches stay absent, which tells StreamingGenerator::generate to begin a chunk with
    // the NaN sequence.
    PocketTtsLayerKeys keys{std::move(caches), std::nullopt, std::move(positions), std::nullopt, std::nullopt};
    // Only the flow LM needs these two outputs; for a conditioner, matches found above are dropped
    // without an error.
    if (kind == ModelKind::flowLM) {
        if (!transformer || !eos) {
            throw DiscoveryError(PocketTtsLayerKeysErrorCases::MissingFlowLMOutputs{modelName, transformer.has_value(),
                                                                                    eos.has_value()});
        }
        keys.transformerOut = std::move(transformer);
        keys.eosLogit = std::move(eos);
    }
    return keys;
}

// Builds the names from the layer count alone, with no model to check them against: two layers
// give "new_k_cache0" and "new_k_cache1", and likewise for the other lists.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(std::int64_t layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    // The optional must hold a list before the loop appends to it. Its presence also selects the
    // BOS embedding as the first input during generation.
    keys.vCacheKeys.emplace();
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string index = std::to_string(i);
        keys.cacheKeys.push_back("new_k_cache" + index);
        keys.vCacheKeys->push_back("new_v_cache" + index);
        keys.positionKeys.push_back("new_position" + index);
    }
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

// The order carries meaning: when several states share a shape, an earlier entry takes the output
// with the smaller number. Moving an entry can pair states wrongly without any error.
const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateOrder() {
    static const std::vector<std::string> order{
        "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",     "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev", "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first"};
    return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModelDescription& description) {
    // Several outputs of the frame's shape are possible; the one that no state input names, the smallest
    // such name, is the audio (a state output of that shape is not the frame).
    std::optional<std::string> audio;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (!feature.multiArrayConstraint || feature.multiArrayConstraint->shape != kAudioFrameShape) continue;
        const auto input = description.inputDescriptionsByName.find(name);
        // "latent" is an ordinary input and not a state, so an output that shares its name may
        // still be the audio.
        const bool namesState = input != description.inputDescriptionsByName.end() && name != "latent" &&
                                input->second.multiArrayConstraint.has_value();
        if (!namesState && !audio) audio = name;
    }
    if (!audio) throw DiscoveryError(PocketTtsMimiKeysErrorCases::MissingAudioOutput{});

    PocketTtsMimiKeys keys;
    keys.audioOutput = *audio;
    for (const auto& [name, feature] : description.inputDescriptionsByName) {
        // Inputs outside the canonical list are recorded here too, but they get no entry in the
        // mapping.
        if (name == "latent" || !feature.multiArrayConstraint) continue;
        keys.stateShapes.emplace(name, feature.multiArrayConstraint->shape);
    }
    std::map<std::string, bool> sameName;
    std::map<std::vector<std::int64_t>, std::vector<std::string>> byShape;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        // Left in the pool, the audio could be handed to a state input of the same shape.
        if (name == keys.audioOutput) continue;
        // An output named like a state input belongs to that input and stays out of the shape
        // pool, so no other state can take it.
        if (keys.stateShapes.contains(name)) {
            sameName[name] = true;
        } else if (feature.multiArrayConstraint) {
            byShape[feature.multiArrayConstraint->shape].push_back(name);
        }
    }
    for (auto& entry : byShape) sortByTrailingNumber(entry.second);
    for (const auto& input : canonicalStateOrder()) {
        const auto shape = keys.stateShapes.find(input);
        // A state that this model does not have is skipped, not reported.
        if (shape == keys.stateShapes.end()) continue;
        if (sameName.contains(input)) {
            keys.stateMapping.emplace_back(input, input);
            continue;
        }
        auto candidates = byShape.find(shape->second);
        if (candidates == byShape.end() || candidates->second.empty()) {
            throw DiscoveryError(PocketTtsMimiKeysErrorCases::UnmatchedStateInput{input, shape->second});
        }
        // If "attn0_offset" and "attn1_offset" both have shape [1] and the outputs are "var_9" and
        // "var_12", the first input gets "var_9" and the second "var_12".
        keys.stateMapping.emplace_back(input, candidates->second.front());
        // Removing the output keeps it from serving two inputs; an emptied list makes the next
        // input of that shape throw.
        candidates->second.erase(candidates->second.begin());
    }
    return keys;
}

}  // namespace vocalith
