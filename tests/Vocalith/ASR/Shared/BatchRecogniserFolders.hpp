#pragma once
// Stand-in model folders of the Paraformer and SenseVoice recognisers over the batch kit's
// frame-coded audio (tools/programkit/BatchRecognisers.hpp).
#include "tools/programkit/BatchRecognisers.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace batch_kit {

void writeParaformerFolder(const std::filesystem::path& folder,
                           const programkit::batch_kit::ParaformerOptions& options = {});
void writeSenseVoiceFolder(const std::filesystem::path& folder,
                           const programkit::batch_kit::SenseVoiceOptions& options = {});

// A bundle whose one function gives the named outputs as the "zeros" kind does.
nlohmann::json zerosFunction(const nlohmann::json& inputs, const nlohmann::json& outputs);

// Replaces the model `model` of `folder` by a bundle of these inputs whose outputs are zeros.
void replaceModel(const std::filesystem::path& folder, const std::string& model, const nlohmann::json& inputs,
                  const nlohmann::json& outputs);

// A folder whose model `model` answers `outputs` instead of its own, and the message the recogniser's
// failure then carries.
struct SwappedModelCase {
    std::string name;
    std::string model;
    nlohmann::json inputs;
    nlohmann::json outputs;
    std::string message;
};

}  // namespace batch_kit
