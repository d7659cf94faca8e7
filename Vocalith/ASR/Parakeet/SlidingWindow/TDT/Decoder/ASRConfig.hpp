#pragma once
// Settings of the Parakeet engine and of its token-and-duration decoder.
#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

struct TdtConfig {
    bool includeTokenDuration = true;  // carried along; decoding always produces durations
    int maxSymbolsPerStep = 10;        // tokens emitted before time must advance; also the flush's step limit
    std::vector<int> durationBins{0, 1, 2, 3, 4};  // frames advanced per duration class
    int blankId = 8192;                            // version-3 models; the engine substitutes its model's
    int boundarySearchFrames = 20;                 // start positions searched by de-duplication
    int maxTokensPerChunk = 150;                   // most tokens one decoding call produces
    int consecutiveBlankLimit = 5;                 // blanks in a row that end the last chunk's flush

    static TdtConfig defaults() { return {}; }
    bool operator==(const TdtConfig&) const = default;
};

struct ASRConfig {
    int sampleRate = 16000;
    TdtConfig tdtConfig;
    int encoderHiddenSize = 1024;  // the engine substitutes the loaded model's width
    int parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    int64_t streamingThreshold = 480000;  // samples above which a file is read from disk
    std::optional<bool> melChunkContextOverride;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 0.5;
    bool seamTimingRealignment = true;

    ASRConfig() = default;
    // Stores max(1, parallelChunkConcurrency) and max(0.5, seamGapRepairMinGapSeconds) (NaN gives
    // 0.5); every other value unchanged. `melChunkContext` becomes melChunkContextOverride.
    ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
              bool streamingEnabled, int64_t streamingThreshold, std::optional<bool> melChunkContext,
              bool dualDecodeArbitration, bool seamGapRepair, double seamGapRepairMinGapSeconds,
              bool seamTimingRealignment);

    static ASRConfig defaults() { return {}; }

    // The override when set, else true.
    bool melChunkContext() const { return melChunkContextOverride.value_or(true); }

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace vocalith
