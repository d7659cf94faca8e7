#pragma once
// A model source over the seven Kokoro stage bundles of a folder, as the kit's writers (programs of
// any size, or the tests' stand-ins) lay them out.
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace programkit {

// The models of a folder's bundles, loaded when made; a stage whose bundle is missing is not
// loaded and fails as the store does.
class KokoroKitModels : public vocalith::KokoroAneModelSource {
public:
    explicit KokoroKitModels(const std::filesystem::path& folder);
    std::shared_ptr<const coreml::MLModel> model(vocalith::KokoroAneStage stage) override;
    // The stages asked for, in order.
    const std::vector<vocalith::KokoroAneStage>& asked() const { return asked_; }

private:
    std::map<vocalith::KokoroAneStage, std::shared_ptr<const coreml::MLModel>> models_;
    std::vector<vocalith::KokoroAneStage> asked_;
};

}  // namespace programkit
