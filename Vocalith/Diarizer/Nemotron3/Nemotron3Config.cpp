/*
 * Maps preset names to chunk and memory sizes, and cuts a finished feature array into model
 * inputs. A configuration fixes the sizes of both the streaming state's arrays and the loader's
 * chunks, so the two have to be built from the same one. The loader then walks forward through
 * startFeat, one core at a time, until the frames to cover run out.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"

#include <algorithm>

namespace vocalith {
namespace {

const std::string kCompiled = ".mlmodelc";
const std::string kInt8Suffix = "-int8";

// Split graphs differ only in chunk length and file; with 32 encoder frames and 4 of right context
// the latency is (32 + 4) × 8 × 0.01 = 2.88 s.
Nemotron3Config split(int chunkLen, const std::string& file) {
    return Nemotron3Config(chunkLen, 0, 4, 40, 264, 40, file, true);
}

}  // namespace

Nemotron3Config::Nemotron3Config(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen,
                                 int spkcacheLen, int spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

// The numbers run chunk, left context, right context, FIFO, speaker cache, update period, in
// encoder frames. Here (340 + 40) × 8 × 0.01 gives 30.4 s of latency, against (3 + 1) × 0.08 =
// 0.32 s for ultraLow.
const Nemotron3Config Nemotron3Config::offline(340, 0, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc", false);
const Nemotron3Config Nemotron3Config::low(9, 0, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false);
const Nemotron3Config Nemotron3Config::veryLow(6, 0, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false);
const Nemotron3Config Nemotron3Config::ultraLow(3, 0, 1, 264, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc", false);
const Nemotron3Config Nemotron3Config::fast(9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc", false);
const Nemotron3Config Nemotron3Config::efficient(48, 0, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc",
                                                 false);
const Nemotron3Config Nemotron3Config::fast24(24, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc", false);
const Nemotron3Config Nemotron3Config::fast32(32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc", false);
const Nemotron3Config Nemotron3Config::fast128(128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc", false);

// Resolves an "-int8" name by looking up the rest of it and renaming the file in the returned
// copy, so the shared presets stay unchanged. An unknown base falls through to the exact
// comparisons below and ends as nullopt.
std::optional<Nemotron3Config> Nemotron3Config::preset(const std::string& named) {
    if (named.ends_with(kInt8Suffix)) {
        if (auto base = preset(named.substr(0, named.size() - kInt8Suffix.size()))) {
            std::string& file = base->modelFileName;
            // The replacement itself contains ".mlmodelc", so the search resumes 14 characters on,
            // the length of "_int8.mlmodelc"; resuming at the same place would match again without
            // end.
            for (size_t at = file.find(kCompiled); at != std::string::npos; at = file.find(kCompiled, at + 14))
                file.replace(at, kCompiled.size(), "_int8.mlmodelc");
            return base;
        }
    }
    struct Named {
        const char* name;
        const Nemotron3Config* config;
    };
    static const Named presets[] = {
        {"offline", &offline}, {"low", &low},       {"verylow", &veryLow}, {"ultra", &ultraLow},      {"fast", &fast},
        {"fast24", &fast24},   {"fast32", &fast32}, {"fast128", &fast128}, {"efficient", &efficient},
    };
    for (const Named& p : presets)
        if (named == p.name) return *p.config;
    if (named == "fast32-split") return split(32, "Nemotron3Diarizer_s32_split.mlmodelc");
    if (named == "fast32-split-w8a8") return split(32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc");
    if (named == "c128-split") return split(128, "Nemotron3Diarizer_c128_split.mlmodelc");
    if (named == "c128-split-w8a8") return split(128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc");
    if (named == "c192-split") return split(192, "Nemotron3Diarizer_c192_split.mlmodelc");
    if (named == "c256-split") return split(256, "Nemotron3Diarizer_c256_split.mlmodelc");
    return std::nullopt;
}

// Widening to size_t before multiplying keeps the products out of int. With the default dimensions
// a 264-frame cache takes 264 × 512 embedding values and 264 × 8 probabilities.
Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(static_cast<size_t>(config.spkcacheLen) * static_cast<size_t>(config.preEncoderDims), 0.0f),
      spkcachePreds(static_cast<size_t>(config.spkcacheLen) * static_cast<size_t>(config.numSpeakers), 0.0f),
      fifo(static_cast<size_t>(config.fifoLen) * static_cast<size_t>(config.preEncoderDims), 0.0f),
      fifoPreds(static_cast<size_t>(config.fifoLen) * static_cast<size_t>(config.numSpeakers), 0.0f) {}

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq,
                                               int featLength, int featSeqLength)
    : lcMel(config.chunkLeftContext * config.subsamplingFactor),
      rcMel(config.chunkRightContext * config.subsamplingFactor),
      coreMel(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures),
      capacityMel(config.chunkMelFrames()),
      featSeq(std::move(featSeq)),
      featLength(featLength),
      featSeqLength(featSeqLength) {}

// Cores follow each other without overlap; only the context is shared. With a core of 72, a right
// context of 32 and 200 frames to cover, the cores are 0–72, 72–144 and 144–200, the last with no
// right context. A core of zero must stop here, since startFeat would never advance.
std::optional<Nemotron3FeatureLoader::Chunk> Nemotron3FeatureLoader::next() {
    if (startFeat >= featLength || coreMel <= 0) return std::nullopt;
    const int end = std::min(featLength, startFeat + coreMel);
    const int left = std::min(lcMel, startFeat);
    const int right = std::min(featLength - end, rcMel);
    const size_t width = static_cast<size_t>(melFeatures);
    // Only frames the array holds are copied; the rest of the chunk is zero.
    const size_t available = featSeq.size() / width;
    const size_t first = static_cast<size_t>(startFeat - left);
    const size_t last = std::min(static_cast<size_t>(end + right), available);
    std::vector<float> features;
    if (last > first) features.assign(featSeq.begin() + first * width, featSeq.begin() + last * width);
    if (features.size() < static_cast<size_t>(capacityMel) * width)
        features.resize(static_cast<size_t>(capacityMel) * width, 0.0f);
    // Counts real audio from the start of the left context, so padding frames that lie within
    // featLength are left out. If only 190 of those 200 frames are real, the last chunk's length
    // is 46, not 56.
    const int length = std::max(0, std::min(end + right - (startFeat - left), featSeqLength - startFeat + left));
    startFeat = end;
    return Chunk{std::move(features), length, left, right};
}

}  // namespace vocalith
