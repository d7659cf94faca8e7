/*
 * Runs the small PocketTTS engine on model packs written to a temporary folder and checks its
 * cache position, cache contents, Mimi state and errors. A test writes a pack, builds an engine
 * from it, fills the KV cache with prefill or a voice snapshot, then steps with
 * generateDecodeFrame. The kit's models put the position, the Mimi phase and a checksum of the
 * caches into the audio, and fieldsOf reads them back, so one frame shows what the engine fed in.
 * The order matters: a pack is written before its engine is built, and rows are prefilled before
 * the steps that depend on them. The cache position is the state shared by prefill, steps,
 * snapshots and resets, so it is checked after failures as well as successes.
 */
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallEngine.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/TTS/PocketTTS/Small/SmallPackKit.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::pocket::SmallPackOptions;
using smallkit::fieldsOf;
using smallkit::FrameFields;
using testsupport::caught;
using harness::TempFolder;
using Precision = PocketTtsSmallMimiPrecision;

// Gives the bare message of a ProcessingFailed error, so that tests can compare it word for word.
// Another kind of error yields its what() text instead, which makes the comparison fail with a
// readable reason rather than on a null pointer.
std::string smallEngineFailure(const PocketTTSError& error) {
    const auto* failed = error.as<PocketTTSError::ProcessingFailed>();
    return failed ? failed->message : error.what();
}

// Reads the first value of one cache slot from a dense snapshot buffer. A slot takes 8 halves in
// these packs (2 heads of 4 values), so slot 16 starts at index 128. The index is not checked: the
// slot must lie inside the buffer.
float smallEngineSlot(const std::vector<std::uint16_t>& buffer, std::int64_t slot) {
    return platform::halfBitsToFloat(buffer[static_cast<std::size_t>(slot * 8)]);
}

TEST(PocketTtsSmallEngineTests, PrefillRunsInBatchesOfTheModelsRowsWithZerosBeyond) {
    TempFolder folder;
    // 2.5 × 16 rows: valid_len 16, 16, 8. A fourth prediction would fail, the third does.
    for (const auto& [failing, fails] : std::vector<std::pair<std::int64_t, bool>>{{4, false}, {3, true}}) {
        SCOPED_TRACE(failing);
        testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16, .failingPrediction = failing});
        auto engine = smallkit::makeEngine(folder.path(), Precision::fp16Fused);
        engine->resetToZero();
        // More rows than tokenCount are given: the kit refuses a padding row that is not zero.
        const auto rows = smallkit::taggedRows(48, 8, 1.0f);
        // The position moves after each batch, not once at the end. With the third prediction
        // failing, two batches of 16 rows are already in, so it stands at 32 and is not rolled
        // back.
        if (fails) {
            EXPECT_TRUE(caught<coreml::MLModelError>([&] { engine->prefill(rows, 40); }));
            EXPECT_EQ(engine->position(), 32.0f);
            continue;
        }
        engine->prefill(rows, 40);
        EXPECT_EQ(engine->position(), 40.0f);
        const auto snapshot = engine->captureSnapshot();
        // Both ends of the first batch, the start of the second and the last filled slot: a gap or
        // an overlap where batches meet would show here. The stored value is the row's tag times
        // the layer counted from 1, so tag 1.0 reads 1.0 in layer 0 and 2.0 in layer 1.
        for (std::int64_t slot : {0, 15, 16, 39}) {
            EXPECT_EQ(smallEngineSlot(snapshot.kBuffers[0], slot), 1.0f) << slot;
            EXPECT_EQ(smallEngineSlot(snapshot.vBuffers[1], slot), 2.0f) << slot;
        }
        // Slot 40 is the first one past the text. The last batch has 16 rows but only 8 valid
        // ones, and its padding must not reach the cache.
        EXPECT_EQ(smallEngineSlot(snapshot.kBuffers[0], 40), 0.0f);
    }
    // No rows: no prediction at all (the first one would fail).
    testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16, .failingPrediction = 1});
    auto engine = smallkit::makeEngine(folder.path(), Precision::fp32);
    engine->prefill({}, 0);
    EXPECT_EQ(engine->position(), 0.0f);
}

