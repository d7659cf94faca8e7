#pragma once
// Stand-in model folders of the Paraformer and SenseVoice recognisers over the batch kit's
// frame-coded audio (tools/programkit/BatchRecognisers.hpp).
#include "tools/programkit/BatchRecognisers.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace batch_kit {

void writeParaformerFolder(const std::filesystem::path& folder, const ParaformerOptions& options = {});
void writeSenseVoiceFolder(const std::filesystem::path& folder, const SenseVoiceOptions& options = {});

// A bundle whose one function gives the named outputs as the "zeros" kind does.
nlohmann::json zerosFunction(const nlohmann::json& inputs, const nlohmann::json& outputs);

}  // namespace batch_kit
