#include "tools/programkit/BatchRecognisers.hpp"

#include "tools/programkit/parakeet/FrameCodedAudio.hpp"

#include <fstream>

namespace batch_kit {

namespace fs = std::filesystem;
using nlohmann::json;

void writeVocabulary(const fs::path& folder, const json& vocabulary) {
    fs::create_directories(folder);
    std::ofstream(folder / "vocab.json") << vocabulary.dump();
}

std::vector<float> render(const std::vector<std::pair<int, int>>& runs) {
    return testsupport::parakeet::renderFrames(testsupport::parakeet::frameCodes(runs), kBlock);
}

}  // namespace batch_kit
