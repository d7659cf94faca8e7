/*
 * Declares the stages that turn one long recording into an ASRResult, each handing plain value
 * types to the next. Planning methods return ChunkStartDecision lists, transcribeChunk yields
 * parallel lists for a window, tokenRecords zips them into Tokens, and mergeChunks joins two such
 * lists into one, so a whole recording becomes a left-to-right fold over its windows. Timestamps
 * are already global at that point, which lets lists from different windows be compared directly.
 * The non-static methods are const, and engines, decoder states and the stop token arrive as
 * arguments, so the state that decoding changes lives outside this object.
 */
#pragma once
// Audio of any length as overlapping model windows: planning where the windows lie, decoding them
// on a pool of engines, joining their token lists at the seams, refilling stretches of speech that
// the joining left empty, and the three-layout arbitration that can replace the fixed plan.
//
// Made for one request; its fields never change. Positions are samples at 16 kHz, a frame is 1280
// samples (0.08 s), timestamps are global frames.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"
#include "Vocalith/Shared/Language.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

// References and shared_ptr accept an incomplete type, so the engine's header stays out of this
// one. A source file that calls into the engine has to include AsrManager.hpp itself.
class AsrManager;
struct TokenVocabulary;

struct ChunkStartDecision {
    // First sample of the window's own audio; a warm-up lies before it. In dual decode a start of
    // 200960 with 8960 samples of warm-up reads from sample 192000 and passes frame 157 as
    // emitTokensAfterFrame.
    int64_t start = 0;
    // Says that a warm-up is wanted, not how long it is. Dual decode takes 8960 samples but no
    // more than start, so a window starting at 5120 gets 5120 and the read does not begin before
    // sample 0.
    bool useWarmupPrefix = false;
    bool pauseCut = false;
    bool operator==(const ChunkStartDecision&) const = default;
};

struct PlannedWindow {
    int64_t index = 0;
    int64_t start = 0;
    int64_t warmupSamples = 0;
    int64_t contextSamples = 0;
    int64_t chunkEnd = 0;
    int64_t audioEnd = 0;
    bool isLastChunk = false;
    bool operator==(const PlannedWindow&) const = default;
};

// The stretch of audio a window decoded, in global frames, with the warm-up counted in. As dual
// decode fills it, start 200960 with 8960 samples of warm-up gives decodeStart 150 rather than
// 157, and end 337.
struct WindowFrames {
    int64_t decodeStart = 0;
    // Dual decode rounds this down, so a partial last frame is not counted: audio ending at sample
    // 100000 gives 78, not 79.
    int64_t end = 0;
    static WindowFrames of(const PlannedWindow& window);
    bool operator==(const WindowFrames&) const = default;
};

// The ranges of the two windows that meet at a seam, given to mergeChunks as an optional. Dual
// decode supplies it only when the engine asks for seam timing realignment and the right-hand
// window belongs to the chosen plan.
struct SeamWindows {
    WindowFrames left;
    WindowFrames right;
};

class ChunkProcessor {
public:
    using Vocabulary = std::unordered_map<int, std::string>;
    using ProgressHandler = std::function<void(double)>;
    using Workers = std::vector<std::shared_ptr<AsrManager>>;

    struct TokenRecord {
        int64_t token = 0;
        // Because this is global, probeAgreement can subtract timestamps from two layouts directly
        // and a plain sort puts tokens of different windows in order. A window-relative value here
        // would break both.
        int64_t timestamp = 0;
        float confidence = 0;
        int64_t duration = 0;
        bool operator==(const TokenRecord&) const = default;
    };
    using Tokens = std::vector<TokenRecord>;

    struct IndexedToken {
        int64_t index = 0;
        TokenRecord token;
        double start = 0;
        double end = 0;
    };

    struct TaskResult {
        int64_t index = 0;
        Tokens tokens;
        int64_t workerIndex = 0;
    };

