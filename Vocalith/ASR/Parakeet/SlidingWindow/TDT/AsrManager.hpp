#pragma once
// The Parakeet TDT recognition engine: holds one installed model set and turns 16 kHz mono audio
// into an ASRResult — one 15 s model window through preprocessor, encoder and decoder, longer audio
// and disk-backed files through the chunk processor, or a live stream's windows against the tokens
// it has produced so far (transcribeChunk).
//
// Made as a std::shared_ptr (progress handlers hold it weakly). Calls may come from several
// threads at once: a short lock guards only reads and replacements of the installed fields, and
// every call works on a snapshot of them, so a model call never runs under a lock and the engine
// may be re-entered from inside its own calls. Two concurrent calls must not share one decoder
// state.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TokenVocabulary.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"
#include "Vocalith/Shared/Language.hpp"
#include "Vocalith/Shared/ProgressEmitter.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vocalith {

class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    struct WindowProgress {
        int index = 0;
        int windowCount = 0;
        double startSeconds = 0;
        double endSeconds = 0;
        std::string text;
        bool operator==(const WindowProgress&) const = default;
    };
    using WindowHandler = std::function<void(const WindowProgress&)>;

    // Bits of a length policy for one pass.
    enum InferenceLengthPolicy : int { encoderFull = 1, preprocessorFull = 2, trimmedTail = 4 };
    // The set options joined by "+" in the order above; "actual" when none is set.
    static std::string description(int policy);
    static const std::vector<int>& emptyDecodeRecoveryPolicies();

    struct ChunkResult {
        std::vector<int64_t> tokens;
        std::vector<int64_t> timestamps;  // window-relative frames
        std::vector<float> confidences;
        int64_t encoderSequenceLength = 0;
        int64_t droppedPreviousTokens = 0;
        bool operator==(const ChunkResult&) const = default;
    };

    // Installs `models` when given, fills the shared array cache for one window and opens a
    // progress session. Never fails.
    static std::shared_ptr<AsrManager> make(ASRConfig config = {}, std::optional<AsrModels> models = std::nullopt);

    // ---- Installed fields (each read or write is atomic on its own) ----------------------------
    std::shared_ptr<coreml::MLModel> preprocessorModel() const;
    void setPreprocessorModel(std::shared_ptr<coreml::MLModel> model);
    std::shared_ptr<coreml::MLModel> encoderModel() const;
    void setEncoderModel(std::shared_ptr<coreml::MLModel> model);
    std::vector<EncoderLadderFunction> encoderLadder() const;
    void setEncoderLadder(std::vector<EncoderLadderFunction> ladder);
    std::shared_ptr<coreml::MLModel> decoderModel() const;
    void setDecoderModel(std::shared_ptr<coreml::MLModel> model);
    std::shared_ptr<coreml::MLModel> jointModel() const;
    void setJointModel(std::shared_ptr<coreml::MLModel> model);
    std::optional<AsrModels> asrModels() const;
    void setAsrModels(std::optional<AsrModels> models);

    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    bool hasEncoderLadder() const;
    std::vector<double> encoderLadderSeconds() const;
    int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency; }
    bool melChunkContext() const;
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }
    bool seamGapRepair() const { return config_.seamGapRepair; }
    bool seamTimingRealignment() const { return config_.seamTimingRealignment; }
    double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds; }
    const ASRConfig& config() const { return config_; }

    // The installed vocabulary, shared: it stays as it is when another is installed.
    std::shared_ptr<const TokenVocabulary> vocabulary() const;
    // Installs `vocabulary` with its tables, made here once.
    void setVocabulary(std::unordered_map<int, std::string> vocabulary);
    std::set<int> punctuationTokenIds() const;
    void setPunctuationTokenIds(std::set<int> ids);
    // Empty output backings; the same object for every prediction of this engine.
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    void setWindowHandler(WindowHandler handler);
    // Calls the handler, when set, with the window's seconds and text.
    void reportWindow(int index, int windowCount, int64_t startFrame, int64_t endFrame,
                      const std::vector<int>& tokenIds) const;
    // A new engine sharing the installed set; none without one.
    std::shared_ptr<AsrManager> makeWorkerClone() const;
    // The open session's stream, opening one when none is open.
    std::shared_ptr<ProgressStream> transcriptionProgressStream();
    // A progress handler for long passes: holds the engine weakly, reports fractions limited to
    // [0, 1] into an active session.
    std::function<void(double)> progressHandler();

    bool isAvailable() const;
    void loadModels(AsrModels models);
    // Empties the shared array cache.
    void reset();
    // Releases the models and empties the shared array cache; vocabulary, punctuation, progress
    // session and window handler stay.
    void cleanup();

    // ---- Entry points --------------------------------------------------------------------------
    // ASRError::notInitialized without models, invalidAudioData below 0.3 s; otherwise the errors
    // of the pipeline. The decoder state is advanced in place.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    ASRResult transcribe(const platform::PcmBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // With streaming enabled a file estimated above streamingThreshold samples goes to
    // transcribeDiskBacked; a file whose rate or length gives no usable estimate raises
    // ASRError::processingFailed before any conversion.
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // One window of a live stream (at most 240000 samples; more raise ASRError::processingFailed
    // before any model call) against the stream's previous tokens and their global frames.
    ChunkResult transcribeChunk(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                const std::vector<int>& previousTokens,
                                const std::optional<std::vector<int64_t>>& previousTokenTimestamps,
                                int64_t globalFrameOffset, bool isLastChunk,
                                std::optional<Language> language = std::nullopt, int64_t stableTokenFloor = 0,
                                std::stop_token stop = {});

    std::string trailingWordText(const std::vector<int>& tokens) const;
    int64_t stableStreamingTokenCount(const std::vector<int>& tokens) const;

    // ---- Pipeline ------------------------------------------------------------------------------
    // One padded window: preprocessor, encoder (the ladder's shortest fitting function) and the
    // version's decoder, retried with other length policies when audible v3-family audio decodes
    // to nothing. The audio array always goes back to the shared array cache.
    std::pair<TdtHypothesis, int64_t> executeMLInferenceWithTimings(
        const std::vector<float>& samples, std::optional<int64_t> originalLength,
        std::optional<int64_t> actualAudioFrames, TdtDecoderState& decoderState, int64_t contextFrameAdjustment,
        bool isLastChunk, int64_t globalFrameOffset, std::optional<Language> language,
        std::optional<int64_t> emitTokensAfterGlobalFrame, std::optional<int64_t> initialTimeIndexOverride,
        std::stop_token stop = {});
    TdtHypothesis tdtDecodeWithTimings(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                                       int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                       const std::vector<float>& originalAudioSamples, TdtDecoderState& decoderState,
                                       int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
                                       std::optional<Language> language,
                                       std::optional<int64_t> emitTokensAfterGlobalFrame,
                                       std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop = {});
    // "audio_signal" (float32 [1, n], from the shared cache) and "audio_length" (int32 [1]).
    std::shared_ptr<coreml::MLFeatureProvider> preparePreprocessorInput(const std::vector<float>& samples,
                                                                        std::optional<int64_t> actualLength);
    std::shared_ptr<const coreml::MLFeatureProvider> prepareEncoderInput(
        const coreml::MLModel& encoder, const std::shared_ptr<const coreml::MLFeatureProvider>& preprocessorOutput,
        const coreml::MLFeatureProvider& originalInput) const;
    static std::shared_ptr<const coreml::MLFeatureProvider> slicingMel(
        const std::shared_ptr<const coreml::MLFeatureProvider>& provider, int64_t toFrames);
    static std::shared_ptr<const coreml::MLFeatureProvider> declaringFullMelLength(
        const std::shared_ptr<const coreml::MLFeatureProvider>& provider);
    static std::pair<std::vector<float>, int64_t> frameAlignedAudio(const std::vector<float>& samples,
                                                                    bool allowAlignment);

    static std::shared_ptr<coreml::MLMultiArray> createScalarArray(int64_t value, const std::vector<int64_t>& shape,
                                                                   coreml::MLMultiArrayDataType dataType);
    static std::shared_ptr<coreml::MLMultiArray> extractFeatureValue(const coreml::MLFeatureProvider& output,
                                                                     const std::string& key,
                                                                     const std::string& errorMessage);
    static std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> extractFeatureValues(
        const coreml::MLFeatureProvider& output, const std::vector<std::pair<std::string, std::string>>& keys);

    // ---- Results -------------------------------------------------------------------------------
    static std::string normalizedTimingToken(const std::string& piece);
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;
    ASRResult processTranscriptionResult(const std::vector<int>& tokenIds, const std::vector<int64_t>& timestamps,
                                         const std::vector<float>& confidences, const std::vector<int>& tokenDurations,
                                         int64_t encoderSequenceLength, int64_t audioSampleCount,
                                         double processingTime) const;
    // The same over `vocabulary`, for a call that keeps the one it began with.
    ASRResult processTranscriptionResult(const TokenVocabulary& vocabulary, const std::vector<int>& tokenIds,
                                         const std::vector<int64_t>& timestamps, const std::vector<float>& confidences,
                                         const std::vector<int>& tokenDurations, int64_t audioSampleCount,
                                         double processingTime) const;

    // ---- Word helpers over vocabulary pieces ---------------------------------------------------
    struct Word {
        std::string core;
        int64_t frame = 0;
        bool operator==(const Word&) const = default;
    };
    struct RedecodePlan {
        std::optional<int64_t> initialTimeIndexOverride;
        std::optional<int64_t> emitTokensAfterFrame;
        bool operator==(const RedecodePlan&) const = default;
    };
    struct SeamDecision {
        int64_t droppedPrevious = 0;
        int64_t droppedCurrent = 0;
        bool operator==(const SeamDecision&) const = default;
    };
    // A re-decode of the same audio lands on the same frame, give or take one; words repeated in
    // speech ("to … to") come a few frames apart. Every match that withdraws a window's tokens as
    // a re-emission of the stream's (the seam walk and the duplicate removal under a re-decode
    // plan) holds the frames to this.
    static constexpr int64_t reemissionFrameTolerance = 2;
    // Where a word of the window may begin beyond the previous output's span and still be its.
    static constexpr int64_t seamJitterFrames = 5;

    static bool isPunctuationPiece(const std::string& piece);
    static bool startsWordPiece(const std::vector<std::string>& pieces, size_t index);
    static size_t wordExtent(const std::vector<std::string>& pieces, size_t start);
    static std::string wordCore(std::span<const std::string> pieces);
    static std::vector<Word> words(const std::vector<std::string>& pieces, const std::vector<int64_t>& timestamps,
                                   size_t upTo);
    static std::vector<std::string> firstWordPieces(std::span<const std::string> pieces);
    static std::optional<size_t> trailingWordStartIndex(const std::vector<std::string>& pieces);
    static std::optional<size_t> redecodeWordStart(const std::vector<std::string>& pieces, int64_t stableTokenFloor);
    static RedecodePlan redecodePlan(bool redecode, const std::vector<int>& previousTokens,
                                     const std::optional<std::vector<int64_t>>& previousTokenTimestamps,
                                     int64_t globalFrameOffset, std::optional<int64_t> lastWordStartFrame);
    static int64_t reemittedStableWordHead(const std::vector<int>& previousTokens,
                                           const std::vector<int64_t>& previousTimestamps, int64_t wordStart,
                                           int64_t flooredStart, const std::vector<int>& currentTokens,
                                           const std::vector<int64_t>& currentTimestamps, int64_t frameTolerance);
    static SeamDecision reconcileFinalWindowSeam(
        const std::vector<int>& previousTokens, const std::vector<int64_t>& previousTimestamps,
        int64_t trailingWordStart, const std::vector<int>& currentTokens, const std::vector<int64_t>& currentTimestamps,
        const std::vector<std::string>& currentPieces, const std::vector<std::string>& previousPieces,
        const std::vector<std::string>& suppressedPieces, const std::vector<int64_t>& suppressedTimestamps,
        int64_t jitterFrames, int64_t frameTolerance);

    class Key {
        friend class AsrManager;
        Key() = default;
    };
    AsrManager(Key, ASRConfig config);

