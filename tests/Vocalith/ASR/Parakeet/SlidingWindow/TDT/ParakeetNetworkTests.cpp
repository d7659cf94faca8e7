// The Parakeet v3 folder of real networks that the benchmark writes (ParakeetNetworkWriter): its
// published size, counted without writing it, and the figures and manifest places it refuses
// before writing anything. Whether it computes what its PyTorch peer computes is the benchmark's
// first step.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/parakeet/ParakeetNetworkWriter.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

using programkit::parakeet::ParakeetNetworkFigures;
using programkit::parakeet::parakeetNetworkFigures;
using programkit::parakeet::ParakeetNetworkSize;

// The figures are computed in memory, so the full network can be checked here without writing its
// weights.
TEST(ParakeetNetworkFigures, TheFullSizeIsThePublishedOne) {
    const auto full = parakeetNetworkFigures(ParakeetNetworkSize::full);
    // A window of 240000 samples at a hop of 160 gives 240000 / 160 + 1 = 1501 mel frames, and
    // subsampling by 8, rounded up, gives (1501 + 7) / 8 = 188.
    EXPECT_EQ(full.melFrames(), 1501);
    EXPECT_EQ(full.encoderFrames(), 188);
    EXPECT_EQ(full.layers, 24);
    EXPECT_EQ(full.width, vocalith::encoderHiddenSize(vocalith::AsrModelVersion::v3));
    const int64_t count = programkit::parakeet::parakeetNetworkParameterCount(full);
    // The count is held to an open band, so it tolerates small differences in the layers but fails
    // if a large part of the network is lost or counted twice.
    EXPECT_GT(count, 550'000'000);
    EXPECT_LT(count, 650'000'000);
}

TEST(ParakeetNetworkFigures, FiguresTheEngineCannotRunAreRefusedBeforeWriting) {
    struct Case {
        const char* name;
        std::function<void(ParakeetNetworkFigures&)> change;
    };
    // Each entry breaks one figure and leaves the rest valid, so a refusal points to that figure.
    // The 10 s window, for example, would give 160000 / 160 + 1 = 1001 mel frames instead of 1501.
    const Case cases[] = {
        {"a narrower encoder output", [](ParakeetNetworkFigures& g) { g.width = 512; }},
        {"another vocabulary", [](ParakeetNetworkFigures& g) { g.blankId = 1024; }},
        {"another prediction network", [](ParakeetNetworkFigures& g) { g.decoderHidden = 320; }},
        {"one decoder layer", [](ParakeetNetworkFigures& g) { g.decoderLayers = 1; }},
        {"four duration classes", [](ParakeetNetworkFigures& g) { g.durations = 4; }},
        {"a 10 s window", [](ParakeetNetworkFigures& g) { g.samples = 160000; }},
        {"heads that do not divide the width", [](ParakeetNetworkFigures& g) { g.heads = 3; }},
        {"no layers", [](ParakeetNetworkFigures& g) { g.layers = 0; }},
        {"a subsampling kernel shorter than its padding", [](ParakeetNetworkFigures& g) { g.subsamplingKernel = 4; }},
        {"a subsampling kernel that leaves the last mel frame unread",
         [](ParakeetNetworkFigures& g) { g.subsamplingKernel = 12; }},
    };
    harness::TempFolder root("parakeet-network-figures");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh figures for each case keep one change from carrying over into the next and hiding
        // which one was refused.
        auto figures = parakeetNetworkFigures(ParakeetNetworkSize::small);
        c.change(figures);
        EXPECT_THROW(programkit::parakeet::writeParakeetNetworkFolder(root.path() / "model", figures),
                     std::invalid_argument);
        // Counting applies the same refusal as writing, so no size is reported for a network that
        // cannot be written.
        EXPECT_THROW(programkit::parakeet::parakeetNetworkParameterCount(figures), std::invalid_argument);
        // Even an empty folder fails this. All cases share the path, so one left behind would fail
        // the later cases too.
        EXPECT_FALSE(std::filesystem::exists(root.path() / "model"));
    }
}

TEST(ParakeetNetworkManifest, IsRefusedInsideTheModelFolder) {
    harness::TempFolder root("parakeet-network-manifest");
    const auto folder = root.path() / "model";
    // The figures stay unchanged, which leaves the manifest's place as the reason for the refusal.
    const auto small = parakeetNetworkFigures(ParakeetNetworkSize::small);
    // The third path starts outside the folder and returns through `..`, so comparing the raw path
    // prefix would miss it. Nothing exists on disk yet, so the check has to work for paths whose
    // folders are still absent.
    for (const auto& inside : {folder / "manifest.json", folder / "Encoder.mlmodelc" / "weights.json",
                               root.path() / "other" / ".." / "model" / "m.json"}) {
        SCOPED_TRACE(inside);
        EXPECT_THROW(programkit::parakeet::writeParakeetNetworkFolder(folder, small, {.manifest = inside}),
                     std::invalid_argument);
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

}  // namespace
