/*
 * Reads the two JSON descriptions of a small pack into plain structs and derives from them the
 * fade-in ramp, the frame allowance after the end of speech and the decoder phase of a frame.
 * Small typed readers fetch each field and throw the JSON library's own exceptions, naming the
 * key, when one is missing or of the wrong type. File problems are turned into the engine's errors
 * before any field is looked at. The state description is also checked for consistency when loaded
 * from a folder, but not when built straight from JSON. The architecture's numbers are checked for
 * type only, so code that sizes memory by them has to check their ranges itself.
 */
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDescriptions.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallEngine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The single-precision π of the platform the packs were tuned on (0x40490FDA, one unit below the
// nearest float to π); the cosine fade is pinned to it.
constexpr float kSmallPackFadePi = 3.1415925f;
// Used only when the pack leaves eos_tail_extra out; an explicit 0 is kept.
constexpr std::int64_t kSmallPackDefaultEosTailExtra = 2;

// A lookup that fails counts as absent, so the caller reports the description as missing.
bool smallPackFileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Absence is tested first to keep two cases apart: modelNotFound for a file that is not there,
// processingFailed for one that the reader refuses.
json smallPackDescription(const fs::path& directory, const char* name) {
    const fs::path path = directory / name;
    if (!smallPackFileExists(path)) {
        throw PocketTTSError::modelNotFound(std::string(name) + " missing in " + directory.string());
    }
    try {
        // Only the reader's own error is translated. Exceptions raised later, while the fields are
        // picked out, reach the caller as JSON exceptions.
        return readHubJson(path, HubFileKinds::metadata);
    } catch (const HubFileError& error) {
        throw PocketTTSError::processingFailed(error.what());
    }
}

// 302 is the id the JSON library itself gives a type mismatch, so a handler for its exceptions
// treats these alike.
[[noreturn]] void smallJsonWrongType(const json& value, const char* key, const char* type) {
    throw json::type_error::create(302, "type must be " + std::string(type) + " for key \"" + key + "\"", &value);
}

// The result refers into the object and must not outlive it. A null value counts as present here
// and is then refused by the typed reader.
const json& smallJsonMember(const json& object, const char* key) {
    if (!object.is_object()) smallJsonWrongType(object, "(top level)", "object");
    const auto it = object.find(key);
    if (it == object.end()) throw json::out_of_range::create(403, "key '" + std::string(key) + "' not found", &object);
    return *it;
}

// Missing and null both mean "not given" and yield nullptr. A value of the wrong type is still
// returned, so that the typed reader can reject it.
const json* smallJsonOptional(const json& object, const char* key) {
    if (!object.is_object()) smallJsonWrongType(object, "(top level)", "object");
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The number must be written as an integer: 3 passes, while 3.0 is parsed as floating point and
// refused.
std::int64_t smallJsonInteger(const json& value, const char* key) {
    if (!value.is_number_integer()) smallJsonWrongType(value, key, "an integer");
    // The parser stores non-negative integers as unsigned 64-bit. Without this test
    // 9223372036854775808, one past the signed maximum, would come out negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        smallJsonWrongType(value, key, "an integer within 64 signed bits");
    }
    return value.get<std::int64_t>();
}

// Integers are welcome here, so a period written as 10000 reads as 10000.0.
double smallJsonDouble(const json& value, const char* key) {
    if (!value.is_number()) smallJsonWrongType(value, key, "a number");
    return value.get<double>();
}

float smallJsonFloat(const json& value, const char* key) {
    const double number = smallJsonDouble(value, key);
    // Converting a double beyond the float range is undefined behaviour, so 1e39 is refused, the
    // float maximum being about 3.4e38. Ordinary rounding to the nearest float is accepted.
    if (std::abs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
        smallJsonWrongType(value, key, "a number that fits a 32-bit float");
    }
    return static_cast<float>(number);
}

std::string smallJsonString(const json& value, const char* key) {
    if (!value.is_string()) smallJsonWrongType(value, key, "a string");
    return value.get<std::string>();
}

// Strict: 0, 1 and "true" are errors, not booleans.
bool smallJsonBool(const json& value, const char* key) {
    if (!value.is_boolean()) smallJsonWrongType(value, key, "a boolean");
    return value.get<bool>();
}

std::int64_t smallJsonRequiredInteger(const json& object, const char* key) {
    return smallJsonInteger(smallJsonMember(object, key), key);
}

// Empty only for a missing or null key; a present value of the wrong type throws just as a
// required one would.
std::optional<std::int64_t> smallJsonOptionalInteger(const json& object, const char* key) {
    const json* value = smallJsonOptional(object, key);
    return value ? std::optional(smallJsonInteger(*value, key)) : std::nullopt;
}

// Reads an object such as {"a": [1, 64, 6]} into a map from name to dimensions. Errors name the
// table's key, not the entry. An empty list is allowed, and the sign and size of the dimensions
// are not judged.
std::map<std::string, std::vector<std::int64_t>> smallJsonShapeTable(const json& object, const char* key) {
    const json& table = smallJsonMember(object, key);
    if (!table.is_object()) smallJsonWrongType(table, key, "an object");
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const auto& [name, shape] : table.items()) {
        if (!shape.is_array()) smallJsonWrongType(shape, key, "an object of integer lists");
        std::vector<std::int64_t> dimensions;
        for (const json& dimension : shape) dimensions.push_back(smallJsonInteger(dimension, key));
        shapes.emplace(name, std::move(dimensions));
    }
    return shapes;
}

