#pragma once
// Recordings that the streaming Nemotron engine transcribes exactly over stand-in models: piece k
// is a sine at the centre of mel band bands()[k] of the engine's own front end (bands 8 apart,
// about 390 Hz to 5.4 kHz), starting on an encoder-frame boundary (1280 samples), then silence.
// The stand-in encoder ("tone-encoder", tests/support/standin/NemotronToneExecutors.hpp) marks
// the frame where each tone starts, so a script gives the samples, the transcript and every
// token's start time. writeNemotronToneFolder() makes the model folder under the real file names.
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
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

// The end-of-utterance kit: the same pieces through the end-of-utterance recogniser. Tokens are
// stamped at the encoder frame where the tone starts (40 ms frames at 160 ms, else 80 ms), so a
// script's start times are its token times; the end-of-utterance token comes on the
// `eouAfter`-th silent frame after speech.
struct EouFolderOptions {
    bool fused = false;                   // add "decoder_joint_decision_fused.mlmodelc"
    bool burst = false;                   // a decision that never stops at a frame by itself
    int64_t eouAfter = 4;                 // silent frames after speech before the end-of-utterance token
    int64_t decoderSteps = 2;             // positions of "decoder" (the last is the real one)
    std::map<int, int64_t> tokenOf = {};  // pieces whose token is not their index
    std::vector<int64_t> missingFromVocabulary = {};
    // Fails the decision's (or fused model's) or the encoder's Nth prediction.
    std::optional<int64_t> failingDecisionPrediction = std::nullopt;
    std::optional<int64_t> failingEncoderPrediction = std::nullopt;
    // The bundles written as ML programs that the runtime runs (the kit's ToneProgramWriter.hpp); failures
    // belong to the stand-in and are refused.
    bool programs = false;
};
inline constexpr int64_t kEouBlank = 1026;
inline constexpr int64_t kEouToken = 1024;
inline constexpr double kEouThreshold = -6.0;

// Writes "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"
// and, as asked, "decoder_joint_decision_fused.mlmodelc".
void writeEouToneFolder(const std::filesystem::path& folder, vocalith::StreamingChunkSize size,
                        const EouFolderOptions& options = {});

// The unified kit: the same pieces through the unified recogniser, whose encoder votes on features
// normalised per bin over the window (a piece band's own tone stands out by about 1 there);
// tokens at the frame where the tone starts, probability 0.9.
inline constexpr double kUnifiedThreshold = 1.0;
struct UnifiedFolderOptions {
    vocalith::UnifiedEncoderPrecision precision = vocalith::UnifiedEncoderPrecision::int8;
    bool tokenProb = true;  // the decision declares "token_prob"
    bool burst = false;     // a decision that repeats the frame's token up to the cap
    std::optional<int64_t> failingEncoderPrediction = std::nullopt;
    std::optional<int64_t> failingDecisionPrediction = std::nullopt;
    bool offline = false;  // the offline encoder over 15 s windows instead of the streaming one
    // The bundles written as ML programs that the runtime runs (the kit's ToneProgramWriter.hpp); failures
    // belong to the stand-in and are refused.
    bool programs = false;
};

// Writes the streaming encoder of the configuration's context, the decoder, the joint decision,
// "vocab.json" and "metadata.json" under the family's names.
void writeUnifiedToneFolder(const std::filesystem::path& folder, const vocalith::UnifiedConfig& config,
                            const UnifiedFolderOptions& options = {});

}  // namespace testsupport