    // Dual decode does not take its sizes from here: it has a fixed window and warm-up length and
    // works out its own stride, so changing a Layout leaves that path as it was.
    struct Layout {
        int64_t chunkSamples = 0;
        int64_t strideSamples = 0;
        int64_t melContextSamples = 0;
        int64_t warmupPrefixSamples = 0;
        bool operator==(const Layout&) const = default;
    };

    struct BoundaryCandidate {
        int64_t start = 0;
        float score = 0;
        float medianScore = 0;
        bool operator==(const BoundaryCandidate&) const = default;
    };

    // One decoded window as four parallel lists.
    struct ChunkTokens {
        std::vector<int> tokens;
        std::vector<int64_t> timestamps;
        std::vector<float> confidences;
        std::vector<int> durations;
    };

    struct NeighborWord {
        std::string text;
        int64_t timestamp = 0;
        bool operator==(const NeighborWord&) const = default;
    };

    // Owns a copy of its samples instead of pointing into the source, so it can be decoded without
    // reading the source again.
    struct Placement {
        int64_t start = 0;
        std::vector<float> audio;
        bool isLastChunk = false;
    };

    // Carries all that recoverSeamGap knows about the gap. That method is static and cannot reach
    // sampleSource, so the audio to decode must already be in the placements when it is called.
    struct SeamGapProbe {
        int64_t gapStartFrame = 0;
        int64_t gapEndFrame = 0;
        // A gap may have no word before it, which is why this one is optional; the word after it
        // must be present.
        std::optional<NeighborWord> leadWord;
        NeighborWord tailWord;
        std::vector<Placement> placements;
    };

    // Holds a length, not an end, unlike WindowFrames; the end is start plus length.
    struct SampleSpan {
        int64_t start = 0;
        int64_t length = 0;
        bool operator==(const SampleSpan&) const = default;
    };

    // The source must outlive the processor.
    ChunkProcessor(const AudioSampleSource& sampleSource, int64_t totalSamples, AppLogger logger,
                   double overlapSeconds = 2.0, int64_t melContextSamples = 1280, int64_t noMelWarmupPrefixFrames = 0);

    // A reference member, like the const members below, rules out assignment, so another recording
    // needs a new processor.
    const AudioSampleSource& sampleSource;
    // Given by the caller, not asked of the source. decodeOneChunk clamps its reads to this count,
    // so samples beyond it are left out even if the source holds more.
    const int64_t totalSamples;
    const AppLogger logger;
    // Also sets how strictly dual decode compares layouts: the tolerance is half the overlap in
    // frames, so 2.0 s is 25 frames and integer division leaves 12.
    const double overlapSeconds;
    const int64_t melContextSamples;
    // Counted in frames while melContextSamples counts samples, so the two cannot be compared or
    // added without the factor 1280.
    const int64_t noMelWarmupPrefixFrames;

    // ---- The request ---------------------------------------------------------------------------
    ASRResult process(AsrManager& engine, std::chrono::steady_clock::time_point startTime,
                      const ProgressHandler& progressHandler, std::optional<Language> language,
                      std::stop_token stop = {}) const;
    // The engine first, then clones sharing its model set; empty for a count below 1 or when no
    // clone can be made.
    Workers makeWorkerPool(AsrManager& engine, int count) const;
    // Decodes `samples` (beginning with the context or warm-up) padded to maxModelSamples; frames
    // count from `chunkStart`, the audio position of samples[0]. More than maxModelSamples
    // samples raise ASRError::processingFailed.
    static ChunkTokens transcribeChunk(const std::vector<float>& samples, int64_t contextSamples, int64_t chunkStart,
                                       bool isLastChunk, AsrManager& engine, TdtDecoderState& decoderState,
                                       int64_t maxModelSamples, std::optional<Language> language,
                                       std::optional<int64_t> emitTokensAfterFrame,
                                       std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop = {});
    // The lists zipped; ASRError::processingFailed when timestamps or confidences are misaligned,
    // zero durations when theirs are.
    static Tokens tokenRecords(const ChunkTokens& lists);
    float adaptiveSpeechRmsThreshold() const;

