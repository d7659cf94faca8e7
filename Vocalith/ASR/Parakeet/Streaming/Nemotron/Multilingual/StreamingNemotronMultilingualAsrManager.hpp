#pragma once
// The multilingual streaming Nemotron recogniser: buffers 16 kHz audio, cuts it into chunks of
// config().chunkSamples(), runs each through a prompt-conditioned cache-aware encoder and a greedy
// transducer decode (fused or bare models, chosen afresh at every step), and keeps the running
// transcript with token timings and the detected language. The next chunk, when already buffered,
// is encoded on a child thread while the current one decodes.
//
// Confined to one recursive mutex: every public operation runs alone, and the partial callback is
// called under it (it may call the accessors). A chunk that fails leaves the stream exactly as it
// was before it (caches, mel cache, encoder state, prefetch, transcript, language, frame base), so
// its retry equals a clean run; only the statistics count the attempt.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronVocabularyBias.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

// One loaded model set that several recognisers use at once; immutable, models shared by reference.
struct SharedNemotronMultilingualModels {
    std::shared_ptr<coreml::MLModel> encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
        jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    coreml::MLModelConfiguration mlConfiguration;
};

class StreamingNemotronMultilingualAsrManager {
public:
    static constexpr const char* logCategory = "NemotronMultilingualStreaming";
    // Width of one projected encoder frame, fixed by the model family.
    static constexpr int64_t projectionWidth = 640;
    static constexpr int maxSymbolsPerFrame = 10;
    static constexpr int64_t samplesPerEncoderFrame = 1280;
    // Encoder frames the batched joint scores at once (K), which sizes its input on every decode
    // window; the published joints take 4 to 8.
    static constexpr int64_t maxSpeculativeWindow = 64;
    static constexpr const char* noDecodePathMessage =
        "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

    struct DecodeStats {
        int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };

    // Never reset but for the two rescue counters.
    struct Statistics {
        uint64_t prepNanos = 0;
        uint64_t encNanos = 0;
        uint64_t decNanos = 0;
        int64_t chunkCount = 0;
        int64_t vadSkipCount = 0;
        int64_t specWindowsTotal = 0;
        int64_t specWindowsAllBlank = 0;
        int64_t specWindowsHitNonBlank = 0;
        int64_t detectedBlankSpanCount = 0;
        int64_t blankRescueCount = 0;
    };

    // What the next-chunk preparation hands back.
    struct PrefetchResult {
        std::shared_ptr<coreml::MLMultiArray> encoded;
        std::shared_ptr<coreml::MLMultiArray> encoderProj;  // may be null
        std::shared_ptr<coreml::MLMultiArray> cacheChannel, cacheTime, cacheLen;
        std::shared_ptr<coreml::MLMultiArray> newMelCache;
    };

    // No configuration: CPU and Neural Engine with low-precision GPU accumulation. Loads nothing.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // Loads a model folder: "metadata.json" (validated), "tokenizer.json", the encoder and the
    // optional decode models, each as ".mlmodelc" or else ".mlpackage" (compiled once and kept).
    // Throws ASRError::processingFailed for a missing "metadata.json" or encoder, or a metadata
    // value the recogniser cannot run with; the file, parser, tokenizer and model errors. Nothing
    // is rolled back; a model whose files the folder lacks keeps what an earlier load put there.
    void loadModels(const std::filesystem::path& from);