// Checks the limit from both sides for a 512-slot cache: 513 is refused, 512 is accepted, for
// prefill as well as for steps. A refusal must leave the position alone so that the engine can be
// used further.
TEST(PocketTtsSmallEngineTests, TheCacheBoundsPrefillAndSteps) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16, .kvCacheLen = 512, .condPrefillTMax = 256});
    for (const Precision precision : smallkit::bothPrecisions()) {
        auto engine = smallkit::makeEngine(folder.path(), precision);
        engine->prefill(smallkit::taggedRows(100, 8, 1.0f), 100);
        // 100 + 413 = 513, one slot too many. The rows would need two batches of at most 256, and
        // the position is still 100 afterwards, so the whole count is checked before the first
        // batch runs.
        const auto error = caught<PocketTTSError>([&] { engine->prefill(smallkit::taggedRows(413, 8, 1.0f), 413); });
        ASSERT_TRUE(error);
        EXPECT_EQ(smallEngineFailure(*error),
                  "PocketTTS small: conditioning (100 + 413) exceeds the 512-slot KV cache");
        EXPECT_EQ(engine->position(), 100.0f);
        engine->prefill(smallkit::taggedRows(411, 8, 1.0f), 411);
        // The cache holds 100 + 411 = 511 slots, so this step takes the last one, slot 511, and
        // moves the position to 512. The next step has no slot left and must be refused.
        engine->generateDecodeFrame({}, {});  // at 511
        const auto exhausted = caught<PocketTTSError>([&] { engine->generateDecodeFrame({}, {}); });
        ASSERT_TRUE(exhausted);
        EXPECT_EQ(smallEngineFailure(*exhausted), "PocketTTS small: KV cache exhausted at position 512");
        // Exactly full is allowed.
        engine->resetToZero();
        engine->prefill(smallkit::taggedRows(100, 8, 1.0f), 100);
        engine->prefill(smallkit::taggedRows(412, 8, 1.0f), 412);
        EXPECT_EQ(engine->position(), 512.0f);
    }
}

// A model may report its own new position, and the engine adopts it only if it is a whole number
// from 0 to the cache length, here 64 slots. A bad value must be refused before it is stored,
// because later slot indices are derived from it.
TEST(PocketTtsSmallEngineTests, AModelsNewPositionMustBeAPositionInTheCache) {
    struct Row {
        nlohmann::json answer;
        bool refused;
    };
    // NaN is given as a string because JSON has no number for it. 65 is one past the limit, while
    // 64 means a full cache and is accepted. 9 is accepted although only 2 rows are prefilled: the
    // answer is checked against the cache, not against the row count.
    const std::vector<Row> rows{{"nan", true}, {1e30, true}, {-1, true}, {2.5, true},
                                {65, true},    {64, false},  {9, false}};
    TempFolder folder;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer.dump());
        testsupport::pocket::writeSmallPack(folder.path(),
                                            {.frameSize = 16, .prefillParams = {{"newPosition", row.answer}}});
        auto engine = smallkit::makeEngine(folder.path(), Precision::fp16Fused);
        const auto error = caught<PocketTTSError>([&] { engine->prefill(smallkit::taggedRows(2, 8, 1.0f), 2); });
        EXPECT_EQ(error.has_value(), row.refused);
        if (error) {
            EXPECT_NE(smallEngineFailure(*error).find("new_position"), std::string::npos) << smallEngineFailure(*error);
            EXPECT_EQ(engine->position(), 0.0f);
        } else {
            EXPECT_EQ(engine->position(), row.answer.get<float>());
        }
    }
    // Without the output the position moves by the rows.
    testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16, .newPositionOutput = false});
    auto engine = smallkit::makeEngine(folder.path(), Precision::fp16Fused);
    // 20 rows take two batches, 16 and 4. The position must grow by the valid rows to 20, not by
    // the padded batch size to 32.
    engine->prefill(smallkit::taggedRows(20, 8, 1.0f), 20);
    EXPECT_EQ(engine->position(), 20.0f);
}

