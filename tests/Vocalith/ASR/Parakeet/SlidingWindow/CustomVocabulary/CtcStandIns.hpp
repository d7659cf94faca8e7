#pragma once
// Stand-in CTC model sets whose detections are known in advance. Audio is made of 1280-sample
// blocks, each silent or carrying a code k (the block's first sample is k / 100). The mel stand-in
// ("test.ctcMel") gives one feature per block: the code of its first sample. The encoder stand-in
// ("test.ctcEncoder") gives 188 frames a window: frame t is high (raw score 20, others 0) on the CTC
// id its table gives the code of feature t, and on the blank (the last class) for silence or a code
// without an entry. Either layout ([1, T, V] or [1, V, 1, T]), float32 or float16, dense or with
// padded strides.
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::ctc {

inline constexpr int samplesPerBlock = 1280;
inline constexpr int framesPerWindow = 188;
inline constexpr float highScore = 20.0f;

// Registers both kinds (again: replaces them).
void registerCtcExecutors();

// The "audio_length" values the mel stand-in received, in order, since the last clear.
std::vector<int64_t> melAudioLengths();
void clearMelAudioLengths();

// One block per code (0: silence).
std::vector<float> codedAudio(const std::vector<int>& blockCodes);

struct MelOptions {
    bool rank2Audio = false;
    bool float16Audio = false;
    bool melLengthOutput = true;
    std::string featuresName = "melspectrogram_features";
    std::optional<int> fixedMelLength = std::nullopt;  // reported instead of the valid feature count
};
nlohmann::json melBundle(const MelOptions& options = {});

struct EncoderOptions {
    bool classMajor = false;  // [1, V, 1, T] instead of [1, T, V]
    bool float16 = false;
    int64_t padding = 0;  // extra elements after each row of the inner dimensions
    std::string outputName = "ctc_head_raw_output";
    bool alsoPlainOutput = false;  // also declare "ctc_head_output" (filled with zeros)
};
// `vocabularySize` pieces plus the blank; `table` maps codes to CTC ids.
nlohmann::json encoderBundle(int vocabularySize, const std::map<int, int>& table, const EncoderOptions& options = {});

// "vocab.json" for pieces 0…n-1.
std::string vocabJson(const std::vector<std::string>& pieces);
// A BPE "tokenizer.json" over the pieces (tools/harness/vocabulary/RescorerFixtures.hpp).
using harness::tokenizerJson;

// The tiny CTC set of the tests: pieces and merges that spell "▁cat", "▁dog", "▁kube", "r", "net",
// "es"; codes 1… are the ids + 1 of those pieces in that order.
struct TinySet {
    std::vector<std::string> pieces;
    std::vector<std::string> merges;
    std::map<int, int> table;  // code → CTC id
    int idOf(const std::string& piece) const;
    int codeOf(const std::string& piece) const { return idOf(piece) + 1; }
};
const TinySet& tinySet();

// Writes both bundles, "vocab.json" and "tokenizer.json" of the tiny set into `folder`.
void writeTinyFolder(const std::filesystem::path& folder, const MelOptions& mel = {},
                     const EncoderOptions& encoder = {});

}  // namespace testsupport::ctc
