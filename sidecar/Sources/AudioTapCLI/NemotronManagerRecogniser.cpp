/*
 * Lets the sidecar drive a StreamingNemotronAsrManager through its own recogniser interface. Each
 * call is forwarded to a manager that the adapter holds by value, and the factory makes a new
 * adapter, hence a separate manager, every time it is called. The adapter adds no state and no
 * locking of its own, so callers must order their calls as the manager needs them.
 */
#include "sidecar/Sources/AudioTapCLI/NemotronManagerRecogniser.hpp"

#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

namespace tandu {
namespace {

class NemotronManagerRecogniser final : public NemotronStreamingRecogniser {
public:
    NemotronManagerRecogniser(std::optional<coreml::MLModelConfiguration> configuration,
                              vocalith::NemotronChunkSize tier)
        : manager_(std::move(configuration), tier) {}

    void loadModels(const vocalith::DownloadProgressHandler& progressHandler) override {
        // The two optional arguments stay unset; a caller of this interface can pass on only the
        // progress handler.
        manager_.loadModels(std::nullopt, std::nullopt, progressHandler);
    }
    void process(const platform::PcmBuffer& audioBuffer, std::stop_token stop) override {
        manager_.process(audioBuffer, std::move(stop));
    }
    std::vector<vocalith::TokenTiming> tokenTimings(std::size_t from) const override {
        return manager_.getTokenTimings(from);
    }
    std::int64_t chunkMs() const override { return manager_.config().chunkMs; }
    std::pair<std::string, std::vector<vocalith::TokenTiming>> finishWithTokenTimings() override {
        return manager_.finishWithTokenTimings();
    }
    std::string finish() override { return manager_.finish(); }
    void reset() override { manager_.reset(); }
    void setPartialCallback(std::function<void(const std::string&)> callback) override {
        manager_.setPartialCallback(std::move(callback));
    }

private:
    vocalith::StreamingNemotronAsrManager manager_;
};

}  // namespace

NemotronStreamingRecogniserFactory nemotronManagerFactory() {
    // Captures nothing, so the factory may be copied and kept freely. It only constructs the
    // recogniser; the caller still has to call loadModels.
    return [](std::optional<coreml::MLModelConfiguration> configuration, vocalith::NemotronChunkSize tier) {
        return std::make_unique<NemotronManagerRecogniser>(std::move(configuration), tier);
    };
}

}  // namespace tandu