    // ---- Planning ------------------------------------------------------------------------------
    Layout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    // Dual decode subtracts this from the window length and rounds the stride down to whole
    // frames, so the real overlap can be larger. With a window of 239360, a result of 32500 leaves
    // 206860, which becomes a stride of 206080 and an overlap of 33280.
    int64_t overlapSamples(int64_t forChunkSamples) const;
    std::vector<ChunkStartDecision> regularChunkStarts(int64_t strideSamples) const;
    // Must return at least one start, since dual decode reads the first element without a test.
    // Allowing the warm-up prefix may move the starts as well as set the flag, so callers have to
    // compare both.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                              bool canUseWarmupPrefix, bool preferLatePause) const;
    std::vector<float> frameEnergySums() const;
    std::optional<int64_t> latestPauseCut(int64_t previousStart, int64_t chunkSamples,
                                          const std::vector<float>& frameEnergySums) const;
    BoundaryCandidate bestBoundaryCandidate(int64_t targetFrame, int64_t searchRadiusFrames, int64_t previousStart,
                                            int64_t latestCoveredStart, int64_t halfEnergyWindowSamples) const;
    bool shouldUseWarmupPrefix(int64_t at) const;
    float boundaryEnergyScore(int64_t centeredAt, int64_t halfWindowSamples) const;
    // In dual decode this shortens only a window that reaches the end of the audio. With 500000
    // samples and speech ending at 460000, a window ending at 431360 is untouched, while one that
    // would run past 500000 stops at 460000.
    int64_t speechEndSamples() const;
    static std::vector<PlannedWindow> planWindows(const std::vector<ChunkStartDecision>& chunkStarts,
                                                  int64_t chunkSamples, int64_t strideSamples,
                                                  int64_t warmupPrefixSamples, int64_t melContextSamples,
                                                  int64_t totalSamples, int64_t speechEnd, bool endAligned,
                                                  bool pauseCutWindows);
    // decodeOneChunk takes a result different from defaultWarmupSamples as the sign of the final
    // window, so any other window must get its default back unchanged. A result above chunkStart
    // would make the read begin before sample 0.
    static int64_t lastChunkWarmupSamples(int64_t chunkStart, int64_t defaultWarmupSamples, int64_t chunkSamples,
                                          int64_t totalSamples, int64_t speechEndSamples);

    // ---- Merging -------------------------------------------------------------------------------
    Tokens mergeChunks(const Tokens& left, const Tokens& right,
                       const std::optional<std::set<int64_t>>& spliceSafeTokenIds,
                       const std::optional<std::unordered_map<int64_t, int64_t>>& caseVariantIds,
                       const std::optional<SeamWindows>& seam) const;
    // Dual decode calls this after sorting by timestamp, so that the list is in time order, and
    // only when more than one window was joined.
    Tokens collapseSeamWordDuplicates(const Tokens& tokens, const Vocabulary& vocabulary) const;
    static std::optional<std::set<int64_t>> spliceSafeTokenIds(const Vocabulary& vocabulary);
    static bool isSpliceSafePiece(const std::string& piece);
    static std::optional<std::unordered_map<int64_t, int64_t>> caseVariantCanonicalIds(const Vocabulary& vocabulary);
    static std::optional<size_t> wordInitialIndex(const Tokens& in, size_t endingAt, const std::set<int64_t>& safeIds);
    // Changes the list it is given, while mergeChunks and collapseSeamWordDuplicates leave their
    // input alone and return a new one.
    static bool popSeamWord(Tokens& from, const std::optional<std::set<int64_t>>& safeIds);

