/*
 * Reads, writes and checks the model configuration, and maps the quantization, estimator and voice
 * choices to their text names and back. Decoding checks only that the members exist and are
 * integers that fit an int. The range limits are in validate(), which decode() does not call, so
 * it has to run before anything divides by these values or sizes memory from them. Parsing a name
 * compares it with the rawValue of each listed value, so the spellings are kept in one place.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <stdexcept>

namespace vocalith {
namespace {

using nlohmann::json;

// The text in `where` goes into the message unchanged, so it brings its own leading space or is
// empty at the top level. The result refers into `object` and must not outlive it.
const json& supertonicObjectMember(const json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument("keyNotFound \"" + std::string(key) + "\"" + where);
    if (!found->is_object())
        throw std::invalid_argument("typeMismatch: \"" + std::string(key) + "\"" + where + " is not an object");
    return *found;
}

int supertonicIntegerMember(const json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument("keyNotFound \"" + std::string(key) + "\"" + where);
    // A number written as text, a fraction or one beyond the integer range is not an integer.
    if (found->is_number_integer()) {
        // Unsigned values are compared as unsigned: read as signed, 2^64 − 1 would become −1 and
        // pass as in range.
        const bool fits = found->is_number_unsigned() ? found->get<std::uint64_t>() <= 0x7fffffffULL
                                                      : found->get<std::int64_t>() >= -0x80000000LL &&
                                                            found->get<std::int64_t>() <= 0x7fffffffLL;
        if (fits) return static_cast<int>(found->get<std::int64_t>());
    }
    throw std::invalid_argument("typeMismatch: \"" + std::string(key) + "\"" + where + " is not an integer");
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(const json& document) {
    if (!document.is_object()) throw std::invalid_argument("typeMismatch: the top level is not an object");
    const json& ae = supertonicObjectMember(document, "ae", "");
    const json& ttl = supertonicObjectMember(document, "ttl", "");
    // The compile-time defaults never fill a gap: a missing key throws before the configuration is
    // returned.
    Supertonic3Config config;
    config.ae.sampleRate = supertonicIntegerMember(ae, "sample_rate", " in \"ae\"");
    config.ae.baseChunkSize = supertonicIntegerMember(ae, "base_chunk_size", " in \"ae\"");
    config.ttl.chunkCompressFactor = supertonicIntegerMember(ttl, "chunk_compress_factor", " in \"ttl\"");
    config.ttl.latentDim = supertonicIntegerMember(ttl, "latent_dim", " in \"ttl\"");
    return config;
}

// Uses the same key names as decode(), so decoding the result gives an equal configuration.
json Supertonic3Config::encode() const {
    return {{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
            {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}};
}

void Supertonic3Config::validate() const {
    constexpr long long maxRate = 384000;
    constexpr long long maxFrame = 65536;
    if (ae.sampleRate <= 0 || ae.sampleRate > maxRate)
        throw std::invalid_argument("sample_rate " + std::to_string(ae.sampleRate) + " is outside 1...384000");
    // Checked before the products, since two negative factors would multiply to a positive value
    // that could pass the limit.
    if (ae.baseChunkSize <= 0 || ttl.chunkCompressFactor <= 0 || ttl.latentDim <= 0)
        throw std::invalid_argument("base_chunk_size, chunk_compress_factor and latent_dim must be positive");
    // Widened before multiplying, because the product of two large ints can overflow an int. The
    // defaults give 512 × 6 = 3072 samples and 24 × 6 = 144 channels.
    if (static_cast<long long>(ae.baseChunkSize) * ttl.chunkCompressFactor > maxFrame ||
        static_cast<long long>(ttl.latentDim) * ttl.chunkCompressFactor > maxFrame)
        throw std::invalid_argument("a latent frame of more than 65536 samples or channels");
}

std::string_view rawValue(Supertonic3Quantization quantization) {
    switch (quantization) {
        case Supertonic3Quantization::int8: return "int8";
        case Supertonic3Quantization::int6: return "int6";
        case Supertonic3Quantization::int4: return "int4";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "int4";
}

std::optional<Supertonic3Quantization> supertonic3Quantization(std::string_view raw) {
    for (const auto q : allSupertonic3Quantizations)
        if (rawValue(q) == raw) return q;
    return std::nullopt;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind) {
        case Kind::dynamic: return "dyn-" + std::string(rawValue(quantization));
        case Kind::aneBucketed: return "ane-" + std::string(rawValue(quantization));
        case Kind::fp16Dynamic: return std::nullopt;
    }
    return std::nullopt;
}

std::string_view rawValue(Supertonic3Voice voice) {
    // Indexed by the enumerator's value, so the order must match the enum: m1 is 5 and gives "M1".
    // A value past the end makes at() throw std::out_of_range.
    static constexpr std::array<std::string_view, 10> names{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
    return names.at(static_cast<std::size_t>(voice));
}

std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(rawValue(voice)) + ".json"; }

std::optional<Supertonic3Voice> supertonic3Voice(std::string_view raw) {
    for (const auto voice : allSupertonic3Voices)
        if (rawValue(voice) == raw) return voice;
    return std::nullopt;
}

std::optional<Supertonic3Voice> supertonic3VoiceNamed(std::string_view name) {
    // Only the case is adjusted: "m3" finds M3, while a name with a stray space still gives none.
    return supertonic3Voice(platform::unicode::uppercased(name));
}

}  // namespace vocalith
