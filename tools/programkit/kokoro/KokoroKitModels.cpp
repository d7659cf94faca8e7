/*
 * Loads the stage bundles that exist in a folder and hands the models out by stage, while keeping
 * a log of the requests.
 */
#include "tools/programkit/kokoro/KokoroKitModels.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

namespace programkit {

using vocalith::KokoroAneStage;

KokoroKitModels::KokoroKitModels(const std::filesystem::path& folder) {
    for (const KokoroAneStage stage : vocalith::allCases<KokoroAneStage>()) {
        const std::filesystem::path bundle = folder / std::string(vocalith::bundleName(stage));
        if (std::filesystem::exists(bundle)) models_[stage] = coreml::MLModel::load(bundle);
    }
}

std::shared_ptr<const coreml::MLModel> KokoroKitModels::model(KokoroAneStage stage) {
    // Logged before the lookup, so a request that throws for a missing bundle appears in asked()
    // too.
    asked_.push_back(stage);
    const auto found = models_.find(stage);
    if (found == models_.end())
        throw vocalith::KokoroAneError::modelNotLoaded(std::string(vocalith::bundleName(stage)));
    return found->second;
}

}  // namespace programkit
