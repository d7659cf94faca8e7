#pragma once
// Fixtures for the Verdane stand-in kit (tests/support/standin/VerdaneKit.hpp): the nine bundles of
// a variant's model folder, on disk or on a loopback hub, and what the kit speaks for a chunk.
#include "Vocalith/TTS/Verdane/VerdaneConstants.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class LoopbackHub;

struct VerdaneKitScript {
    std::string encoderOutputType = "float32";  // of "m_p", "logs_p" and "logw"
    std::optional<std::string> shortOutput;     // an encoder output one value short
    std::vector<double> audioPrefix;            // the first samples of every synthesizer's audio
    std::optional<std::int64_t> nanAt;          // a NaN sample there
    std::optional<std::string> encoderLoadFailure;
};

nlohmann::json verdaneBundle(const std::string& fileName, vocalith::VerdaneVariant variant,
                             const VerdaneKitScript& script = {});
// The nine bundles in `folder` (the variant's model folder).
void writeVerdaneModels(const std::filesystem::path& folder, vocalith::VerdaneVariant variant,
                        const VerdaneKitScript& script = {});
// The same under "<variant>/" of "Quorvane/verdane-v2-coreml" at "main".
void serveVerdaneModels(LoopbackHub& hub, vocalith::VerdaneVariant variant, const VerdaneKitScript& script = {});

// The frames of each token: 1 + id mod 3 at speed 1, ceil(exp(ln(d − 0.5)) / speed) otherwise.
std::int64_t verdaneKitFrames(std::int32_t id, float speed = 1.0f);
// A chunk at noise scale 0: each token's id / 1000 over its frames of 256 samples, faded over
// min(120, n / 2) samples at both ends.
std::vector<float> verdaneKitStaircase(const std::vector<std::int32_t>& tokens, float speed = 1.0f);

}  // namespace testsupport
