/*
 * Checks the settings of the Parakeet decoder and the state it carries from one call to the next.
 * The configuration tests pin the defaults and the values the constructor corrects, and the
 * mapping tests pin how a duration class becomes a number of frames. The state tests are about
 * ownership: a plain copy shares its arrays with the source, from() makes separate ones, and
 * update() swaps in the arrays a model returned. Allocation failure has two outcomes, an exception
 * from the constructor and the end of the process from make().
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using vocalith::ASRConfig;
using vocalith::ASRError;
using vocalith::TdtConfig;
using vocalith::TdtDecoderState;

// Calls the full constructor with the default values written out, leaving three arguments open.
// The arguments are positional and several are neighbouring bools, so a swapped pair would still
// compile. When a default changes, the literals here must change with it or the comparison at the
// end of DefaultValues fails.
ASRConfig configWith(int concurrency, double minimumGap, std::optional<bool> melContext = std::nullopt) {
    return ASRConfig(16000, TdtConfig::defaults(), 1024, concurrency, true, 480000, melContext, false, true, minimumGap,
                     true);
}

TEST(ParakeetASRConfig, DefaultValues) {
    const ASRConfig config = ASRConfig::defaults();
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.encoderHiddenSize, 1024);
    EXPECT_EQ(config.parallelChunkConcurrency, 4);
    EXPECT_TRUE(config.streamingEnabled);
    EXPECT_EQ(config.streamingThreshold, 480000);
    // Unset is a third state beside true and false; melChunkContext() then answers true.
    EXPECT_FALSE(config.melChunkContextOverride.has_value());
    EXPECT_FALSE(config.dualDecodeArbitration);
    EXPECT_TRUE(config.seamGapRepair);
    EXPECT_EQ(config.seamGapRepairMinGapSeconds, 0.5);
    EXPECT_TRUE(config.seamTimingRealignment);
    const TdtConfig& tdt = config.tdtConfig;
    EXPECT_TRUE(tdt.includeTokenDuration);
    EXPECT_EQ(tdt.maxSymbolsPerStep, 10);
    // With these bins a class index equals its duration, so the default list alone cannot show
    // that a lookup takes place.
    EXPECT_EQ(tdt.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(tdt.blankId, 8192);
    EXPECT_EQ(tdt.boundarySearchFrames, 20);
    EXPECT_EQ(tdt.maxTokensPerChunk, 150);
    EXPECT_EQ(tdt.consecutiveBlankLimit, 5);
    EXPECT_EQ(configWith(4, 0.5), config) << "the full constructor with the defaults gives the defaults";
}

TEST(ParakeetASRConfig, ConstructorClampsConcurrencyAndGap) {
    struct Case {
        int concurrency;
        double gap;
        int storedConcurrency;
        double storedGap;
    };
    // Concurrency is raised to at least 1 and the gap to at least 0.5. NaN needs care, as
    // comparisons with it are false: std::max(NAN, 0.5) would return NaN, while std::max(0.5, NAN)
    // returns 0.5. Positive infinity is above the minimum and stays.
    for (const Case& c : {Case{0, 0.2, 1, 0.5}, Case{-3, 0.8, 1, 0.8}, Case{6, NAN, 6, 0.5}, Case{1, -INFINITY, 1, 0.5},
                          Case{2, INFINITY, 2, INFINITY}}) {
        const ASRConfig config = configWith(c.concurrency, c.gap);
        EXPECT_EQ(config.parallelChunkConcurrency, c.storedConcurrency) << c.concurrency;
        EXPECT_EQ(config.seamGapRepairMinGapSeconds, c.storedGap) << c.gap;
    }
}

TEST(ParakeetASRConfig, MelChunkContextFollowsTheOverride) {
    EXPECT_TRUE(configWith(4, 0.5).melChunkContext());
    EXPECT_TRUE(configWith(4, 0.5, true).melChunkContext());
    EXPECT_FALSE(configWith(4, 0.5, false).melChunkContext());
    EXPECT_EQ(configWith(4, 0.5, false).melChunkContextOverride, std::optional<bool>(false));
}

TEST(ParakeetDurationMapping, IndexSelectsABinOrFails) {
    const std::vector<int> bins = TdtConfig::defaults().durationBins;
    EXPECT_EQ(vocalith::TdtDurationMapping::mapDurationBin(2, bins), 2);
    EXPECT_EQ(vocalith::TdtDurationMapping::mapDurationBin(4, bins), 4);
    // Bins that differ from their indexes show that the list is read: index 1 of {5, 9} gives 9,
    // not 1.
    EXPECT_EQ(vocalith::TdtDurationMapping::mapDurationBin(1, {5, 9}), 9);
    // Index 5 is the first one past the five default bins. The negative values, down to INT64_MIN,
    // must be refused as well and appear unchanged in the message, so the index may not be
    // narrowed or made unsigned before it is reported.
    for (int64_t index : {int64_t{5}, int64_t{-1}, int64_t{7}, INT64_MIN}) {
        auto error = testsupport::caught<ASRError>([&] { vocalith::TdtDurationMapping::mapDurationBin(index, bins); });
        // Stops the test here, because the next lines dereference the caught error.
        ASSERT_TRUE(error) << index;
        EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
        EXPECT_EQ(std::string(error->what()),
                  "ASR processing failed: Duration bin index out of range: " + std::to_string(index));
    }
    EXPECT_STREQ(testsupport::caught<ASRError>([&] { vocalith::TdtDurationMapping::mapDurationBin(7, bins); })->what(),
                 "ASR processing failed: Duration bin index out of range: 7");
}

// Walks the array by linear index, so the shape does not matter. An empty array counts as zero and
// a NaN does not.
bool allZero(const MLMultiArray& array) {
    for (int64_t i = 0; i < array.count(); ++i)
        if (array.valueAt(i) != 0) return false;
    return true;
}

TEST(ParakeetDecoderState, FreshStateIsZeroedAndEmpty) {
    const TdtDecoderState state(2);
    for (const auto& array : {state.hiddenState, state.cellState}) {
        ASSERT_TRUE(array);
        // The constructor's argument becomes the first dimension; the other two are fixed at 1 and
        // 640.
        EXPECT_EQ(array->shape(), (std::vector<int64_t>{2, 1, 640}));
        EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float32);
        // The data starts on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_TRUE(allZero(*array));
    }
    // Two separate allocations: if both members pointed to one array, writing the hidden state
    // would overwrite the cell state.
    EXPECT_NE(state.hiddenState, state.cellState);
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
    // The constructor reports an impossible layer count as an exception, which a caller can
    // handle, unlike make().
    EXPECT_TRUE(testsupport::caught<vocalith::ANEMemoryError>([] { TdtDecoderState state(-1); }));
}

TEST(ParakeetDecoderState, CopiesShareArraysAndFromMakesAnIndependentOne) {
    // One layer gives 1 x 1 x 640 values, so 639 below is the last valid index. Distinct values
    // are placed in both arrays and all optional fields are filled, so that each kind of member
    // can be told apart after copying.
    TdtDecoderState source(1);
    source.hiddenState->setValue(int64_t{5}, 1.5);
    source.cellState->setValue(int64_t{639}, -2);
    source.lastToken = 42;
    source.timeJump = -3;
    source.predictorOutput = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);

    TdtDecoderState shared = source;
    // The write goes through the copy and shows up in the source, because copying the struct
    // copies the pointers. Whoever needs a snapshot must use from().
    shared.hiddenState->setValue(int64_t{6}, 7);
    EXPECT_EQ(source.hiddenState->valueAt(int64_t{6}), 7) << "a C++ copy shares the arrays";
    EXPECT_EQ(shared.predictorOutput, source.predictorOutput);

    TdtDecoderState copy = TdtDecoderState::from(source);
    EXPECT_NE(copy.hiddenState, source.hiddenState);
    EXPECT_NE(copy.cellState, source.cellState);
    EXPECT_EQ(copy.hiddenState->valueAt(int64_t{5}), 1.5);
    EXPECT_EQ(copy.hiddenState->valueAt(int64_t{6}), 7);
    EXPECT_EQ(copy.cellState->valueAt(int64_t{639}), -2);
    EXPECT_EQ(copy.lastToken, 42);
    EXPECT_EQ(copy.timeJump, -3);
    // The cached projection is the one field from() leaves behind, whereas lastToken and timeJump
    // come along.
    EXPECT_FALSE(copy.predictorOutput);
    // Independence is checked by writing to the copy and reading the source, which keeps its 1.5.
    copy.hiddenState->setValue(int64_t{5}, 9);
    EXPECT_EQ(source.hiddenState->valueAt(int64_t{5}), 1.5);
}

TEST(ParakeetDecoderState, UpdateTakesOnlyTheArraysGiven) {
    TdtDecoderState state(1);
    const auto originalCell = state.cellState;
    const auto newHidden = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    const auto newCell = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    state.lastToken = 3;

    // The outputs are found by the names h_out and c_out. Here c_out holds an integer, so it is
    // passed over without an error and the cell state stays.
    state.update(
        coreml::MLDictionaryFeatureProvider({{"h_out", coreml::MLFeatureValue::featureValueWithMultiArray(newHidden)},
                                             {"c_out", coreml::MLFeatureValue::featureValueWithInt64(1)}}));
    // The comparison is between pointers: the state takes over the array it was given, with no
    // copy of the values. Later writes to newHidden would therefore change the state.
    EXPECT_EQ(state.hiddenState, newHidden);
    EXPECT_EQ(state.cellState, originalCell) << "a non-array c_out leaves the cell state";
    EXPECT_EQ(state.lastToken, 3);

    // h_out is absent this time, which leaves the hidden state from the first update in place.
    state.update(
        coreml::MLDictionaryFeatureProvider({{"c_out", coreml::MLFeatureValue::featureValueWithMultiArray(newCell)}}));
    EXPECT_EQ(state.hiddenState, newHidden);
    EXPECT_EQ(state.cellState, newCell);
}

TEST(ParakeetDecoderStateDeathTest, MakeStopsTheProcessWhenAllocationFails) {
    // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
    // so this test survives. The suite's DeathTest suffix makes GoogleTest run it before the
    // others.
    EXPECT_DEATH(TdtDecoderState::make(-1), "Failed to allocate decoder state: Invalid shape for ANE-aligned array");
    EXPECT_EQ(TdtDecoderState::make(3).hiddenState->shape()[0], 3);
}

}  // namespace