// Follows one utterance through nine steps and checks what carries over: the cache position grows
// with each step, the convolution state is replaced, and the Mimi phase advances until
// beginUtterance restarts it. Both precisions must give the same frames, although they run
// different models.
TEST(PocketTtsSmallEngineTests, StepsFeedTheKitAndCarryTheMimiStateInBothPrecisions) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16});
    for (const Precision precision : smallkit::bothPrecisions()) {
        SCOPED_TRACE(static_cast<int>(precision));
        auto engine = smallkit::makeEngine(folder.path(), precision);
        engine->beginUtterance();
        engine->prefill(smallkit::taggedRows(2, 8, 1.0f), 2);
        // Shorter inputs padded with zeros, longer ones cut.
        const std::vector<float> sequence{1, 2};
        const std::vector<float> noise{0.5f, 0.25f, 3, 4, 99, 99};
        const auto before = engine->convState();
        auto frame = engine->generateDecodeFrame(sequence, noise);
        // The kit's latent is the sequence plus the noise over 4 values. The sequence becomes 1,
        // 2, 0, 0 and the noise is cut to 0.5, 0.25, 3, 4, which gives 1.5, 2.25, 3, 4. A leftover
        // 99 would mean that the cut is missing.
        EXPECT_EQ(frame.latent, (std::vector<float>{1.5f, 2.25f, 3, 4}));
        EXPECT_EQ(frame.audio.size(), 16u);
        EXPECT_EQ(frame.audio[0], 0.5f);
        EXPECT_EQ(frame.eosLogit, -10.0f);
        // The step runs at position 2, behind the two text rows, with phase 0. The checksum covers
        // K and V: 2 buffers × 2 slots × 1 in layer 0, plus 2 × 2 × 2 in layer 1, makes 12.
        EXPECT_EQ(fieldsOf(frame.audio), (FrameFields{2, 0, 0, 0, 2 * 2 * 1 + 2 * 2 * 2}));
        const auto after = engine->convState();
        ASSERT_EQ(after.size(), 2u);
        // A step must leave the engine with other arrays than it held before, not the old ones.
        // The last element is read to show that the new arrays are filled to their end.
        for (const auto& [name, array] : after) {
            EXPECT_NE(array, before.at(name)) << name;
            EXPECT_EQ(array->valueAt(array->count() - 1), 1.0) << name;
        }
        // Seven more steps, each fed the latent of the step before, as in real synthesis. The
        // noise is left empty and so counts as zeros.
        for (int step = 1; step < 8; ++step) frame = engine->generateDecodeFrame(frame.latent, {});
        // Steps 0…7 at positions 2…9: frames 0…5 take phases 0…5, then 6 and 7 (P = 6).
        EXPECT_EQ(fieldsOf(frame.audio), (FrameFields{9, 7, 7, 7, 12}));
        EXPECT_EQ(engine->mimiFrame(), 8);
        // Speech ends once the own steps reach 3 × the 2 text slots: at position 8 (step 6) on.
        EXPECT_EQ(frame.eosLogit, 10.0f);
        // A new utterance restarts the phase and the counters, not the cache.
        engine->beginUtterance();
        frame = engine->generateDecodeFrame(frame.latent, {});
        // The position goes on from 9 to 10 while the phase and both frame counters are back at 0.
        // The checksum stays 12 because the text slots are still in the cache.
        EXPECT_EQ(fieldsOf(frame.audio), (FrameFields{10, 0, 0, 0, 12}));
        EXPECT_EQ(engine->position(), 11.0f);
    }
}

