/*
 * Bridges vocalith's sliding-window manager to the recogniser interface through two factories, one
 * for recognisers and one for the model loader. The loader's load step wraps the model set in a
 * private type behind the SlidingWindowModels base, and a recogniser's loadModels unwraps it
 * again. Audio is then forwarded to the manager, and its updates come back through a stream
 * adapter that converts each one to the sidecar's own type.
 */
#include "sidecar/Sources/AudioTapCLI/SlidingWindowManagerRecogniser.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"

#include <stdexcept>

namespace tandu {

namespace {

class AsrSlidingWindowModels final : public SlidingWindowModels {
public:
    explicit AsrSlidingWindowModels(vocalith::AsrModels models) : models(std::move(models)) {}
    vocalith::AsrModels models;
};

class ManagerUpdateStream final : public SlidingWindowUpdateStream {
public:
    explicit ManagerUpdateStream(std::shared_ptr<vocalith::SlidingWindowAsrManager::UpdateStream> channel)
        : channel_(std::move(channel)) {}

    // An empty result means either that the channel has ended or that the wait was cancelled; the
    // caller cannot tell which from the value. Other exceptions pass through.
    std::optional<SlidingWindowTranscriptionUpdate> next(std::stop_token stop) override {
        try {
            auto update = channel_->next(stop);
            if (!update) return std::nullopt;
            return SlidingWindowTranscriptionUpdate{std::move(update->text), update->isConfirmed,
                                                    std::move(update->tokenTimings)};
        } catch (const platform::CancellationError&) {
            // Cancellation becomes an ordinary end of stream, so a reading loop stops without its
            // own handler.
            return std::nullopt;
        }
    }

private:
    std::shared_ptr<vocalith::SlidingWindowAsrManager::UpdateStream> channel_;
};

class ManagerRecogniser final : public SlidingWindowRecogniser {
public:
    explicit ManagerRecogniser(const SlidingWindowAsrConfig& c)
        : manager_(vocalith::SlidingWindowAsrManager::make(vocalith::SlidingWindowAsrConfig(
              c.chunkSeconds, c.hypothesisChunkSeconds, c.leftContextSeconds, c.rightContextSeconds,
              c.minContextForConfirmation, c.confirmationThreshold, std::nullopt, std::nullopt))) {}
    // The manager is held by shared_ptr, so releasing this reference need not destroy it; the
    // explicit cancel does not depend on who else holds it.
    ~ManagerRecogniser() override { manager_->cancel(); }

    void loadModels(std::shared_ptr<SlidingWindowModels> models) override {
        // The cast yields null for a null pointer as well as for another SlidingWindowModels
        // subclass, so both are rejected before the manager is touched.
        const auto* loaded = dynamic_cast<const AsrSlidingWindowModels*>(models.get());
        if (!loaded) throw std::invalid_argument("The sliding-window model set was not loaded by its loader");
        manager_->loadModels(loaded->models);
    }
    void startStreaming(vocalith::AudioSource source) override { manager_->startStreaming(source); }
    void streamAudio(const platform::PcmBuffer& buffer) override { manager_->streamAudio(buffer); }
    std::unique_ptr<SlidingWindowUpdateStream> transcriptionUpdates() override {
        return std::make_unique<ManagerUpdateStream>(manager_->transcriptionUpdates());
    }
    std::string finish() override { return manager_->finish(); }
    void cancel() override { manager_->cancel(); }

private:
    std::shared_ptr<vocalith::SlidingWindowAsrManager> manager_;
};

}  // namespace

SlidingWindowRecogniserFactory slidingWindowManagerFactory() {
    return [](const SlidingWindowAsrConfig& config) { return std::make_unique<ManagerRecogniser>(config); };
}

SlidingWindowModelLoader slidingWindowModelLoader() {
    SlidingWindowModelLoader loader;
    loader.download = [](const vocalith::DownloadProgressHandler& handler) {
        // Version and encoder precision must match those in the load step below, which reads the
        // same kind of model set from a folder.
        return vocalith::AsrModels::download(std::nullopt, false, vocalith::AsrModelVersion::v3,
                                             vocalith::ParakeetEncoderPrecision::int8, std::nullopt, handler);
    };
    loader.load = [](const std::filesystem::path& folder,
                     const vocalith::DownloadProgressHandler& handler) -> std::shared_ptr<SlidingWindowModels> {
        return std::make_shared<AsrSlidingWindowModels>(
            vocalith::AsrModels::load(folder, std::nullopt, vocalith::AsrModelVersion::v3,
                                      vocalith::ParakeetEncoderPrecision::int8, std::nullopt, handler));
    };
    return loader;
}

}  // namespace tandu
