#pragma once
// The speech-output half of an audio-language-model pack: the depth decoder that turns a backbone
// hidden state into one frame of twelve codebook codes, the codec decoder that turns frames into
// 24 kHz samples, the codebook embedding that feeds a frame back to the backbone, and the codec's
// linear head with its inverse-transform basis.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/host/MappedFile.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace vocalith {

namespace LFM3AudioSpeech {
inline constexpr int codebooks = 12;
inline constexpr int codesPerBook = 2017;  // 2,016 audio codes, then the end-of-audio code
inline constexpr int endOfAudio = 2016;
inline constexpr int tableRows = codebooks * codesPerBook;  // codebook-major (codebook, code) rows
inline constexpr int depthWidth = 1024;
inline constexpr int backboneWidth = 2048;
inline constexpr std::uint64_t depthTableBytes = std::uint64_t(tableRows + 1) * depthWidth * 2;  // + the mask row
inline constexpr std::uint64_t codebookTableBytes = std::uint64_t(tableRows) * backboneWidth * 2;
}  // namespace LFM3AudioSpeech

// The codec's linear head (512 latents to 641 log-magnitudes and 641 phases) and the basis that
// makes one spectrum row's inverse real DFT of size 1,280, times the window, a single row product.
struct LFM3AudioCodecHead {
    static constexpr int latents = 512;
    static constexpr int outputs = 1282;
    static constexpr int bins = 641;
    static constexpr int size = 1280;
    static constexpr std::uint64_t fileValues = std::uint64_t(outputs) * latents + outputs + size;

    std::vector<float> linearWeight;  // outputs × latents, row-major by output
    std::vector<float> linearBias;    // outputs
    std::vector<float> basis;         // outputs × size
    std::vector<float> window;        // size

    // Reads exactly fileValues float32 values; LFM3AudioTables' errors for a missing or mis-sized file.
    explicit LFM3AudioCodecHead(const std::filesystem::path& url);
    // The head from the file's values (weights, bias, window); invalidModel when the count differs.
    static LFM3AudioCodecHead fromValues(const std::vector<float>& values);

private:
    LFM3AudioCodecHead() = default;
    void prepare(const std::vector<float>& values);
};

struct LFM3AudioSpeechModels {
    struct CoreMLDepth {
        std::shared_ptr<coreml::MLModel> depthIn;
        std::shared_ptr<coreml::MLModel> depthPass;
        std::shared_ptr<platform::MappedFile> tables;
    };
    // A depth decoder of the other backend: nothing here reads its bundle.
    struct CoreAIDepth {
        std::filesystem::path bundle;
    };
    using Depth = std::variant<CoreMLDepth, CoreAIDepth>;

    Depth depth;
    std::map<int, std::shared_ptr<coreml::MLModel>> codec;  // by frames per call: 1, 4, 25
    std::shared_ptr<platform::MappedFile> codebook;
    std::shared_ptr<LFM3AudioCodecHead> codecHead;

    // Loads the codec functions, then the depth decoder and its tables (unless coreAIDepth names the
    // other backend's bundle), the codebook embedding and the codec head; the first failure is rethrown.
    static LFM3AudioSpeechModels load(const std::filesystem::path& folder,
                                      const std::optional<std::filesystem::path>& coreAIDepth,
                                      const LFM3AudioComputeUnits& computeUnits);
};

}  // namespace vocalith