std::string smallStateInconsistency(const PocketTtsSmallStateInfo& state) {
    return "pocket_state.json is inconsistent: capacity " + std::to_string(state.mimiCapacity) + ", tokens/frame " +
           std::to_string(state.mimiTokensPerFrame) + ", phases " + std::to_string(state.mimiPhases) + ", L " +
           std::to_string(state.kvCacheLen);
}

}  // namespace

// Nothing is checked beyond presence and type, so zero or negative sizes pass through to the
// caller.
PocketTtsSmallArch PocketTtsSmallArch::load(const fs::path& directory) {
    return fromJson(smallPackDescription(directory, "arch.json"));
}

// The first bad field throws, so no half-read description escapes. Keys that are not looked up are
// ignored, which lets a pack carry extra ones. A new field has to be added here and in toJson()
// alike, or it is lost on a round trip.
PocketTtsSmallArch PocketTtsSmallArch::fromJson(const json& d) {
    PocketTtsSmallArch arch;
    arch.modelId = smallJsonString(smallJsonMember(d, "model_id"), "model_id");
    arch.dModel = smallJsonRequiredInteger(d, "d_model");
    arch.numLayers = smallJsonRequiredInteger(d, "num_layers");
    arch.numHeads = smallJsonRequiredInteger(d, "num_heads");
    arch.numKvHeads = smallJsonRequiredInteger(d, "num_kv_heads");
    arch.headDim = smallJsonRequiredInteger(d, "head_dim");
    arch.attnDim = smallJsonRequiredInteger(d, "attn_dim");
    arch.kvDim = smallJsonRequiredInteger(d, "kv_dim");
    arch.ffDim = smallJsonRequiredInteger(d, "ff_dim");
    arch.zDim = smallJsonRequiredInteger(d, "z_dim");
    arch.ldim = smallJsonRequiredInteger(d, "ldim");
    arch.flowType = smallJsonString(smallJsonMember(d, "flow_type"), "flow_type");
    arch.ropeMaxPeriod = smallJsonDouble(smallJsonMember(d, "rope_max_period"), "rope_max_period");
    arch.eosThreshold = smallJsonFloat(smallJsonMember(d, "eos_threshold"), "eos_threshold");
    arch.temperature = smallJsonFloat(smallJsonMember(d, "temperature"), "temperature");
    arch.minFramesBeforeEos = smallJsonRequiredInteger(d, "min_frames_before_eos");
    arch.textVocab = smallJsonRequiredInteger(d, "text_vocab");
    arch.textRank = smallJsonOptionalInteger(d, "text_rank");
    arch.insertBosBeforeVoice = smallJsonBool(smallJsonMember(d, "insert_bos_before_voice"), "insert_bos_before_voice");
    arch.sampleRate = smallJsonRequiredInteger(d, "sample_rate");
    arch.frameSize = smallJsonRequiredInteger(d, "frame_size");
    arch.upsampleStride = smallJsonRequiredInteger(d, "upsample_stride");
    arch.mimiDecoderDim = smallJsonRequiredInteger(d, "mimi_decoder_dim");
    arch.mimiDecoderLayers = smallJsonRequiredInteger(d, "mimi_decoder_layers");
    arch.mimiDecoderHeads = smallJsonRequiredInteger(d, "mimi_decoder_heads");
    arch.mimiDecoderHeadDim = smallJsonRequiredInteger(d, "mimi_decoder_head_dim");
    arch.mimiDecoderContext = smallJsonRequiredInteger(d, "mimi_decoder_context");
    // Left empty when absent instead of being filled with the default, so toJson() does not write
    // a key that the pack never had.
    arch.eosTailExtra = smallJsonOptionalInteger(d, "eos_tail_extra");
    if (const json* v = smallJsonOptional(d, "fade_in")) arch.fadeIn = smallJsonBool(*v, "fade_in");
    if (const json* v = smallJsonOptional(d, "fade_in_ms")) arch.fadeInMs = smallJsonDouble(*v, "fade_in_ms");
    if (const json* v = smallJsonOptional(d, "fade_in_shape")) arch.fadeInShape = smallJsonString(*v, "fade_in_shape");
    return arch;
}