// A wrong model output must be reported by name, with its expected and actual size. The position
// afterwards tells how far the step got: 0 if the output was refused before the state moved, 1 if
// after.
TEST(PocketTtsSmallEngineTests, OutputsMissingOrShortAreNamed) {
    using Case = PocketTtsSmallEngineError::Case;
    struct Row {
        const char* name;
        SmallPackOptions options;
        Precision precision;
        Case errorCase;
        std::string output;
        std::int64_t expected = 0, actual = 0;
        float positionAfter = 0;  // after a step from 0
    };
    const std::vector<Row> rows{
        {"short latent",
         {.frameSize = 16, .outputShapes = {{"latent_final", {1, 3}}}},
         Precision::fp16Fused,
         Case::outputShapeMismatch,
         "latent_final",
         4,
         3,
         0},
        {"short latent fp32",
         {.frameSize = 16, .outputShapes = {{"latent_final", {1, 3}}}},
         Precision::fp32,
         Case::outputShapeMismatch,
         "latent_final",
         4,
         3,
         0},
        {"two convolutions missing",
         {.frameSize = 16,
          .mimiConvIO = {{"z_prev", {1, 2}}, {"a_prev", {1, 2}}},
          .missingOutputs = {"z_prev_out", "a_prev_out"}},
         Precision::fp16Fused,
         Case::missingOutput,
         "a_prev_out",
         0,
         0,
         0},
        {"no audio",
         {.frameSize = 16, .missingOutputs = {"audio"}},
         Precision::fp16Fused,
         Case::missingOutput,
         "audio"},
        {"no logit",
         {.frameSize = 16, .missingOutputs = {"is_eos"}},
         Precision::fp16Fused,
         Case::missingOutput,
         "is_eos"},
        // The state has advanced before the audio's length is found short.
        {"short audio",
         {.frameSize = 16, .outputShapes = {{"audio", {1, 1, 8}}}},
         Precision::fp16Fused,
         Case::outputShapeMismatch,
         "audio",
         16,
         8,
         1},
    };
    TempFolder folder;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::pocket::writeSmallPack(folder.path(), row.options);
        // The engine is built outside the caught call, so construction has to succeed with these
        // packs. The fault may only surface in the step, also for the fp32 row.
        auto engine = smallkit::makeEngine(folder.path(), row.precision);
        const auto error = caught<PocketTtsSmallEngineError>([&] { engine->generateDecodeFrame({}, {}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), row.errorCase);
        // The case was compared above, so the branch that fits the row's error runs here and the
        // other is skipped. Rows for a missing output leave expected and actual at 0, as there is
        // no size to compare.
        if (const auto* missing = error->as<PocketTtsSmallEngineError::MissingOutput>()) {
            EXPECT_EQ(missing->name, row.output);
        }
        if (const auto* shape = error->as<PocketTtsSmallEngineError::OutputShapeMismatch>()) {
            EXPECT_EQ(std::tuple(shape->name, shape->expected, shape->actual),
                      std::tuple(row.output, row.expected, row.actual));
        }
        EXPECT_EQ(engine->position(), row.positionAfter);
    }
    EXPECT_EQ(std::string(PocketTtsSmallEngineError(PocketTtsSmallEngineError::MissingOutput{"audio"}).what()),
              "PocketTTS small: model output 'audio' missing");
    EXPECT_EQ(
        std::string(PocketTtsSmallEngineError(PocketTtsSmallEngineError::OutputShapeMismatch{"audio", 16, 8}).what()),
        "PocketTTS small: output 'audio' has 8 elements, expected 16");
}