    // Takes the set's models, metadata, tokenizer and configuration by reference and builds only
    // this stream's state: reads no file, loads nothing, rebuilds no bias, runs no warm-up.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);
    // Loads every model of a variant folder once ("metadata.json", "tokenizer.json", the encoder,
    // the optional decode models); package bundles are compiled but not kept. Throws
    // ASRError::processingFailed for a missing metadata, encoder or decode path, the reader's,
    // tokenizer's and model errors.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& from, std::optional<coreml::MLModelConfiguration> configuration = std::nullopt);
    // "latin" for codes beginning with en, es, fr, it, pt or de (any case), else "multilingual".
    static std::string languageDirectory(const std::string& languageCode);
    // Fetches <root>/nemotron-multilingual/<group>/<chunkMs>ms from the hub (compiled bundles only)
    // unless cached; repairs a cached tokenizer with a second "<blank>". Returns the folder.
    static std::filesystem::path downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const DownloadProgressHandler& progressHandler = {});
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath);

    // Replaces the vocabulary and rebuilds the bias (an empty list removes it). Never throws.
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    bool hasVocabularyBias() const;
    bool hasDecoderJoint() const;
    // "VOCALITH_BIAS_LOG", read once per process: on for a non-empty value other than "0" and
    // "false" (any case).
    static bool nemotronBiasLogEnabled();
    static bool biasLogEnabledFor(const std::optional<std::string>& raw);

    // Replaces the callback; it gets the running text without language tags. It must not throw.
    void setPartialCallback(PartialTranscriptCallback callback);
    // Chooses the encoder prompt for the code (none: the default) and re-seeds when the forced
    // prefix is on; seeding failures are logged.
    void setLanguage(const std::optional<std::string>& code);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // An id outside int32 is refused with a warning and the prompt stays.
    void setPromptId(int64_t id);
    int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;

    // Converts and appends (needs no models). Throws the converter's errors; nothing is appended.
    void appendAudio(const platform::PcmBuffer& buffer);
    // Throws the converter's errors, ASRError::notInitialized before loading, CancellationError
    // before a chunk and a chunk's errors (the chunk stays pending). Returns "".
    std::string process(const platform::PcmBuffer& audioBuffer, std::stop_token stop = {});
    std::string process(std::span<const float> samples, std::stop_token stop = {});
    // Decodes every pending full chunk, then the rest padded with zeros, and returns the text of
    // the utterance (tidied when appendTerminalPunctuation is on). Model state, frame base and
    // detected language carry on. Throws as process(); after a failure nothing is snapshotted.
    std::string finish(std::stop_token stop = {});
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings(std::stop_token stop = {});
    // Also adopts the decoded language when none is detected yet.
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    DecodeStats lastDecodeStats() const;
    // A new stream on the loaded models; never throws (failures are logged).
    void reset();
    // reset(), then releases the encoder, bare models, tokenizer, extractors and state.
    void cleanup();

    NemotronMultilingualStreamingConfig config() const;
    coreml::MLModelConfiguration mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool enabled);
    Statistics statistics() const;
    int64_t processedChunks() const;
    int64_t absoluteFrameBase() const;
    std::size_t audioBufferCount() const;
    std::size_t audioBufferOffset() const;
    int64_t jointNoEncProjBatchedK() const;
    int64_t vadConsecutiveLowChunks() const;
    bool hasEncoderState() const;
    bool hasPrefetchedChunk() const;
    std::optional<std::filesystem::path> modelDirectory() const;

    // The configuration a model is loaded with: `base` itself unless the variable names a compute
    // unit ("CPU", "CPU_ONLY", "CPU_AND_GPU", "ALL", "CPU_AND_NE", any letter case), then a default
    // configuration with only that unit. An unknown value is logged and ignored.
    static coreml::MLModelConfiguration computeUnitOverride(const std::string& name,
                                                            const coreml::MLModelConfiguration& base,
                                                            const AppLogger& logger);
    // A backing for every fixed-shape output that is not a state or cache loopback; none when no
    // output qualifies.
    static std::optional<coreml::MLPredictionOptions> makePredictionOptions(
        const std::shared_ptr<coreml::MLModel>& model);
    static const std::set<std::string>& loopbackOutputNames();
    // K as the batched joint's "encoder_proj" input [1, K, 640] declares it; none when the shape
    // names no K of at least 1. Throws ASRError::processingFailed beyond maxSpeculativeWindow.
    static std::optional<int64_t> speculativeWindow(const coreml::MLModel& batchedJoint);
    // None when neither file exists, else the compiled bundle (compiling the package when needed).
    std::optional<std::filesystem::path> locateOptionalModelBundle(const std::filesystem::path& folder,
                                                                   const std::string& compiled,
                                                                   const std::string& uncompiled) const;
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // Array routines of the chunk pipeline. The mel routines take float32 [1, mels, F].
    static std::shared_ptr<coreml::MLMultiArray> prependMelCachePure(
        const std::shared_ptr<coreml::MLMultiArray>& melCache, const coreml::MLMultiArray& chunkMel,
        int64_t totalMelFrames, int64_t melFeatures, int64_t preEncodeCache);
    static std::shared_ptr<coreml::MLMultiArray> extractMelCachePure(const coreml::MLMultiArray& chunkMel,
                                                                     int64_t melFeatures, int64_t preEncodeCache);
    // Prepares a chunk without touching any recogniser: none when the gate finds it low or the
    // encoder leaves out an output the next chunk needs. Throws the extractor's and model's errors.
    static std::optional<PrefetchResult> runPrepAndEncoderPure(
        std::span<const float> samples, const std::shared_ptr<coreml::MLMultiArray>& melCacheForPrepend,
        const std::shared_ptr<coreml::MLMultiArray>& cacheChannel,
        const std::shared_ptr<coreml::MLMultiArray>& cacheTime, const std::shared_ptr<coreml::MLMultiArray>& cacheLen,
        int32_t promptId, int64_t totalMelFrames, int64_t melFeatures, int64_t preEncodeCache,
        const NemotronMelExtractor& melExtractor, const coreml::MLModel& encoder);
    // Frame copies through the source's strides; sources must be float32 and the destination must
    // hold the source's channel count (the pipeline checks both before calling).
    static void fillEncoderStep(coreml::MLMultiArray& into, const coreml::MLMultiArray& from, int64_t timeIndex);
    static std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(const coreml::MLMultiArray& from,
                                                                    int64_t timeIndex);
    static void fillEncoderProjStep(coreml::MLMultiArray& into, const coreml::MLMultiArray& from, int64_t timeIndex);
    static std::shared_ptr<coreml::MLMultiArray> extractEncoderProjStep(const coreml::MLMultiArray& from,
                                                                        int64_t timeIndex);
    // The first time step of "decoder_out" [1, H, U] as a new [1, H, 1] float32 array.
    static std::shared_ptr<coreml::MLMultiArray> sliceDecoderOutput(const coreml::MLMultiArray& decoderOut);
    // The index of the largest float32 element in storage-independent linear order, the lowest
    // among equals; NaN never wins, and nothing above −∞ gives 0.
    static int64_t findMaxIndex(const coreml::MLMultiArray& logits);

    enum class StepPath { b3b1, b2, b1, bare };

    // Blank-span rescue's view of an open span.
    struct OpenSpan {
        int64_t startFrame = 0;
        int64_t lastSpeechFrame = 0;
        int64_t preRollFrames = 0;
        bool overflowed = false;
    };
    struct MergedTranscript {
        std::vector<int64_t> ids;
        std::vector<TokenTiming> timings;
    };
    static constexpr std::size_t rescueSpanCap = 240000;
    static constexpr std::size_t rescuePreRollCap = 3840;
    // Rescue on: the switch allows it and the threshold is above 0 (NaN is not).
    static bool rescueActive();
    static bool containsLexicalContent(const std::string& text);
    static std::vector<int64_t> partialPublicationTokenIds(const std::vector<int64_t>& liveIds,
                                                           const std::vector<TokenTiming>& liveTimings,
                                                           const std::set<int64_t>& langTagTokenIds,
                                                           const std::optional<OpenSpan>& openSpan,
                                                           int64_t nextSpanStartFrame);
    static MergedTranscript mergeRescuedTokens(const std::vector<int64_t>& liveIds,
                                               const std::vector<TokenTiming>& liveTimings,
                                               const std::vector<int64_t>& rescuedIds,
                                               const std::vector<TokenTiming>& rescuedTimings,
                                               const std::set<int64_t>& langTagTokenIds, double spanStartSec);
    int64_t rescueFrameCursor() const;