    // ---- Seam-gap repair -----------------------------------------------------------------------
    Tokens repairSeamGaps(const Tokens& in, const Workers& workers, int decoderLayers, int64_t maxModelSamples,
                          const std::vector<double>& ladderSeconds, double minGapSeconds, float speechRmsThreshold,
                          const std::optional<std::set<int64_t>>& spliceSafeTokenIds, const Vocabulary& vocabulary,
                          std::optional<Language> language, std::stop_token stop = {}) const;
    static Tokens recoverSeamGap(const SeamGapProbe& probe, AsrManager& worker, int decoderLayers,
                                 int64_t maxModelSamples, const std::optional<std::set<int64_t>>& spliceSafeTokenIds,
                                 const Vocabulary& vocabulary, std::optional<Language> language,
                                 std::stop_token stop = {});
    static int64_t seamGapMinGapFrames(double minGapSeconds,
                                       const std::optional<std::set<int64_t>>& spliceSafeTokenIds);
    static std::vector<SampleSpan> seamGapProbePlacements(int64_t gapStartSample, int64_t gapEndSample, bool isLongGap,
                                                          int64_t windowSamples, int64_t padSamples);
    static Tokens spliceCandidate(const ChunkTokens& window, int64_t gapStartFrame, int64_t gapEndFrame,
                                  const std::optional<NeighborWord>& leadWord, const NeighborWord& tailWord,
                                  const std::optional<std::set<int64_t>>& spliceSafeTokenIds,
                                  const Vocabulary& vocabulary);
    static bool isConfidentSplice(const Tokens& tokens);
    static NeighborWord neighborWord(const Tokens& in, int64_t from, int step,
                                     const std::optional<std::set<int64_t>>& spliceSafeTokenIds,
                                     const Vocabulary& vocabulary);
    static TokenRecord wordNeighbor(const Tokens& in, int64_t from, int step, const Vocabulary& vocabulary);
    static std::string comparableWord(const std::vector<int64_t>& ids, const Vocabulary& vocabulary);
    // Takes the list by value, so the caller's copy stays as it was unless it is moved in.
    static Tokens enforceMonotonicTimestamps(Tokens tokens);

    // ---- Dual decode ---------------------------------------------------------------------------
    ASRResult processWithDualDecodeArbitration(AsrManager& engine, const Workers& workers, int decoderLayers,
                                               int64_t maxModelSamples, std::optional<AsrModelVersion> modelVersion,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ProgressHandler& progressHandler, std::optional<Language> language,
                                               std::stop_token stop = {}) const;

    // The layout chosen from the probe tallies ('A', 'B' or 'C'), and the share of A's probe tokens
    // that the C list of the same window holds with the same id within `toleranceFrames`.
    static char arbitrateLayout(int64_t kA, int64_t kB, int64_t kC, float mA, float mB, float mC, float agree);
    static float probeAgreement(const std::vector<Tokens>& probeA, const std::vector<Tokens>& probeC,
                                int64_t toleranceFrames);

private:
    std::vector<float> read(int64_t offset, int64_t count) const;
    double meanSquare(int64_t begin, int64_t end) const;
    Tokens decodeOneChunk(int64_t chunkStart, int64_t chunkSamples, int64_t warmupSamples, int64_t speechEndSamples,
                          AsrManager& engine, int decoderLayers, int64_t maxModelSamples,
                          std::optional<Language> language, std::stop_token stop) const;
    Tokens mergeByMidpoint(const Tokens& left, const Tokens& right, double leftEndTime, double rightStartTime,
                           double frameDuration, const std::optional<std::set<int64_t>>& spliceSafeTokenIds) const;
    Tokens mergeUsingMatches(const std::vector<std::pair<size_t, size_t>>& matches,
                             const std::vector<IndexedToken>& overlapLeft,
                             const std::vector<IndexedToken>& overlapRight, const Tokens& left, const Tokens& right,
                             const std::optional<std::set<int64_t>>& spliceSafeTokenIds,
                             const std::optional<SeamWindows>& seam) const;
    // readyTime is taken by the caller before this runs; dual decode passes the moment when
    // merging has finished.
    ASRResult result(AsrManager& engine, const TokenVocabulary& vocabulary, const Tokens& tokens,
                     std::chrono::steady_clock::time_point startTime,
                     std::chrono::steady_clock::time_point readyTime) const;
};

}  // namespace vocalith