// For fp32 the Mimi decoder is a model of its own, and its description is checked while the engine
// is being built, before a step runs. Each convolution input needs an output twin of the same
// size, since the output of one step is the input of the next.
TEST(PocketTtsSmallEngineTests, TheMimiDecodersDescriptionIsChecked) {
    using Case = PocketTtsSmallEngineError::Case;
    struct Row {
        const char* name;
        SmallPackOptions options;
        Case errorCase;
        std::string text;
    };
    const std::vector<Row> rows{
        {"no audio",
         {.frameSize = 16, .missingOutputs = {"audio"}},
         Case::unexpectedInput,
         "PocketTTS small: mimi_decoder input 'audio' is not a multi-array"},
        {"no twin",
         {.frameSize = 16, .missingOutputs = {"res0_prev_out"}},
         Case::unexpectedInput,
         "PocketTTS small: mimi_decoder input 'res0_prev_out' is not a multi-array"},
        {"twin of another size",
         {.frameSize = 16, .outputShapes = {{"res0_prev_out", {1, 8, 3}}}},
         Case::outputShapeMismatch,
         "PocketTTS small: output 'res0_prev_out' has 24 elements, expected 16"},
        {"audio of another size",
         {.frameSize = 16, .outputShapes = {{"audio", {1, 1, 15}}}},
         Case::outputShapeMismatch,
         "PocketTTS small: output 'audio' has 15 elements, expected 16"},
    };
    TempFolder folder;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::pocket::writeSmallPack(folder.path(), row.options);
        // Only makeEngine runs inside the caught call, so the error has to come from construction.
        // The sizes are products of the shape: 1 × 8 × 3 = 24 elements against the 16 the input
        // has.
        const auto error =
            caught<PocketTtsSmallEngineError>([&] { smallkit::makeEngine(folder.path(), Precision::fp32); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), row.errorCase);
        EXPECT_EQ(std::string(error->what()), row.text);
    }
    // Only the precision is set and no model is loaded. The constructor must refuse this itself,
    // because a step would otherwise call through an empty model pointer. The constants come from
    // the last pack written above.
    PocketTtsSmallModels models;
    models.mimiPrecision = Precision::fp32;
    const auto missing = caught<PocketTtsSmallEngineError>(
        [&] { PocketTtsSmallEngine(models, smallkit::loadConstants(folder.path())); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::string(missing->what()),
              "PocketTTS small: the per-frame models for mimiPrecision .fp32 are not loaded");
}

// Each precision loads just the models it steps with. A pack without the separate Mimi decoder
// still serves fp16Fused, while fp32 must fail at load time with a message that names the way out.
TEST(PocketTtsSmallEngineTests, LoadingNeedsTheMimiDecoderOnlyForFp32) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16, .mimiDecoderBundle = false});
    const auto error = caught<PocketTTSError>(
        [&] { PocketTtsSmallModels::load(folder.path(), coreml::MLComputeUnits::all, Precision::fp32); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), PocketTTSError::Case::modelNotFound);
    EXPECT_EQ(error->as<PocketTTSError::ModelNotFound>()->message,
              "mimi_decoder.mlmodelc missing in " + folder.path().string() +
                  " (needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused)");
    const auto fused = PocketTtsSmallModels::load(folder.path(), coreml::MLComputeUnits::all, Precision::fp16Fused);
    // In the fused case the step model is also the source of the state buffers. The fp32 pair of
    // models stays unset, which shows that they were not loaded in vain.
    EXPECT_TRUE(fused.generateDecode && fused.prefill && fused.stateSource == fused.generateDecode);
    EXPECT_FALSE(fused.generate || fused.mimiDecoder);
    // Without this bundle fp16Fused cannot load either, so the loader has to name it instead of
    // handing back a half-filled set of models.
    fs::remove_all(folder.path() / "pocket_state.mlmodelc");
    const auto none = caught<PocketTTSError>(
        [&] { PocketTtsSmallModels::load(folder.path(), coreml::MLComputeUnits::all, Precision::fp16Fused); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->as<PocketTTSError::ModelNotFound>()->message,
              "pocket_state.mlmodelc missing in " + folder.path().string());
}