private:
    // What one call works with: the installed fields as they were when it began; the model set
    // and the vocabulary are shared, not copied.
    struct Installed {
        std::shared_ptr<const AsrModels> asrModels;
        std::shared_ptr<coreml::MLModel> preprocessor;
        std::shared_ptr<coreml::MLModel> encoder;
        std::vector<EncoderLadderFunction> ladder;
        std::shared_ptr<coreml::MLModel> decoder;
        std::shared_ptr<coreml::MLModel> joint;
        std::shared_ptr<const TokenVocabulary> vocabulary;
        std::set<int> punctuationTokenIds;
    };
    Installed snapshot() const;
    void install(const AsrModels& models);
    static bool isAvailable(const Installed& installed);

    std::pair<TdtHypothesis, int64_t> runInference(const Installed& installed, const std::vector<float>& samples,
                                                   int64_t validLength, std::optional<int64_t> actualAudioFrames,
                                                   int lengthPolicy, TdtDecoderState& decoderState,
                                                   int64_t contextFrameAdjustment, bool isLastChunk,
                                                   int64_t globalFrameOffset, std::optional<Language> language,
                                                   std::optional<int64_t> emitTokensAfterGlobalFrame,
                                                   std::optional<int64_t> initialTimeIndexOverride,
                                                   std::stop_token stop);
    TdtHypothesis decode(const Installed& installed, const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                         int64_t encoderSequenceLength, int64_t actualAudioFrames, TdtDecoderState& decoderState,
                         int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
                         std::optional<Language> language, std::optional<int64_t> emitTokensAfterGlobalFrame,
                         std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop) const;
    static std::string text(const std::unordered_map<int, std::string>& vocabulary, const std::vector<int>& tokenIds);
    static std::vector<std::string> pieces(const std::unordered_map<int, std::string>& vocabulary,
                                           const std::vector<int>& tokenIds);

    // The long-audio route (more than one model window, or a disk-backed file): the chunk
    // processor over `source`.
    ASRResult processLongAudio(const AudioSampleSource& source, int64_t totalSamples,
                               std::chrono::steady_clock::time_point startTime, std::optional<Language> language,
                               std::stop_token stop);

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    AudioConverter audioConverter_;
    coreml::MLPredictionOptions predictionOptions_;
    ProgressEmitter progressEmitter_;

    mutable std::mutex lock_;  // the fields below; never held across a model call
    std::shared_ptr<const AsrModels> asrModels_;
    std::shared_ptr<coreml::MLModel> preprocessorModel_;
    std::shared_ptr<coreml::MLModel> encoderModel_;
    std::vector<EncoderLadderFunction> encoderLadder_;
    std::shared_ptr<coreml::MLModel> decoderModel_;
    std::shared_ptr<coreml::MLModel> jointModel_;
    std::shared_ptr<const TokenVocabulary> vocabulary_ = TokenVocabulary::empty();
    std::set<int> punctuationTokenIds_;
    WindowHandler windowHandler_;
};

}  // namespace vocalith
