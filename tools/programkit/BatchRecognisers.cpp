/*
 * Puts a vocabulary on disk as vocab.json in a folder created on demand, and turns runs of codes
 * into samples through the parakeet frame coding at kBlock samples a frame.
 */
#include "tools/programkit/BatchRecognisers.hpp"

#include "tools/programkit/parakeet/FrameCodedAudio.hpp"

#include <fstream>

namespace programkit::batch_kit {

namespace fs = std::filesystem;
using nlohmann::json;

void writeVocabulary(const fs::path& folder, const json& vocabulary) {
    fs::create_directories(folder);
    std::ofstream(folder / "vocab.json") << vocabulary.dump();
}

std::vector<float> render(const std::vector<std::pair<int, int>>& runs) {
    return programkit::parakeet::renderFrames(programkit::parakeet::frameCodes(runs), kBlock);
}

}  // namespace programkit::batch_kit