// The counterpart of fromJson(): the same keys, with the optional ones written only when set, so
// reading the result back restores which of them were absent.
json PocketTtsSmallArch::toJson() const {
    json d = json::object();
    d["model_id"] = modelId;
    d["d_model"] = dModel;
    d["num_layers"] = numLayers;
    d["num_heads"] = numHeads;
    d["num_kv_heads"] = numKvHeads;
    d["head_dim"] = headDim;
    d["attn_dim"] = attnDim;
    d["kv_dim"] = kvDim;
    d["ff_dim"] = ffDim;
    d["z_dim"] = zDim;
    d["ldim"] = ldim;
    d["flow_type"] = flowType;
    d["rope_max_period"] = ropeMaxPeriod;
    // Every float is a double exactly, so the value read back is the same float.
    d["eos_threshold"] = static_cast<double>(eosThreshold);
    d["temperature"] = static_cast<double>(temperature);
    d["min_frames_before_eos"] = minFramesBeforeEos;
    d["text_vocab"] = textVocab;
    if (textRank) d["text_rank"] = *textRank;
    d["insert_bos_before_voice"] = insertBosBeforeVoice;
    d["sample_rate"] = sampleRate;
    d["frame_size"] = frameSize;
    d["upsample_stride"] = upsampleStride;
    d["mimi_decoder_dim"] = mimiDecoderDim;
    d["mimi_decoder_layers"] = mimiDecoderLayers;
    d["mimi_decoder_heads"] = mimiDecoderHeads;
    d["mimi_decoder_head_dim"] = mimiDecoderHeadDim;
    d["mimi_decoder_context"] = mimiDecoderContext;
    if (eosTailExtra) d["eos_tail_extra"] = *eosTailExtra;
    if (fadeIn) d["fade_in"] = *fadeIn;
    if (fadeInMs) d["fade_in_ms"] = *fadeInMs;
    if (fadeInShape) d["fade_in_shape"] = *fadeInShape;
    return d;
}

std::int64_t PocketTtsSmallArch::framesAfterEosExtra() const {
    return eosTailExtra.value_or(kSmallPackDefaultEosTailExtra);
}

// Returns one gain per sample for the start of the audio, or an empty vector when there is nothing
// to fade. It is never longer than one frame.
std::vector<float> PocketTtsSmallArch::fadeInRamp() const {
    // All three conditions are needed: fading switched on, a length given, and that length above
    // 0. Writing the last as a negated comparison also turns a NaN away.
    if (!fadeIn.value_or(false) || !fadeInMs || !(*fadeInMs > 0)) return {};
    // Compared with the frame size while still a double: an infinite or absurd length is a whole
    // frame, a NaN (infinity times a zero rate) no ramp, and no conversion is ever out of range.
    const double length = *fadeInMs * static_cast<double>(sampleRate) / 1000.0;
    if (!(length > 0)) return {};
    // At 24,000 samples a second, 10 ms gives 240 samples. With frames of 1,920 samples, 100 ms
    // would be 2,400 and is cut to 1,920.
    const std::int64_t n =
        length >= static_cast<double>(frameSize) ? frameSize : static_cast<std::int64_t>(std::trunc(length));
    // Catches a positive length under one sample, such as 0.5, which truncates to 0, and a frame
    // size that is not positive.
    if (n <= 0) return {};
    std::vector<float> ramp(static_cast<std::size_t>(n));
    const auto count = static_cast<float>(n);
    // Any other shape name, or none at all, falls back to the straight line.
    const bool cosine = fadeInShape && *fadeInShape == "cosine";
    // Dividing by n and not n - 1 starts the ramp at 0 and ends the straight line just short of 1.
    // For n = 240 sample 120 gets about 0.5 in either shape, and the last straight-line gain is
    // 239/240. A ramp of one sample is a single 0.
    for (std::int64_t i = 0; i < n; ++i) {
        const auto position = static_cast<float>(i);
        ramp[static_cast<std::size_t>(i)] =
            cosine ? (1.0f - std::cos(kSmallPackFadePi * position / count)) * 0.5f : position / count;
    }
    return ramp;
}