private:
    struct ChunkRollback;
    struct StepResult {
        int64_t token = 0;
        std::shared_ptr<coreml::MLMultiArray> h, c;
    };
    struct DecodeWork {
        int32_t currentToken = 0;
        std::shared_ptr<coreml::MLMultiArray> currentH, currentC;
        std::vector<int64_t> newTokens;
    };

    bool hasDecodePath() const;
    void requireReady(bool needsTokenizer) const;
    void decodePending(std::stop_token stop);
    std::string finishLocked(std::stop_token stop);

    // The road of one chunk; the tracked step is where blank-span rescue wraps it.
    // A stop reaches into the chunk's encoder prediction: it ends it with platform::CancellationError,
    // the chunk rolled back.
    void processChunkTracked(std::span<const float> chunk, std::optional<std::span<const float>> nextChunkSamples,
                             const std::stop_token& stop = {});
    void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> nextChunkSamples,
                      const std::stop_token& stop = {});
    void runFrameLoop(const coreml::MLMultiArray& encoded, const std::shared_ptr<coreml::MLMultiArray>& encoderProj,
                      int64_t frames, DecodeWork& work);
    StepPath chooseStepPath(bool hasProjectionStep) const;
    StepResult runDecodeStep(StepPath path, const DecodeWork& work, const std::shared_ptr<coreml::MLMultiArray>& step,
                             const std::shared_ptr<coreml::MLMultiArray>& projStep, bool preallocate, bool drain);
    void emitToken(int64_t token, int64_t frame, StepResult&& state, DecodeWork& work);
    void runSpeculativeBlankDecodeV2(const coreml::MLMultiArray& encoded, const coreml::MLMultiArray& encoderProj,
                                     int64_t numEncoderFrames, const coreml::MLModel& decoder,
                                     const coreml::MLModel& jointBatched, DecodeWork& work);
    void drainAt(const coreml::MLMultiArray& encoded, const coreml::MLMultiArray& encoderProj, int64_t frame,
                 DecodeWork& work);
    // Row `row` of [1, K, 1, V] batched logits (float16 or float32): the row rule, then the bias.
    int64_t rowToken(const coreml::MLMultiArray& logits, int64_t row, int64_t blank);
    int64_t selectToken(const coreml::MLMultiArray& logits);
    void traceBiasFlip(int64_t plain, int64_t picked, float plainLogit, float pickedLogit) const;
    void rebuildVocabularyBias();
    void loadLogitsStepDecoderForVocabulary();
    void appendTokenTiming(int64_t tokenId, int64_t frameInChunk, const NemotronMultilingualTokenizer& tokenizer);
    static std::optional<std::string> tokenizerPiece(int64_t forId, const NemotronMultilingualTokenizer& tokenizer);
    void publishPartialTranscript(const PartialTranscriptCallback& callback, bool isFinal);
    void updateRescueSpans(std::span<const float> chunk, int64_t chunkStartFrame);
    void closeSpanAndMaybeRescue();
    void rescueDecode(const std::vector<float>& span, int64_t spanStartFrame, int64_t spanEndFrame);
    void resetRescueState();

    // The encoder caches and state, the mel cache, prefetched encodings and the decoder state, as
    // at the start of a stream (a rescue decodes its span from them too).
    void resetModelStates();
    // The above, the rescue bookkeeping and the last delivered partial.
    void resetStates();
    void preparePredictionBuffers();
    void applyForcedPrefixIfNeeded();
    bool encoderIsStateful() const;
    std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                            const std::string& uncompiled) const;
    std::shared_ptr<coreml::MLModel> loadModel(const std::filesystem::path& bundle, const char* computeUnitVariable);
    void warmupModels();

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{logCategory};

    // Models, assets and configuration.
    std::optional<NemotronMelExtractor> melExtractor_, prefetchMelExtractor_;
    std::shared_ptr<coreml::MLModel> encoder_, decoder_, joint_, decoderJoint_, decoderJointArgmax_,
        decoderJointNoEncProj_, jointNoEncProjBatched_;
    int64_t jointNoEncProjBatchedK_ = 8;
    AudioConverter audioConverter_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    NemotronMultilingualStreamingConfig config_;
    std::optional<std::filesystem::path> modelDirectory_;
    coreml::MLModelConfiguration mlConfiguration_;

    std::optional<coreml::MLPredictionOptions> encoderPredictionOptions_, decoderPredictionOptions_,
        jointPredictionOptions_, decoderJointPredictionOptions_, decoderJointArgmaxPredictionOptions_,
        decoderJointNoEncProjPredictionOptions_, jointNoEncProjBatchedPredictionOptions_;
    std::shared_ptr<coreml::MLMultiArray> encoderStepBuf_, encoderProjStepBuf_, tokenInputBuf_, tokenLenBuf_;

    // Audio buffer.
    std::vector<float> audioBuffer_;
    std::size_t audioBufferOffset_ = 0;

    // Streaming caches and decoder state.
    std::shared_ptr<coreml::MLMultiArray> cacheChannel_, cacheTime_, cacheLen_, melCache_, hState_, cState_;
    std::shared_ptr<coreml::MLState> encoderState_;
    int32_t lastToken_ = 13087;
    std::shared_ptr<coreml::MLMultiArray> prefetchedEncoded_, prefetchedEncoderProj_;

    // Transcript and timing.
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    int64_t absoluteFrameBase_ = 0;
    int64_t processedChunks_ = 0;
    std::optional<std::string> firstDetectedLanguage_;

    // Finish snapshot.
    std::vector<TokenTiming> lastFinishTokenTimings_;
    int64_t lastFinishTokenCount_ = 0;
    std::optional<std::string> lastFinishDetectedLanguage_;
    int64_t lastFinishProcessedChunks_ = 0;

    // Language, prompt and options.
    int32_t currentPromptId_ = 101;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    bool appendTerminalPunctuation_ = false;

    // Partial publication.
    PartialTranscriptCallback partialCallback_;
    int64_t partialPublicationSuppressionDepth_ = 0;
    std::optional<std::string> lastDeliveredPartialText_;

    int64_t vadConsecutiveLowChunks_ = 0;
    Statistics stats_;

    std::shared_ptr<coreml::MLMultiArray> encProjBatchReusable_;

    // Blank-span rescue.
    int64_t rescueFrameCursor_ = 0;
    bool rescueSpanOpen_ = false;
    int64_t rescueSpanStartFrame_ = 0, rescueSpanLastSpeechFrame_ = 0, rescueSpanSpeechWindows_ = 0,
            rescueSpanPreRollFrames_ = 0, rescueSilentWindowRun_ = 0;
    std::vector<float> rescueSpanAudio_;
    bool rescueSpanOverflowed_ = false;
    std::vector<float> rescuePreRollTail_;
    bool inBlankRescue_ = false;
    // The live chunk of the last tracked call was decoded (span tracking may still have failed).
    bool trackedChunkDecoded_ = false;
    std::vector<CustomVocabularyTerm> vocabularyTerms_;
    std::unique_ptr<NemotronVocabularyBias> vocabularyBias_;
};

}  // namespace vocalith
