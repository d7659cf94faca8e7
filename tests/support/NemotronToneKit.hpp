#pragma once
// Recordings that the streaming Nemotron engine transcribes exactly over stand-in models: piece k
// is a sine at the centre of mel band bands()[k] of the engine's own front end (bands 8 apart,
// about 390 Hz to 5.4 kHz), starting on an encoder-frame boundary (1280 samples), then silence.
// The stand-in encoder ("tone-encoder", platform/coreml/standin/NemotronToneExecutors.hpp) marks
// the frame where each tone starts, so a script gives the samples, the transcript and every
// token's start time. writeNemotronToneFolder() makes the model folder under the real file names.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct TonePiece {
    int piece;
    double start;            // seconds, a multiple of 0.08
    double duration = 0.16;  // at least 0.16 s
};

class NemotronToneKit {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int64_t kBlank = 1024;
    static constexpr int64_t kErrorToken = 1023;  // "<ERR>": the checker saw carried state go wrong
    // A mel frame votes for the loudest piece band above this log-mel value (silence is -16.6).
    static constexpr double kThreshold = -6.0;

    NemotronToneKit();

    int pieceCount() const { return static_cast<int>(bands_.size()); }
    const std::vector<int64_t>& bands() const { return bands_; }
    // Piece k is token k.
    static int64_t token(int piece) { return piece; }
    const std::string& pieceText(int piece) const { return pieces_.at(static_cast<std::size_t>(piece)); }
    double frequency(int piece) const { return frequencies_.at(static_cast<std::size_t>(piece)); }

    // The script as mono samples at `sampleRate` (amplitude 0.5 tones), `seconds` long.
    std::vector<float> samples(const std::vector<TonePiece>& script, double seconds,
                               double sampleRate = kSampleRate) const;
    // What the engine should say and when each token starts.
    std::string text(const std::vector<TonePiece>& script) const;
    static std::vector<double> startTimes(const std::vector<TonePiece>& script);
    void writeWav(const std::filesystem::path& file, const std::vector<TonePiece>& script, double seconds) const;

    // "tokenizer.json": the pieces, "<ERR>" and a few unused ids.
    nlohmann::json vocabulary() const;

private:
    std::vector<int64_t> bands_;
    std::vector<double> frequencies_;
    std::vector<std::string> pieces_;
};

enum class NemotronMetadata {
    none,         // no "metadata.json": the engine takes the tier's built-in geometry
    emptyObject,  // "{}": the reader's defaults, the 1120 ms geometry
    full,         // the tier's geometry with small caches
};

struct NemotronFolderOptions {
    NemotronMetadata metadata = NemotronMetadata::full;
    bool fused = false;                        // add "decoder_joint.mlmodelc"
    bool checker = true;                       // the encoder checks the carried caches
    std::string encoderKind = "tone-encoder";  // "zeros": an encoder that computes nothing
    std::string jointKind = "onset-joint";     // "burst": a joint that never stops at a frame
    // Fails the joint's (or the fused model's) Nth prediction.
    std::optional<int64_t> failingJointPrediction = std::nullopt;
};

// The geometry the engine runs a folder written for `tier` with (no tier: 2240 ms).
vocalith::NemotronStreamingConfig nemotronToneGeometry(std::optional<vocalith::NemotronChunkSize> tier,
                                                       NemotronMetadata metadata);

// Writes a stand-in Nemotron model folder for the tier: "encoder/encoder_int8.mlmodelc",
// "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json", and as asked "metadata.json" and
// "decoder_joint.mlmodelc". Models are declared in the geometry nemotronToneGeometry gives.
void writeNemotronToneFolder(const std::filesystem::path& folder, std::optional<vocalith::NemotronChunkSize> tier,
                             const NemotronFolderOptions& options = {});

}  // namespace testsupport
