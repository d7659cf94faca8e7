#pragma once
// The streaming Mimi decoder: one 32-value latent in, 1,920 samples at 24 kHz out, with state
// tensors that each call returns and the next takes. The state runs on across chunks (and texts of
// a session) and is never reset in between.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFeatureDiscovery.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith::PocketTtsSynthesizer {

// Each state INPUT name → its tensor: float32 as built here, afterwards the model's own arrays,
// shared and passed back without a copy.
struct MimiState {
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> tensors;
};

// Caps the elements of one state tensor that a model description may ask for; the real decoder's
// largest (an attention cache) holds 256,000.
inline constexpr std::int64_t mimiStateElementLimit = std::int64_t{1} << 26;

// Zeros, or "constants_bin/mimi_init_state/<name>.bin" when its size is exactly the tensor's
// (little-endian float32, row-major). A file of another size is ignored; one that cannot be read
// (a pipe, a device, a folder) or shrinks while it is read fails with the file system's error.
MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);

// Checks every mapped state tensor before the model runs; the state is updated pair by pair. A stop
// reaches into the prediction: it ends with platform::CancellationError, the state untouched.
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const coreml::MLModel& model,
                                  const PocketTtsMimiKeys& mimiKeys, const std::stop_token& stop = {});

}  // namespace vocalith::PocketTtsSynthesizer