// fp16Snapshot turns a voice's float layers into half-precision buffers of exactly the cache's
// size. Layers that are too long are cut, short ones are padded with zeros, but a wrong layer
// count or a prompt longer than the cache is refused.
TEST(PocketTtsSmallEngineTests, VoiceSnapshotsFitTheCache) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16, .kvCacheLen = 512});
    auto engine = smallkit::makeEngine(folder.path(), Precision::fp16Fused);
    const std::int64_t words = engine->kvBufferElementCount();
    ASSERT_EQ(words, 512 * 8);
    // Layer 0 of K has 5 values more than the 4096 words of a buffer, the other layers have a
    // single value. The prompt length of 512 just fills the cache.
    PocketTtsSmallVoice voice{"alba", {std::vector<float>(words + 5, 0.5f), {1.0f / 3}}, {{2.0f}, {-2.0f}}, 512};
    const auto snapshot = engine->fp16Snapshot(voice);
    EXPECT_EQ(snapshot.position, 512.0f);
    ASSERT_EQ(snapshot.kBuffers.size(), 2u);
    EXPECT_EQ(snapshot.kBuffers[0].size(), static_cast<std::size_t>(words));  // cut
    EXPECT_EQ(snapshot.kBuffers[0].back(), 0x3800);                           // 0.5
    // 1/3 is 1.3333 × 2^-2. Ten mantissa bits hold 341.33 rounded to 341, or 0x155, on top of the
    // exponent bits 0x3400, which gives 0x3555.
    EXPECT_EQ(snapshot.kBuffers[1][0], 0x3555);                               // 1/3, nearest half
    EXPECT_EQ(snapshot.kBuffers[1][1], 0);                                    // padded
    EXPECT_EQ(snapshot.vBuffers[1][0], 0xC000);
    EXPECT_EQ(engine->position(), 0.0f);  // the engine is untouched
    voice.promptLength = 513;
    const auto longer = caught<PocketTTSError>([&] { engine->fp16Snapshot(voice); });
    ASSERT_TRUE(longer);
    EXPECT_EQ(smallEngineFailure(*longer), "voice alba prompt length 513 exceeds the KV cache");
    voice.kLayers.pop_back();
    voice.vLayers.pop_back();
    // The prompt length is still 513 here, yet the error is about the layers, so the layer count
    // is checked first.
    const auto layers = caught<PocketTTSError>([&] { engine->fp16Snapshot(voice); });
    ASSERT_TRUE(layers);
    EXPECT_EQ(smallEngineFailure(*layers), "voice alba has 1 layers, model has 2");
}

// A snapshot is dense whatever the layout of the model's own buffers, so the same voice must come
// back unchanged from both layouts. Copying a strided buffer as one block would mix up slots,
// heads and values.
TEST(PocketTtsSmallEngineTests, SnapshotsRoundTripThroughDenseAndStridedBuffers) {
    // [1, L, heads, headDim] stored with the position axis innermost.
    const std::vector<std::int64_t> strided{64 * 8, 1, 64 * 4, 64};
    for (const auto& strides : {std::optional<std::vector<std::int64_t>>{}, std::optional(strided)}) {
        SCOPED_TRACE(strides.has_value());
        TempFolder folder;
        testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16, .cacheStrides = strides});
        auto engine = smallkit::makeEngine(folder.path(), Precision::fp16Fused);
        const auto voice = engine->fp16Snapshot(smallkit::loadConstants(folder.path())->loadVoice("alba"));
        engine->reset(voice);
        EXPECT_EQ(engine->captureSnapshot(), voice);
        engine->prefill(smallkit::taggedRows(2, 8, 1.0f), 2);
        const auto frame = engine->generateDecodeFrame({}, {});
        // The kit reads the caches through their strides: 3 voice slots and 2 text slots in each buffer.
        EXPECT_EQ(fieldsOf(frame.audio).checksum, 2 * 3 * (2 + 3) + 2 * 2 * (1 + 2));
        const auto captured = engine->captureSnapshot();
        // Slot 3 is the first text slot and slot 2 the last voice slot. Together they show that
        // prefill started right behind the voice and overwrote none of it.
        EXPECT_EQ(smallEngineSlot(captured.kBuffers[1], 3), 2.0f);
        EXPECT_EQ(smallEngineSlot(captured.kBuffers[1], 2), 3.0f);
        engine->resetToZero();
        EXPECT_EQ(engine->captureSnapshot().kBuffers[1], std::vector<std::uint16_t>(512, 0));
        EXPECT_EQ(engine->position(), 0.0f);
    }
}

