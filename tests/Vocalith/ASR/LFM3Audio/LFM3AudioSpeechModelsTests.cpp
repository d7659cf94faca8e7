/*
 * Checks the speech half of the model set: the synthesis basis derived from the codec head, and
 * the loading of speech files from a folder. The first two tests build a head from computed values
 * and compare its basis with the inverse transform worked out directly. The others write model
 * files into a temporary folder, spoil or leave out some of them, and look at what load returns or
 * whether it throws. caughtMessage gives "no error" when nothing is thrown, so refusals are
 * checked against that text.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechModels.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <random>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

// A head whose window is a periodic Hann window and whose weights are small ramps.
std::vector<float> speechHeadValues() {
    // The flat layout is 1282 · 512 weights, then 1282 biases, then the 1280 window values. The
    // ramp runs on from the weights into the biases without a restart, so the first bias continues
    // the count at index 656384.
    std::vector<float> values(std::size_t(LFM3AudioCodecHead::fileValues), 0.0f);
    for (std::size_t i = 0; i < 1282 * 512 + 1282; ++i) values[i] = float(i % 7) * 0.125f;
    for (int j = 0; j < 1280; ++j)
        values[1282 * 512 + 1282 + std::size_t(j)] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / 1280));
    return values;
}

}  // namespace

TEST(LFM3AudioSpeechModels, BasisRowsHoldTheWindowAndNothingWhereNoSineIs) {
    const LFM3AudioCodecHead head = LFM3AudioCodecHead::fromValues(speechHeadValues());
    // The basis has 1282 rows of 1280 samples: rows 0 to 640 carry the real parts, rows 641 to
    // 1281 the imaginary parts. At bin 0 the cosine is 1 for every j; at bin 640 it is cos(πj),
    // which flips sign with each sample. The sine of both bins is zero throughout, so rows 641 and
    // 1281 must be exactly zero.
    for (int j = 0; j < 1280; ++j) {
        const float w = head.window[std::size_t(j)] / 1280.0f;
        ASSERT_FLOAT_EQ(head.basis[std::size_t(j)], w) << j;
        ASSERT_NEAR(head.basis[640 * 1280 + std::size_t(j)], j % 2 ? -w : w, 1e-9) << j;
        ASSERT_EQ(head.basis[641 * 1280 + std::size_t(j)], 0.0f) << j;
        ASSERT_EQ(head.basis[1281 * 1280 + std::size_t(j)], 0.0f) << j;
    }
    // 656384 leaves a remainder of 1 when divided by 7, so the first bias is 0.125; a split one
    // value off would give 0 or 0.25.
    EXPECT_EQ(head.linearBias[0], float((1282 * 512) % 7) * 0.125f);
    EXPECT_EQ(head.linearWeight.size(), 1282u * 512u);
}

TEST(LFM3AudioSpeechModels, SpectrumTimesBasisIsTheWindowedInverseRealTransform) {
    const LFM3AudioCodecHead head = LFM3AudioCodecHead::fromValues(speechHeadValues());
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> re(641), im(641);
    // The imaginary parts of bins 0 and 640 get random values too, so the comparison also shows
    // that the basis drops them.
    for (int k = 0; k < 641; ++k) re[std::size_t(k)] = value(generator), im[std::size_t(k)] = value(generator);
    for (int j = 0; j < 1280; j += 37) {
        double viaBasis = 0, reference = 0;
        for (int k = 0; k < 641; ++k) {
            viaBasis += re[std::size_t(k)] * head.basis[std::size_t(k) * 1280 + std::size_t(j)] +
                        im[std::size_t(k)] * head.basis[std::size_t(641 + k) * 1280 + std::size_t(j)];
            // The full inverse DFT of the Hermitian spectrum; bins 0 and 640 keep only their real part.
            const double angle = 2 * std::numbers::pi * k * j / 1280.0;
            // An inner bin k stands for itself and its conjugate mirror 1280 − k, hence the weight
            // 2; bins 0 and 640 are their own mirrors.
            const double weight = (k == 0 || k == 640) ? 1.0 : 2.0;
            const double imaginary = (k == 0 || k == 640) ? 0.0 : im[std::size_t(k)];
            reference += weight * (re[std::size_t(k)] * std::cos(angle) - imaginary * std::sin(angle));
        }
        reference = reference / 1280.0 * head.window[std::size_t(j)];
        ASSERT_NEAR(viaBasis, reference, 1e-6) << j;
    }
}

TEST(LFM3AudioSpeechModels, LoadsWithTheCoreMLOrTheOtherDepthDecoder) {
    harness::TempFolder folder("lfm3-speech");
    lfm3::writeSpeechFiles(folder.path(), {.codecHead = speechHeadValues()});
    const LFM3AudioSpeechModels speech =
        LFM3AudioSpeechModels::load(folder.path(), std::nullopt, LFM3AudioComputeUnits::defaults());
    EXPECT_EQ(speech.codec.size(), 3u);
    EXPECT_TRUE(speech.codec.count(1) && speech.codec.count(4) && speech.codec.count(25));
    ASSERT_TRUE(std::holds_alternative<LFM3AudioSpeechModels::CoreMLDepth>(speech.depth));
    EXPECT_EQ(std::get<LFM3AudioSpeechModels::CoreMLDepth>(speech.depth).tables->size(), 49'571'840u);
    EXPECT_EQ(speech.codebook->size(), 99'139'584u);
    EXPECT_FLOAT_EQ(speech.codecHead->window[640], 1.0f);

    // The other backend's depth bundle: neither the depth package nor its tables are wanted.
    harness::TempFolder bare("lfm3-speech-bare");
    lfm3::writeSpeechFiles(bare.path(), {.depth = false});
    // No bundle is created here, so load has to accept the path and hand it on without finding
    // anything there.
    const auto bundle = bare / "depth.aibundle";
    // Depth files that could not load are not looked at either.
    std::filesystem::create_directories(bare / "coreml" / "DepthDecoder-fp16.mlmodelc");
    std::ofstream(bare / "assets" / "depth_tables.f16.bin") << "abc";
    const LFM3AudioSpeechModels other = LFM3AudioSpeechModels::load(bare.path(), bundle, {});
    ASSERT_TRUE(std::holds_alternative<LFM3AudioSpeechModels::CoreAIDepth>(other.depth));
    EXPECT_EQ(std::get<LFM3AudioSpeechModels::CoreAIDepth>(other.depth).bundle, bundle);
    // Without a bundle the same folder does need the Core ML depth files. Only the fact of a throw
    // is checked here; once the package is removed, the message must name it.
    EXPECT_NE(testsupport::caughtMessage([&] { LFM3AudioSpeechModels::load(bare.path(), std::nullopt, {}); }),
              "no error");
    std::filesystem::remove_all(bare / "coreml" / "DepthDecoder-fp16.mlmodelc");
    EXPECT_EQ(testsupport::caughtMessage([&] { LFM3AudioSpeechModels::load(bare.path(), std::nullopt, {}); }),
              "LFM3-Audio model not found: coreml/DepthDecoder-fp16.mlmodelc");
}

TEST(LFM3AudioSpeechModels, RefusesTablesOfAnotherSizeAndCodecsWithoutEveryFunction) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
        bool refused;
    };
    // resize_file cuts the file or pads it with zero bytes. The closures capture by value because
    // they run after resize and codec have returned.
    const auto resize = [](const char* file, std::uintmax_t bytes) {
        return
            [=](const std::filesystem::path& folder) { std::filesystem::resize_file(folder / "assets" / file, bytes); };
    };
    const auto codec = [](std::vector<std::string> functions) {
        return [=](const std::filesystem::path& folder) {
            std::filesystem::remove_all(folder / "coreml" / "CodecDecoder-fp16.mlmodelc");
            lfm3::writeSpeechFiles(folder, {.codecFunctions = functions});
        };
    };
    // The head holds 656384 + 1282 + 1280 = 658946 floats, or 2'635'784 bytes, so 2'635'788 is one
    // float too many. The untouched case shows that the refusals come from the spoiling and not
    // from the folder.
    const Case cases[] = {
        {"as written", [](const std::filesystem::path&) {}, false},
        {"depth tables 2 short", resize("depth_tables.f16.bin", 49'571'838), true},
        {"depth tables 2 long", resize("depth_tables.f16.bin", 49'571'842), true},
        {"codebook 1 short", resize("codebook_embedding.f16.bin", 99'139'583), true},
        {"codec head 4 long", resize("codec_head.f32.bin", 2'635'788), true},
        {"no f4", codec({"f1", "f25"}), true},
        {"no f25", codec({"f1", "f4"}), true},
        {"no f1", codec({"f4", "f25"}), true},
    };
    for (const Case& c : cases) {
        harness::TempFolder folder("lfm3-speech-size");
        lfm3::writeSpeechFiles(folder.path());
        c.spoil(folder.path());
        const std::string failure =
            testsupport::caughtMessage([&] { LFM3AudioSpeechModels::load(folder.path(), std::nullopt, {}); });
        EXPECT_EQ(failure != "no error", c.refused) << c.name << ": " << failure;
    }
}

TEST(LFM3AudioSpeechModels, TheModelSetLoadsSpeechOnlyWhenAskedTo) {
    harness::TempFolder folder("lfm3-speech-set");
    lfm3::writeModelFolder(folder.path());
    const LFM3AudioModels plain = LFM3AudioModels::load(folder.path());
    EXPECT_FALSE(plain.includesSpeech);
    EXPECT_EQ(plain.speech, nullptr);
    // The folder has no speech files yet: the plain load above accepts that, while asking for
    // speech makes their absence an error.
    EXPECT_NE(testsupport::caughtMessage(
                  [&] { LFM3AudioModels::load(folder.path(), LFM3AudioBackend::coreML, std::nullopt, true); }),
              "no error");
    lfm3::writeSpeechFiles(folder.path());
    const LFM3AudioModels spoken = LFM3AudioModels::load(folder.path(), LFM3AudioBackend::coreML, std::nullopt, true);
    EXPECT_TRUE(spoken.includesSpeech);
    ASSERT_NE(spoken.speech, nullptr);
    EXPECT_EQ(spoken.speech->codec.size(), 3u);
}
