#pragma once
// What the small-pack tests share: a pack of the small-pack kit on disk, its constants, an engine of
// either precision, and the counters the kit writes at the end of every frame.
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallEngine.hpp"
#include "tests/support/pocket/SmallPackWriter.hpp"
#include "tests/support/standin/PocketSmallKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <memory>
#include <vector>

namespace smallkit {

using vocalith::PocketTtsSmallMimiPrecision;

// The kit's counters of one frame: position, phase, first convolution, Mimi counter, cache tag sum.
struct FrameFields {
    float position = 0, phase = 0, conv = 0, mimi = 0, checksum = 0;
    bool operator==(const FrameFields&) const = default;
};

inline FrameFields fieldsOf(const std::vector<float>& audio) {
    const std::size_t first = audio.size() - coreml::standin::kPocketSmallAudioFields;
    return {audio[first], audio[first + 1], audio[first + 2], audio[first + 3], audio[first + 4]};
}

inline std::shared_ptr<const vocalith::PocketTtsSmallConstants> loadConstants(const std::filesystem::path& pack) {
    return std::make_shared<const vocalith::PocketTtsSmallConstants>(vocalith::PocketTtsSmallConstants::load(pack));
}

inline std::unique_ptr<vocalith::PocketTtsSmallEngine> makeEngine(
    const std::filesystem::path& pack, PocketTtsSmallMimiPrecision precision,
    std::shared_ptr<const vocalith::PocketTtsSmallConstants> constants = nullptr) {
    if (!constants) constants = loadConstants(pack);
    return std::make_unique<vocalith::PocketTtsSmallEngine>(
        vocalith::PocketTtsSmallModels::load(pack, coreml::MLComputeUnits::all, precision), std::move(constants));
}

inline const std::vector<PocketTtsSmallMimiPrecision>& bothPrecisions() {
    static const std::vector<PocketTtsSmallMimiPrecision> precisions{PocketTtsSmallMimiPrecision::fp16Fused,
                                                                     PocketTtsSmallMimiPrecision::fp32};
    return precisions;
}

// rows × dModel floats, each row tagged `tag` in column 0, every other value 0.25.
inline std::vector<float> taggedRows(std::int64_t rows, std::int64_t dModel, float tag) {
    std::vector<float> values(static_cast<std::size_t>(rows * dModel), 0.25f);
    for (std::int64_t r = 0; r < rows; ++r) values[static_cast<std::size_t>(r * dModel)] = tag;
    return values;
}

}  // namespace smallkit
