#pragma once
// LocalVQE speech enhancement: enhances a 16 kHz microphone signal against a far-end reference of
// the same length (silence when none is given). The manager holds one loaded model variant and
// nothing else that changes, so whole-signal calls may run at once: each works on a stream of its
// own (LocalVqeStream.hpp) that shares only the read-only model, and nothing carries over between
// calls. Streams from makeStream() outlive the manager if the caller keeps them.
#include "Vocalith/Enhancement/LocalVqeConfig.hpp"
#include "Vocalith/Enhancement/LocalVqeError.hpp"
#include "Vocalith/Enhancement/LocalVqeStream.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace vocalith {

class LocalVqeManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int hopSize = 256;
    static constexpr int outputDelaySamples = LocalVqeStream::outputDelaySamples;

    // Fetches (when needed) and loads the configured build through the model hub, under "Models"
    // in Application Support's "Vocalith". Hub, download and model errors pass through;
    // LocalVqeError::modelLoadingFailed when the bundle is not among the loaded models.
    explicit LocalVqeManager(const LocalVqeConfig& config, const DownloadProgressHandler& progressHandler = {},
                             std::stop_token stop = {});
    // Loads the configured build's compiled bundle from a local folder; no network. Throws
    // LocalVqeError::modelLoadingFailed with the path and the reason.
    LocalVqeManager(const LocalVqeConfig& config, const std::filesystem::path& modelDirectory);
    // Wraps a loaded model; its contract is checked by the first stream made on it.
    LocalVqeManager(const LocalVqeConfig& config, std::shared_ptr<coreml::MLModel> model);

    const LocalVqeConfig& config() const { return config_; }
    bool isAvailable() const { return model_ != nullptr; }

    // Exactly as many samples as `mic`, aligned with it. Throws LocalVqeError (notInitialized,
    // the stream's contract and processing errors, lengthMismatch for unequal counts) and
    // platform::CancellationError.
    std::vector<float> process(std::span<const float> mic, std::span<const float> reference, std::stop_token stop = {});
    // Against a silent reference.
    std::vector<float> process(std::span<const float> mic, std::stop_token stop = {});
    // Both files converted to 16 kHz mono; the reference is cut or padded with zeros to the
    // microphone's length, and silent when absent. Conversion errors pass through.
    std::vector<float> process(const std::filesystem::path& micURL,
                               const std::optional<std::filesystem::path>& referenceURL, std::stop_token stop = {});

    // A new stream on the loaded model. Throws notInitialized, or the stream's contract errors.
    std::unique_ptr<LocalVqeStream> makeStream() const;

private:
    static std::filesystem::path defaultBaseDirectory();

    AppLogger logger_{"LocalVqeManager"};
    const LocalVqeConfig config_;
    AudioConverter audioConverter_{static_cast<double>(sampleRate)};
    std::shared_ptr<coreml::MLModel> model_;
};

}  // namespace vocalith
