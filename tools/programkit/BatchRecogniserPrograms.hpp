#pragma once
// The batch kit's Paraformer and SenseVoice model folders (the tests' BatchRecogniserFolders.hpp) as ML
// programs that the runtime runs: the bundles, features, types and shapes of the stand-in folders of
// the same options (the waveform, the encoders' speech and the alphas' rows flexible as their
// metadata declares, the outputs open where their extent follows the input), and the stand-ins'
// behaviour written out in ops. The preprocessor cuts the waveform into 960-sample blocks and rounds
// each block's RMS to its code; the Paraformer encoder keeps the valid frames' codes, the alphas fire
// on the first row of each run, the decoder gathers each fired code's token; the SenseVoice encoder
// gathers the language's four tags and each valid frame's token, cut to the valid length. So the
// recognisers transcribe the frame-coded recordings through the runtime exactly as through the
// stand-ins.
#include "tools/programkit/BatchRecognisers.hpp"

#include <filesystem>

namespace programkit::batch_kit {

// Padded rows belong to the stand-ins (a program's outputs are dense): asking for them throws
// std::invalid_argument, as does an encoder written as a package.
void writeParaformerProgramFolder(const std::filesystem::path& folder, const ParaformerOptions& options = {});
void writeSenseVoiceProgramFolder(const std::filesystem::path& folder, const SenseVoiceOptions& options = {});

}  // namespace programkit::batch_kit