// beginUtterance clears the state buffers inside the fused model, so a size that disagrees with
// the description is found there. For fp32 those buffers are not used, and the same pack must
// pass.
TEST(PocketTtsSmallEngineTests, BeginUtteranceTouchesTheFusedMimiStateOnly) {
    TempFolder folder;
    // The state model's own Mimi buffer disagrees with "pocket_state.json".
    testsupport::pocket::writeSmallPack(folder.path(),
                                        {.frameSize = 16, .bundleMimiState = {{"upsample_partial", {1, 512, 15}}}});
    smallkit::makeEngine(folder.path(), Precision::fp32)->beginUtterance();
    const auto error = caught<PocketTtsSmallEngineError>(
        [&] { smallkit::makeEngine(folder.path(), Precision::fp16Fused)->beginUtterance(); });
    ASSERT_TRUE(error);
    // The model's buffer has 512 × 15 = 7680 elements, the description asks for 8192. Clearing by
    // the described size would write past the buffer's end, so the sizes are compared first.
    EXPECT_EQ(std::string(error->what()),
              "PocketTTS small: state buffer 'upsample_partial' has 7680 elements, expected 8192");
}

// A snapshot's position is held to the same rule as a model's answer: a whole number from 0 to the
// 64 slots of the cache. 64.5 fails twice over, and NaN needs its own care because its comparisons
// with the limits are all false.
TEST(PocketTtsSmallEngineTests, ASnapshotPositionMustBeAPosition) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16});
    auto engine = smallkit::makeEngine(folder.path(), Precision::fp16Fused);
    auto snapshot = engine->captureSnapshot();
    for (const float position : {NAN, -1.0f, 64.5f, 65.0f, 1e30f}) {
        snapshot.position = position;
        EXPECT_TRUE(caught<PocketTTSError>([&] { engine->reset(snapshot); })) << position;
    }
    snapshot.kBuffers.pop_back();
    EXPECT_TRUE(caught<PocketTTSError>([&] { engine->reset(snapshot); }));
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

// Sizes read from the state description are multiplied and allocated, so absurd ones must end in a
// PocketTTSError and not in an overflow or a failed allocation. The caught call includes
// beginUtterance, so the refusal may come while building the engine or when the state is first set
// up.
TEST(PocketTtsSmallEngineTests, AbsurdSizesInTheStateDescriptionAreRefused) {
    struct Row {
        const char* name;
        nlohmann::json change;
    };
    // The convolution shape multiplies to 10^12 elements and the Mimi state to 2^40. The phase row
    // takes a capacity of 2^40 at one token per frame, with a phase count twice as large.
    const std::vector<Row> rows{
        {"a huge convolution tensor", {{"mimi_conv_io", {{"conv0_prev", {1, 1000000, 1000000}}}}}},
        {"a huge Mimi state", {{"mimi_state", {{"attn0_cache", {1LL << 40}}}}}},
        {"a negative Mimi state", {{"mimi_state", {{"attn0_cache", {-2, 3}}}}}},
        {"absurdly many phases",
         {{"mimi_capacity", 1LL << 40}, {"mimi_tokens_per_frame", 1}, {"mimi_phases", 1LL << 41}}},
    };
    TempFolder folder;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 16});
        auto state = programkit::pocket::smallStateJson({.frameSize = 16});
        // update replaces whole top-level entries, so mimi_state then has attn0_cache as its
        // single buffer. The rest of the pack stays well formed, which leaves the changed entry as
        // the reason for the refusal.
        state.update(row.change);
        programkit::pocket::writeText(folder.path() / "pocket_state.json", state.dump());
        const auto error = caught<PocketTTSError>(
            [&] { smallkit::makeEngine(folder.path(), Precision::fp16Fused)->beginUtterance(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), PocketTTSError::Case::processingFailed);
    }
}

}  // namespace
}  // namespace vocalith
