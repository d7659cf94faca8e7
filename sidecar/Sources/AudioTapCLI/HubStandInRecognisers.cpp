/*
 * Fetches and loads the model bundles of speech repositories through the model hub, and keeps the
 * results alive in small owning objects. One factory yields a recogniser that loads its tier's
 * bundles on request; the other yields a pair of functions, where the folder returned by the
 * download step is meant for the load step. Both use the default models folder and the hub's
 * default download settings.
 */
#include "sidecar/Sources/AudioTapCLI/HubStandInRecognisers.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace tandu {
namespace {

using vocalith::DownloadPhase;
using vocalith::DownloadProgress;
using vocalith::DownloadProgressHandler;
using vocalith::ModelHub;
using vocalith::Repo;

// Keeps only names ending in .mlmodelc, since a repository's required names may include files that
// are not model bundles: "a.mlmodelc" stays, "a.json" goes.
std::vector<std::string> bundleNames(Repo repo) {
    std::vector<std::string> names;
    for (const auto& name : vocalith::ModelNames::getRequiredModelNames(repo, std::nullopt))
        if (name.ends_with(".mlmodelc")) names.push_back(name);
    return names;
}

// Only transfers reach the caller: a cache hit reports nothing, as the recogniser does.
DownloadProgressHandler transfersOnly(DownloadProgressHandler handler) {
    return [handler = std::move(handler)](const DownloadProgress& progress) {
        if (!handler) return;
        // A listing always passes; a downloading report passes with 3 total files but not with 0,
        // and other phases are dropped.
        const bool transfer =
            progress.phase.kind == DownloadPhase::Kind::listing ||
            (progress.phase.kind == DownloadPhase::Kind::downloading && progress.phase.totalFiles > 0);
        if (transfer) handler(progress);
    };
}

class HubNemotronRecogniser final : public NemotronRecogniser {
public:
    // Only the compute units are taken from the configuration; without one, the CPU and Neural
    // Engine are used.
    HubNemotronRecogniser(std::optional<coreml::MLModelConfiguration> configuration, vocalith::NemotronChunkSize tier)
        : computeUnits_(configuration ? configuration->computeUnits : coreml::MLComputeUnits::cpuAndNeuralEngine),
          repo_(vocalith::repo(tier)) {}

    void loadModels(const DownloadProgressHandler& progressHandler) override {
        // models_ is assigned only after the hub returns, so a load that throws leaves the earlier
        // models in place.
        models_ = ModelHub::loadModels(
            repo_, bundleNames(repo_), vocalith::MLModelConfigurationUtils::defaultModelsDirectory(), computeUnits_,
            std::nullopt, vocalith::DownloadConfig::defaults(), transfersOnly(progressHandler));
    }

private:
    coreml::MLComputeUnits computeUnits_;
    Repo repo_;
    ModelHub::Models models_;
};

// Has no operations of its own: the loaded models live exactly as long as this object, which
// callers share by pointer.
class HubSlidingWindowModels final : public SlidingWindowModels {
public:
    explicit HubSlidingWindowModels(ModelHub::Models models) : models_(std::move(models)) {}

private:
    ModelHub::Models models_;
};

}  // namespace

NemotronRecogniserFactory hubNemotronRecogniserFactory() {
    return [](std::optional<coreml::MLModelConfiguration> configuration, vocalith::NemotronChunkSize tier) {
        // Building a recogniser loads nothing; that waits for loadModels.
        return std::make_unique<HubNemotronRecogniser>(std::move(configuration), tier);
    };
}

SlidingWindowModelLoader hubSlidingWindowModelLoader() {
    SlidingWindowModelLoader loader;
    loader.download = [](const DownloadProgressHandler& handler) {
        const auto root = vocalith::MLModelConfigurationUtils::defaultModelsDirectory();
        // Here and in the load step the handler goes to the hub unfiltered, unlike in the Nemotron
        // recogniser.
        ModelHub::download(Repo::parakeetV3, root, std::nullopt, {}, vocalith::DownloadConfig::defaults(), handler);
        return root;
    };
    loader.load = [](const std::filesystem::path& root,
                     const DownloadProgressHandler& handler) -> std::shared_ptr<SlidingWindowModels> {
        auto models =
            ModelHub::loadModels(Repo::parakeetV3, bundleNames(Repo::parakeetV3), root, coreml::MLComputeUnits::all,
                                 std::nullopt, vocalith::DownloadConfig::defaults(), handler);
        return std::make_shared<HubSlidingWindowModels>(std::move(models));
    };
    return loader;
}

}  // namespace tandu