// The only place where the fields are checked against each other. Upper bounds on the cache length
// and the prefill size are not tested here.
PocketTtsSmallStateInfo PocketTtsSmallStateInfo::load(const fs::path& directory) {
    auto state = fromJson(smallPackDescription(directory, "pocket_state.json"));
    const std::int64_t perFrame = state.mimiTokensPerFrame;
    // A capacity of 0 (or less) would pass the arithmetic below and leave mimiPhase dividing by zero.
    bool consistent = perFrame > 0 && state.mimiCapacity > 0 && state.mimiCapacity % perFrame == 0;
    if (consistent) {
        // Two phases a period, as many as the engine takes at most.
        const std::int64_t period = state.mimiCapacity / perFrame;
        // A capacity of 256 at 16 tokens a frame makes a period of 16 and so requires exactly 32
        // phases. When the product passes the engine's limit checkedSize yields no value, which
        // equals no number, so the description counts as inconsistent.
        consistent = checkedSize({period, 2}, PocketTtsSmallEngineLimits::phases) == state.mimiPhases;
    }
    // These two lengths must be positive whatever the phase arithmetic says; either one at 0
    // rejects the description.
    consistent = consistent && state.kvCacheLen > 0 && state.condPrefillTMax > 0;
    if (!consistent) throw PocketTTSError::processingFailed(smallStateInconsistency(state));
    return state;
}

// Checks types only, so a state made this way may hold values that load() would refuse; mimiPhase
// guards itself for that reason.
PocketTtsSmallStateInfo PocketTtsSmallStateInfo::fromJson(const json& d) {
    PocketTtsSmallStateInfo state;
    const json& functions = smallJsonMember(d, "functions");
    if (!functions.is_array()) smallJsonWrongType(functions, "functions", "a list of strings");
    // The names are kept as listed, in order and with any repeats, and unknown ones are not
    // refused.
    for (const json& name : functions) state.functions.push_back(smallJsonString(name, "functions"));
    state.kvCacheLen = smallJsonRequiredInteger(d, "kv_cache_len");
    state.condPrefillTMax = smallJsonRequiredInteger(d, "cond_prefill_t_max");
    state.mimiPhases = smallJsonRequiredInteger(d, "mimi_phases");
    state.mimiCapacity = smallJsonRequiredInteger(d, "mimi_capacity");
    state.mimiTokensPerFrame = smallJsonRequiredInteger(d, "mimi_tokens_per_frame");
    state.mimiConvIO = smallJsonShapeTable(d, "mimi_conv_io");
    state.mimiState = smallJsonShapeTable(d, "mimi_state");
    return state;
}

// An exact, case-sensitive match in the pack's own list of functions.
bool PocketTtsSmallStateInfo::hasFusedGenerateDecode() const {
    return std::find(functions.begin(), functions.end(), "generate_decode") != functions.end();
}

std::int64_t PocketTtsSmallStateInfo::mimiPhase(std::int64_t frame) const {
    // The guard avoids a division by zero in a state that did not pass through load(). A period of
    // 0 or a negative frame gives phase 0.
    const std::int64_t period = mimiTokensPerFrame > 0 ? mimiCapacity / mimiTokensPerFrame : 0;
    if (period <= 0 || frame < 0) return 0;
    // The first period uses each phase once; every later frame cycles through the second half.
    // With a period of 16, frame 5 has phase 5, frame 16 has 16, frame 35 has 16 + 3 = 19, and
    // frame 48 is back at 16. Phases 0 to 15 are not used again, and the result stays below 2 ×
    // period, the phase count that load() insists on.
    if (frame < period) return frame;
    return period + frame % period;
}

}  // namespace vocalith
