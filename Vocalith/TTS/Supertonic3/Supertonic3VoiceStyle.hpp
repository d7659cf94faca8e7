#pragma once
// A Supertonic-3 voice: the speaker conditioning read from a voice-style file, two fixed-shape
// float tensors ("style_ttl" for the text encoder and vector estimator, "style_dp" for the duration
// predictor), flattened. Immutable once loaded.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vocalith {

// The file as written: each component's three-level "data", its "dims" and its "type" label.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;
    };
    Component styleTtl;
    Component styleDp;

    // Every key required, other keys ignored; throws std::invalid_argument naming what is wrong.
    static Supertonic3VoiceStyleData decode(const nlohmann::json& json);
    nlohmann::json encode() const;
};

struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads and checks a voice-style file: voiceStyleLoadFailed when it cannot be read (the read
    // error) or decoded ("decode: …"), voiceStyleShapeMismatch for dims other than [1, 50, 256]
    // ("style_ttl", checked first) and [1, 8, 16] ("style_dp"). The name is the file's stem.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace vocalith
