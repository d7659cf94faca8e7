/*
 * Checks that a diarizer gives the same frame probabilities whether a recording arrives whole or
 * in pieces, and that its models load from a local folder or through a hub cache. The base fixture
 * has DiarizerToneKit write a model folder for a configuration, loads it and wraps it in a
 * diarizer; tests feed it tone scripts and compare probabilities, segments and profiles. The
 * whole-buffer call is the reference for streaming, which appends, processes and finishes, then
 * needs a reset before it takes audio again. The hub fixture adds a loopback server whose request
 * counts tell cached files from fetched ones.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <gtest/gtest.h>
#include <random>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::ToneTurn;
using testsupport::caught;
using testsupport::DiarizerToneKit;

// The probabilities of a stream given its samples in one call and finished.
std::vector<float> nemotron3StreamedAtOnce(Nemotron3Diarizer& d, std::span<const float> samples) {
    d.appendAudio(samples);
    std::vector<float> out;
    const auto take = [&](const std::vector<Nemotron3ChunkResult>& results) {
        for (const auto& r : results) out.insert(out.end(), r.probabilities.begin(), r.probabilities.end());
    };
    // Chunks already complete come out first, then finishStream gives the remaining tail. The two
    // calls must stay in this order, since results are joined by plain appending and carry no
    // position here.
    take(d.processBufferedAudio());
    take(d.finishStream());
    return out;
}

// The kit's model must be built with the same chunk, context, FIFO and cache lengths as the
// configuration that drives it. The fields are filled by position, so their order here has to
// follow the kit's struct.
DiarizerToneKit::Nemotron3Model geometry(const Nemotron3Config& config, bool float16 = false) {
    return {config.chunkLen, config.chunkLeftContext, config.chunkRightContext,
            config.fifoLen,  config.spkcacheLen,      config.splitGraph,
            float16};
}

class Nemotron3Test : public ::testing::Test {
protected:
    Nemotron3Models models(const Nemotron3Config& config, bool float16 = false) {
        // Each call takes the next number, m0, m1 and so on, so a test that loads several
        // configurations does not overwrite the files of an earlier one.
        const auto folder = folder_ / std::string("m").append(std::to_string(folders_++));
        kit_.writeNemotron3Folder(folder, config.modelFileName, geometry(config, float16));
        return Nemotron3Models::load(config, folder, coreml::MLComputeUnits::cpuOnly);
    }
    Nemotron3Diarizer diarizer(const Nemotron3Config& config) { return Nemotron3Diarizer(config, models(config)); }

    // Joins the matching messages one per line, so a test can search the text, compare it with an
    // empty string for "none logged", or count newlines to count warnings.
    std::string loggedWarnings(const std::string& prefix) const {
        std::string found;
        for (const auto& r : sink_->records())
            if (r.message.starts_with(prefix)) found += r.message + "\n";
        return found;
    }

    DiarizerToneKit kit_;
    harness::TempFolder folder_{"nemotron3"};
    int folders_ = 0;
    // Installed anew with each fixture object, so a test starts without the records of the test
    // before it.
    std::shared_ptr<platform::MemoryLogSink> sink_ = platform::MemoryLogSink::install();
};

// The slots active for most of each turn's frames (10 ms) lie within 0.1 s of the script.
void expectSegments(const std::vector<Nemotron3Segment>& found, const std::vector<ToneTurn>& script) {
    // A fatal check, because the loop indexes found by the script's length. It leaves this helper
    // alone; the calling test goes on.
    ASSERT_EQ(found.size(), script.size());
    for (size_t i = 0; i < script.size(); ++i) {
        EXPECT_EQ(found[i].speakerIndex, script[i].speaker) << i;
        EXPECT_NEAR(found[i].startSeconds, script[i].start, 0.1) << i;
        EXPECT_NEAR(found[i].endSeconds, script[i].end, 0.1) << i;
    }
}

// One second is 16000 samples: (16000 + 112) / 160 + 1 = 101 frames, and 101 frames of 8 slots
// make 808 values.
TEST_F(Nemotron3Test, OneSecondWithTheOfflinePresetIsOneChunk) {
    auto d = diarizer(Nemotron3Config::offline);
    const auto result = d.processComplete(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(result.frameCount, 101);
    EXPECT_EQ(result.probabilities.size(), 808u);
    EXPECT_EQ(d.lastProfile().chunkCount, 1);
    EXPECT_EQ(d.lastProfile().skippedChunks, 0);
    // Silence that went through the model reads 0.02, whereas a chunk skipped by a speech mask
    // reads exactly 0. The two levels let the tests tell "ran and heard nothing" from "did not
    // run".
    for (float p : result.probabilities) EXPECT_EQ(p, 0.02f);
    EXPECT_EQ(d.processComplete({}).frameCount, 0);
}

TEST_F(Nemotron3Test, AScriptOfSpeakersComesBackAsSegmentsOverSeveralChunks) {
    // Speaker 0 returns after speaker 1's long turn, so the expected segments hold only if a
    // speaker keeps its slot from one chunk to a much later one.
    const std::vector<ToneTurn> script{{0, 0.4, 12.0}, {1, 12.8, 30.4}, {0, 31.2, 36.0}};
    const auto samples = kit_.samples(script, 38.0);
    for (const auto* config : {&Nemotron3Config::offline, &Nemotron3Config::fast128}) {
        auto d = diarizer(*config);
        const auto result = d.processComplete(samples);
        // For 38 s this is (608000 + 112) / 160 + 1 = 3801 frames, whatever the preset's chunk
        // length.
        EXPECT_EQ(result.frameCount, (static_cast<int>(samples.size()) + 112) / 160 + 1);
        const auto found = Nemotron3Diarizer::segments(result.probabilities, result.frameCount, 8, 0.5f, 0.01f, 0.5f);
        expectSegments(found, script);
        EXPECT_GT(d.lastProfile().chunkCount, 1);
    }
}

// The mask holds one flag per 10 ms frame. A skipped chunk still fills its place in the output
// with zeros, so the frame count stays that of the unmasked run.
TEST_F(Nemotron3Test, ASpeechMaskSkipsSilentChunksWithZeros) {
    const std::vector<ToneTurn> script{{2, 1.0, 3.0}, {3, 5.0, 9.0}};
    const auto samples = kit_.samples(script, 10.0);
    auto d = diarizer(Nemotron3Config::fast128);  // 10.24 s chunks: one chunk here; use fast for several
    auto fast = diarizer(Nemotron3Config::fast);
    const auto plain = fast.processComplete(samples);
    const int chunks = fast.lastProfile().chunkCount;
    // The partial masks below need chunks both inside and beyond the first 2 s, so a preset that
    // gave too few would make those checks empty.
    ASSERT_GT(chunks, 3);

    // The recording has 1001 frames and the mask 1000 entries. With 72-frame cores the last one
    // starts at frame 936, still inside the mask, so it is skipped on account of its flags.
    const auto silent = fast.processComplete(samples, std::vector<bool>(1000, false));
    EXPECT_EQ(silent.frameCount, plain.frameCount);
    EXPECT_TRUE(std::all_of(silent.probabilities.begin(), silent.probabilities.end(), [](float p) { return p == 0; }));
    EXPECT_EQ(fast.lastProfile().chunkCount, 0);
    EXPECT_EQ(fast.lastProfile().skippedChunks, chunks);

    // A mask covering the first 2 s: chunks whose core starts at or after its end are skipped.
    const auto partial = fast.processComplete(samples, std::vector<bool>(200, true));
    EXPECT_EQ(partial.frameCount, plain.frameCount);
    // 271 / 72 * 72 = 216: the cores starting at frames 0, 72 and 144 run, and the one starting at
    // 216 lies past the 200 flags. The third core runs whole although the mask ends within it.
    const int covered = (200 + 71) / 72 * 72;  // whole 72-frame cores that start inside the mask
    // The covered frames equal the unmasked run's exactly, as skipping later chunks cannot change
    // results already given.
    EXPECT_TRUE(std::equal(partial.probabilities.begin(), partial.probabilities.begin() + covered * 8,
                           plain.probabilities.begin()));
    EXPECT_TRUE(std::all_of(partial.probabilities.begin() + covered * 8, partial.probabilities.end(),
                            [](float p) { return p == 0; }));
    // Skipping the first chunk keeps every later chunk's frames where they belong.
    std::vector<bool> late(1000, true);
    // Clears exactly the first core, frames 0 to 71. The first turn starts at 1.0 s, about frame
    // 100, so the skipped core holds no speech.
    std::fill(late.begin(), late.begin() + 72, false);
    const auto shifted = fast.processComplete(samples, late);
    EXPECT_EQ(fast.lastProfile().skippedChunks, 1);
    EXPECT_TRUE(std::all_of(shifted.probabilities.begin(), shifted.probabilities.begin() + 72 * 8,
                            [](float p) { return p == 0; }));
    EXPECT_TRUE(std::equal(shifted.probabilities.begin() + 72 * 8, shifted.probabilities.end(),
                           plain.probabilities.begin() + 72 * 8));
    (void)d;
}

// The offsets passed to step are in mel frames, 8 to an encoder frame. The context they cover is
// taken off the chunk's 6 + 2 + 2 = 10 encoder frames, and what remains is reported in mel frames
// again.
TEST_F(Nemotron3Test, AStepCountsItsContextInEncoderFrames) {
    // 6 core, 2 left and 2 right encoder frames; offsets round to the nearest frame, halves up.
    const Nemotron3Config config(6, 2, 2, 16, 24, 8, "Context.mlmodelc", false);
    struct Case {
        int left, right, frames;
    };
    // Left 12 is 1.5 encoder frames and counts as 2, left 11 is 1.375 and counts as 1. On the
    // right 8 counts as 1 but 9 already as 2, so {0, 9} leaves 10 - 0 - 2 = 8: a started frame on
    // the right counts whole.
    const Case cases[] = {{16, 16, 6}, {12, 16, 6}, {11, 16, 7}, {0, 9, 8}, {0, 8, 9}, {4, 0, 9}};
    for (const Case& c : cases) {
        auto d = diarizer(config);
        const std::vector<float> features(static_cast<size_t>(config.chunkMelFrames() * 128), 0.0f);
        const auto result = d.step(features, config.chunkMelFrames(), c.left, c.right);
        EXPECT_EQ(result.frameCount, c.frames * 8) << c.left << " " << c.right;
    }
}

TEST_F(Nemotron3Test, StreamingInPiecesEqualsTheWholeBuffer) {
    const std::vector<ToneTurn> script{{1, 0.3, 2.2}, {0, 2.6, 4.9}, {3, 5.5, 6.1}};
    const auto samples = kit_.samples(script, 7.05);
    for (const auto& name : {"fast", "fast32-split", "verylow"}) {
        const auto config = *Nemotron3Config::preset(name);
        auto d = diarizer(config);
        const auto whole = d.processComplete(samples);
        // The diarizer has just run the whole buffer, so the reset is what lets the stream below
        // start from an empty state and be compared with it.
        d.reset();
        // The fixed seed gives the same sequence of engine values in each run and for each preset,
        // so a failing split can be repeated.
        std::mt19937 random(7);
        std::vector<float> streamed;
        size_t at = 0;
        while (at < samples.size()) {
            // Pieces run from 1 to 9000 samples, so their edges fall at arbitrary points within
            // the 160-sample frames. The cap at the remaining length keeps subspan within the
            // buffer.
            const size_t n = std::min(samples.size() - at, std::uniform_int_distribution<size_t>(1, 9000)(random));
            d.appendAudio(std::span(samples).subspan(at, n));
            at += n;
            for (const auto& r : d.processBufferedAudio())
                streamed.insert(streamed.end(), r.probabilities.begin(), r.probabilities.end());
        }
        for (const auto& r : d.finishStream())
            streamed.insert(streamed.end(), r.probabilities.begin(), r.probabilities.end());
        EXPECT_EQ(d.streamedFrameCount(), whole.frameCount) << name;
        // Exact equality, not a tolerance: where the audio was cut must not reach the features or
        // the state at all.
        EXPECT_EQ(streamed, whole.probabilities) << name;

        // The whole recording appended at once: its many chunks come from one cache.
        auto once = diarizer(config);
        EXPECT_EQ(nemotron3StreamedAtOnce(once, samples), whole.probabilities) << name;

        // Finishing twice is allowed and yields nothing more.
        EXPECT_TRUE(d.finishStream().empty());
        d.appendAudio(samples);  // a finished stream takes nothing
        EXPECT_TRUE(d.processBufferedAudio().empty());
        EXPECT_NE(loggedWarnings("Audio appended after finishStream").find("ignored"), std::string::npos);
    }
}

// Longer than the front end's batch of mel frames: one call computes them batch by batch.
TEST_F(Nemotron3Test, AWholeRecordingInOneCallEqualsTheWholeBuffer) {
    std::vector<ToneTurn> script;
    // Twelve turns of 2.8 s, one every 4 s, with the speakers going round 0 to 3. The last ends at
    // 47.1 s, within the 50 s recorded.
    for (int i = 0; i < 12; ++i) script.push_back({i % 4, i * 4.0 + 0.3, i * 4.0 + 3.1});
    const auto samples = kit_.samples(script, 50.0);
    // 800000 / 160 = 5000 frames must exceed one batch; otherwise the test would pass without ever
    // crossing a batch edge.
    ASSERT_GT(samples.size() / 160, static_cast<std::size_t>(Nemotron3StreamingFrontend::melBatchFrames));
    const auto config = *Nemotron3Config::preset("fast");
    auto d = diarizer(config);
    const auto whole = d.processComplete(samples);
    d.reset();
    EXPECT_EQ(nemotron3StreamedAtOnce(d, samples), whole.probabilities);
    EXPECT_EQ(d.streamedFrameCount(), whole.frameCount);
}

TEST_F(Nemotron3Test, AStreamedChunkWaitsForItsCoreAndRightContext) {
    auto d = diarizer(Nemotron3Config::fast);
    // One sample short of the first chunk. The frame formula gives 106 for 16735 samples as for
    // 16736, so it cannot tell when a streamed chunk is ready; it holds for a finished stream.
    d.appendAudio(std::vector<float>(16735, 0.0f));
    EXPECT_TRUE(d.processBufferedAudio().empty());
    d.appendAudio(std::vector<float>(1, 0.0f));
    const auto results = d.processBufferedAudio();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].frameCount, 72);
    // Counts frames handed out, not frames received: the right context has been used but is not
    // counted until its own chunk comes out, here the last 106 - 72 = 34 frames at the finish.
    EXPECT_EQ(d.streamedFrameCount(), 72);
    // The rest: 16736 samples have (16736 + 112) / 160 + 1 = 106 mel frames.
    const auto rest = d.finishStream();
    EXPECT_EQ(d.streamedFrameCount(), 106);
    d.reset();
    EXPECT_EQ(d.streamedFrameCount(), 0);
}

// A segment starts at its first active frame and ends after its last, so frames 0 and 1 of 0.5 s
// give 0.0 to 1.0. Segments are ordered by start time, then by slot.
TEST_F(Nemotron3Test, SegmentsAreRunsAboveTheThreshold) {
    struct Case {
        std::vector<float> probabilities;  // frame-major, 2 slots... given per case
        int frameCount, numSpeakers;
        float threshold, frameSeconds, minDuration;
        std::vector<Nemotron3Segment> expected;
    };
    // In the last case slot 1 is active in frames 1 to 3, up to the end of the data, and its run
    // is still closed, at 4 * 0.01. The expected times are written as the same float products
    // because the comparison is exact.
    const Case cases[] = {
        {{}, 0, 2, 0.5f, 0.5f, 0.0f, {}},
        {{0.9f}, 1, 0, 0.5f, 0.5f, 0.0f, {}},
        {{0.9f, 0.9f, 0.1f}, 3, 1, 0.5f, 0.5f, 1.0f, {{0, 0.0f, 1.0f}}},  // exactly the minimum
        {{0.9f, 0.1f, 0.9f}, 3, 1, 0.5f, 0.5f, 1.0f, {}},                 // runs never merge
        {{0.5f, 0.6f, 0.6f}, 3, 1, 0.5f, 0.5f, 0.0f, {{0, 0.5f, 1.5f}}},  // at the threshold: inactive
        // Slots 1 and 3 start together: slot 1 first.
        {{0, 0, 0, 0, 0, 0.9f, 0, 0.9f, 0.9f, 0.9f, 0, 0.9f, 0, 0.9f, 0, 0},
         4,
         4,
         0.5f,
         0.01f,
         0.0f,
         {{1, 1 * 0.01f, 4 * 0.01f}, {3, 1 * 0.01f, 3 * 0.01f}, {0, 2 * 0.01f, 3 * 0.01f}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Nemotron3Diarizer::segments(c.probabilities, c.frameCount, c.numSpeakers, c.threshold, c.frameSeconds,
                                              c.minDuration),
                  c.expected);
    }
}

// A model's output rows may be padded, so floats must follow the strides and return just the
// shape's 340 * 8 = 2720 values, packed row by row.
TEST_F(Nemotron3Test, OutputsAreReadThroughTheirStrides) {
    // float16 [1, 340, 8] with rows 16 apart: 8 values of padding end every row.
    std::vector<uint16_t> storage(340 * 16);
    // Each value is a multiple of 0.125 small enough for float16 to hold exactly, so the checks
    // can use equality. The padding is -1, which no real cell contains.
    for (int r = 0; r < 340; ++r)
        for (int c = 0; c < 16; ++c)
            storage[static_cast<size_t>(r * 16 + c)] =
                platform::floatToHalfBits(c < 8 ? r * 0.25f + c * 0.125f : -1.0f);
    const auto array = coreml::MLMultiArray::make(storage.data(), {1, 340, 8}, coreml::MLMultiArrayDataType::float16,
                                                  {340 * 16, 16, 1}, {});
    const auto values = Nemotron3Models::floats(*array);
    ASSERT_EQ(values.size(), 2720u);
    EXPECT_EQ(values[0], 0.0f);
    // Index 9 is row 1, column 1: 0.25 + 0.125. Read without strides it would be the second
    // padding value of row 0.
    EXPECT_EQ(values[9], 0.375f);
    // Row 339, column 7: 84.75 + 0.875.
    EXPECT_EQ(values[2719], 85.625f);
    // A transposed float32 layout is read element by element.
    std::vector<float> transposed{1, 4, 2, 5, 3, 6};
    // Strides {1, 2} put element (r, c) at r + 2c: row 0 reads storage 0, 2, 4 and row 1 reads 1,
    // 3, 5.
    const auto columns =
        coreml::MLMultiArray::make(transposed.data(), {2, 3}, coreml::MLMultiArrayDataType::float32, {1, 2}, {});
    EXPECT_EQ(Nemotron3Models::floats(*columns), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Nemotron3Test, TheSplitGraphPacksTheProjectedChunk) {
    const auto config = *Nemotron3Config::preset("fast32-split");
    auto m = models(config);
    // With a fresh state no cached or queued rows come before the chunk, so its rows start at row
    // 0 of the packed input.
    const Nemotron3StreamingState empty(config);
    std::vector<float> chunk(static_cast<size_t>(config.chunkMelFrames() * 128), 0.0f);
    for (int f = 0; f < 100; ++f) chunk[static_cast<size_t>(f * 128 + 20)] = 16.0f;  // speaker 0's band
    const auto output = m.runSplit(chunk, 100, empty, config);
    // 100 mel frames in groups of 8 give 12 full groups and one of 4, hence 13 encoder frames. The
    // call leaves its inputs in the arrays of m, which the checks below read.
    EXPECT_EQ(output.chunkLength, 13);
    const float* packed = m.packedArray->dataAs<float>();
    EXPECT_EQ(packed[0], 16.0f);        // row 0, dimension 0: the mean of 8 frames of band 20
    EXPECT_EQ(packed[12 * 512], 8.0f);  // row 12 holds frames 96–99 of 8: half the mean
    EXPECT_EQ(packed[13 * 512], 0.0f);
    EXPECT_EQ(m.attnBiasArray->dataAs<float>()[12], 0.0f);
    // Row 13 is the first without audio. The large negative bias removes it from attention, and
    // the output mask below marks the same boundary with 1 and 0.
    EXPECT_EQ(m.attnBiasArray->dataAs<float>()[13], -30000.0f);
    EXPECT_EQ(m.outputMaskArray->dataAs<float>()[12], 1.0f);
    EXPECT_EQ(m.outputMaskArray->dataAs<float>()[13], 0.0f);
    EXPECT_EQ(output.predictions[0], 0.95f);
    EXPECT_EQ(output.predictions[1], 0.02f);

    const auto mono = models(Nemotron3Config::fast);
    const Nemotron3StreamingState fastState(Nemotron3Config::fast);
    // The configuration is checked before the split path is used, so a monolithic model gives a
    // clear error.
    const auto error = caught<Nemotron3Error>([&] { mono.runSplit(chunk, 100, fastState, Nemotron3Config::fast); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
}

TEST_F(Nemotron3Test, RejectedBackingsAreDroppedOnceWithOneWarning) {
    const auto& config = Nemotron3Config::fast;
    const auto folder = folder_ / "reject";
    auto description = kit_.nemotron3Description(geometry(config, true));
    // The description asks the runtime to refuse output arrays supplied by the caller. The
    // diarizer must then carry on with the arrays the model returns.
    description["failures"] = {{"rejectOutputBackings", true}};
    kit_.writeNemotron3Folder(folder, config.modelFileName, geometry(config, true));
    // Written after the folder, so this description replaces the one the kit has just put in the
    // bundle.
    coreml::testing::writeBundle(folder / config.modelFileName, description);
    Nemotron3Diarizer d(config, Nemotron3Models::load(config, folder, coreml::MLComputeUnits::cpuOnly));
    const auto samples = kit_.samples({{0, 0.2, 2.0}}, 3.0);
    const auto result = d.processComplete(samples);
    const auto found = Nemotron3Diarizer::segments(result.probabilities, result.frameCount, 8, 0.5f, 0.01f, 0.5f);
    expectSegments(found, {{0, 0.2, 2.0}});
    const auto warnings = loggedWarnings("Output backings rejected");
    // 3 s is 301 frames, several 72-frame chunks, so a single warning shows that the refusal is
    // remembered and not met again with each chunk.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
}

// The folder is filled one asset at a time, and each load must stop at the next thing missing: the
// bundle, then the silence table, then, for a split graph, the projection.
TEST_F(Nemotron3Test, LocalLoadingChecksTheBundleAndTheAssets) {
    const auto& config = Nemotron3Config::fast;
    const auto folder = folder_ / "local";
    fs::create_directories(folder);
    auto error = caught<Nemotron3Error>([&] { Nemotron3Models::load(config, folder, coreml::MLComputeUnits::all); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "Failed to load Nemotron 3 diarization model: Neither "
              "Nemotron3Diarizer_fast.mlmodelc nor its .mlpackage found at " +
                  folder.string());

    // A package beside it is compiled; the silence table must hold 512 floats.
    coreml::testing::writeBundle(folder / "Nemotron3Diarizer_fast.mlpackage",
                                 kit_.nemotron3Description(geometry(config)));
    // The complaint is now about the table, which shows that the package was accepted in place of
    // a compiled bundle.
    error = caught<Nemotron3Error>([&] { Nemotron3Models::load(config, folder, coreml::MLComputeUnits::all); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "Failed to load Nemotron 3 diarization model: Missing learnable_sil_emb.bin in " + folder.string());
    folder_.write("local/learnable_sil_emb.bin", DiarizerToneKit::nemotron3SilenceBytes(-1.0f, 511));
    error = caught<Nemotron3Error>([&] { Nemotron3Models::load(config, folder, coreml::MLComputeUnits::all); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(),
                 "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 511 floats, expected 512");
    folder_.write("local/learnable_sil_emb.bin", DiarizerToneKit::nemotron3SilenceBytes(-1.0f, 512));
    const auto loaded = Nemotron3Models::load(config, folder, coreml::MLComputeUnits::all);  // no projection needed
    EXPECT_FALSE(loaded.preEncodeProjection);
    EXPECT_EQ(loaded.silenceEmbedding.size(), 512u);

    // A split graph needs the projection, of exactly 2,097,152 bytes.
    const auto split = *Nemotron3Config::preset("c128-split");
    coreml::testing::writeBundle(folder / split.modelFileName, kit_.nemotron3Description(geometry(split)));
    // 1024 * 512 floats of 4 bytes are 2,097,152 bytes; this file is one float short. The valid
    // silence table from above is still there, so the projection is what stops the load.
    folder_.write("local/pre_encode_proj_t.bin", std::string(2097148, '\0'));
    error = caught<Nemotron3Error>([&] { Nemotron3Models::load(split, folder, coreml::MLComputeUnits::all); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "Failed to load Nemotron 3 diarization model: Split-graph mode requires "
              "pre_encode_proj_t.bin ([1024,512] fp32) in " +
                  folder.string());
}

// The silence table and the weights marker, each swapped for a FIFO and back while the loader reads
// it again and again: it meets both, and never waits on the FIFO. A round counts once the swapper
// acted since the last, so a swapper starved of CPU makes the rows slower, never wrong.
TEST_F(Nemotron3Test, TablesAndMarkersSwappedForAFifoNeverHangTheLoader) {
    const auto& config = Nemotron3Config::fast;
    const auto folder = folder_ / "swapped";
    kit_.writeNemotron3Folder(folder, config.modelFileName, geometry(config));
    const auto table = testsupport::runInChild([&] {
        testsupport::SwappingFifo swapping(folder / "learnable_sil_emb.bin",
                                           DiarizerToneKit::nemotron3SilenceBytes(-1.0f, 512));
        int loaded = 0, missing = 0;
        // Both outcomes must be seen 20 times, or the swap was not really exercised. The cap on
        // rounds ends the loop with a failure if one of them does not turn up.
        for (int round = 0; round < 100'000 && (loaded < 20 || missing < 20); ++round) {
            swapping.awaitSwap();
            try {
                Nemotron3Models::load(config, folder, coreml::MLComputeUnits::cpuOnly);
                ++loaded;
            } catch (const Nemotron3Error&) {
                ++missing;
            }
        }
        return loaded >= 20 && missing >= 20 ? 0 : 1;
    });
    EXPECT_TRUE(table.passed()) << table.describe();

    const auto cache = folder_ / "cache";
    const auto marker = testsupport::runInChild([&] {
        testsupport::SwappingFifo swapping(cache / std::string(ModelNames::Nemotron3::weightsVersionFile),
                                           std::string(ModelNames::Nemotron3::weightsVersion));
        int kept = 0, replaced = 0;
        // More rounds than above, as a round only checks the marker and loads no model.
        for (int round = 0; round < 1'000'000 && (kept < 100 || replaced < 100); ++round) {
            swapping.awaitSwap();
            try {
                Nemotron3Models::discardStaleCache(cache);
            } catch (const fs::filesystem_error&) {
                // Its removal raced the swapping.
            }
            // The conditional picks which counter to increment. The folder's presence after the
            // call decides, even when the removal threw, so each round is counted once.
            ++(fs::exists(cache) ? kept : replaced);
        }
        return kept >= 100 && replaced >= 100 ? 0 : 1;
    });
    EXPECT_TRUE(marker.passed()) << marker.describe();
}

// Serves a repository from a loopback hub and loads through it into a cache under the test's own
// folder. Files can be placed in that cache beforehand, and request counts show what the loader
// fetched.
class Nemotron3HubTest : public Nemotron3Test {
protected:
    void SetUp() override {
        // The repository: the fast bundle, both tables.
        const auto staging = folder_ / "staging";
        kit_.writeNemotron3Folder(staging, "monolithic/v2/" + Nemotron3Config::fast.modelFileName,
                                  geometry(Nemotron3Config::fast));
        hub_.addFolder(repo(), "main", staging);
    }
    static std::string repo() { return std::string(remotePath(Repo::nemotron3Diarization)); }
    // Must be the folder the loader derives from the models root passed in load; the tests both
    // seed it and inspect it.
    fs::path cache() const { return folder_ / "models" / "nemotron-3-diarization"; }
    Nemotron3Models load() {
        return Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, folder_ / "models",
                                                    coreml::MLComputeUnits::cpuOnly);
    }
    int fileRequests(const std::string& path) const {
        return hub_.requestCount(testsupport::LoopbackHub::resolvePath(repo(), "main", path));
    }

    testsupport::LoopbackHubSession session_;
    // Declared after session_, since members are initialized in declaration order and this refers
    // to the hub inside it.
    testsupport::LoopbackHub& hub_ = session_.hub();
};

TEST_F(Nemotron3HubTest, AnEmptyCacheFetchesTheBundleAndTheSilenceTable) {
    const auto m = load();
    EXPECT_EQ(m.silenceEmbedding.size(), 512u);
    EXPECT_EQ(fileRequests("learnable_sil_emb.bin"), 1);
    EXPECT_EQ(fileRequests("pre_encode_proj_t.bin"), 0);  // monolithic: not needed
    EXPECT_EQ(fileRequests("monolithic/v2/Nemotron3Diarizer_fast.mlmodelc/standin.json"), 1);
    EXPECT_EQ(harness::TempFolder::read(cache() / ".vocalith-nemotron3-weights"), "ga-2026-09-23\n");

    // Complete and current: nothing is requested, the marker is written again.
    const auto before = hub_.requests().size();
    fs::remove(cache() / ".vocalith-nemotron3-weights");
    // The right version with stray whitespace still counts as current, and the load rewrites it in
    // its plain form.
    folder_.write("models/nemotron-3-diarization/.vocalith-nemotron3-weights", " ga-2026-09-23 \n\n");
    load();
    EXPECT_EQ(hub_.requests().size(), before);
    EXPECT_EQ(harness::TempFolder::read(cache() / ".vocalith-nemotron3-weights"), "ga-2026-09-23\n");

    // Only a missing table: that file alone, with no progress reports.
    fs::remove(cache() / "learnable_sil_emb.bin");
    int reports = 0;
    Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, folder_ / "models", coreml::MLComputeUnits::cpuOnly,
                                         [&](const DownloadProgress&) { ++reports; });
    // Request counts add up over the test: the table's second request is this load's, while the
    // bundle stays at its first.
    EXPECT_EQ(fileRequests("learnable_sil_emb.bin"), 2);
    EXPECT_EQ(fileRequests("monolithic/v2/Nemotron3Diarizer_fast.mlmodelc/standin.json"), 1);
    EXPECT_EQ(reports, 0);
}

// The marker names the release the cache came from. If it is absent or differs, the whole cache
// folder is dropped and fetched anew; if it matches after trimming, the folder stays.
TEST_F(Nemotron3HubTest, AStaleOrInterruptedCacheIsFetchedAgain) {
    struct Case {
        std::optional<std::string> marker;
        bool kept;
        std::string logged;
    };
    const Case cases[] = {
        {std::nullopt, false, "Cached Nemotron 3 models are from an earlier release; replacing with ga-2026-09-23."},
        {"ga-2026-01-01\n", false, "Cached Nemotron 3 models are from ga-2026-01-01; replacing with ga-2026-09-23."},
        {"\tga-2026-09-23\r\n", true, ""},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder_ / "models");
        kit_.writeNemotron3Folder(cache(), "monolithic/v2/" + Nemotron3Config::fast.modelFileName,
                                  geometry(Nemotron3Config::fast));
        // A file the hub does not have, so it survives only if the folder was not removed. The
        // bundle's presence would prove nothing, as it is fetched again.
        folder_.write("models/nemotron-3-diarization/stray.txt", "mine");
        if (c.marker) folder_.write("models/nemotron-3-diarization/.vocalith-nemotron3-weights", *c.marker);
        // A new sink for each case, so a warning from the case before cannot satisfy this one.
        sink_ = platform::MemoryLogSink::install();
        load();
        EXPECT_EQ(fs::exists(cache() / "stray.txt"), c.kept);
        if (!c.logged.empty()) {
            EXPECT_NE(loggedWarnings(c.logged), "") << c.logged;
        }
    }
    // A bundle holding an interrupted transfer is not complete, although its "coremldata.bin" exists.
    const auto before = fileRequests("monolithic/v2/Nemotron3Diarizer_fast.mlmodelc/standin.json");
    const auto bundle = cache() / "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc";
    fs::rename(bundle / "standin.json", bundle / "standin.json.partial");
    load();
    EXPECT_TRUE(fs::exists(bundle / "standin.json"));
    EXPECT_EQ(fileRequests("monolithic/v2/Nemotron3Diarizer_fast.mlmodelc/standin.json"), before + 1);
}

}  // namespace
}  // namespace vocalith
