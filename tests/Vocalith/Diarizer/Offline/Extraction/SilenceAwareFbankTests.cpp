#include "Vocalith/Diarizer/Offline/Extraction/SilenceAwareFbank.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using Flags = std::vector<bool>;

TEST(SilenceAwareFbank, SilentFrames) {
    const std::vector<float> loud(1000, 0.5f);
    // Window starts 0 … 960 lie inside the audio; frame 7 starts at the clamped end.
    EXPECT_EQ(SilenceAwareFbank::silentFrames(loud, 8), (Flags{false, false, false, false, false, false, false, true}));
    EXPECT_EQ(SilenceAwareFbank::silentFrames(loud, 0), Flags{});
    EXPECT_EQ(SilenceAwareFbank::silentFrames({}, 2), (Flags{true, true}));

    // The last 400 samples of 1200 are zeros: frame 5 (800 … 1199) is silent; frame 4 (640 … 1039)
    // reaches into the signal. One non-zero (NaN) sample at 1100 makes frames 5 and 6 voiced.
    std::vector<float> tail(1200, 1.0f);
    std::fill(tail.begin() + 800, tail.end(), 0.0f);
    tail[900] = -0.0f;
    EXPECT_EQ(SilenceAwareFbank::silentFrames(tail, 8), (Flags{false, false, false, false, false, true, true, true}));
    tail[1100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(SilenceAwareFbank::silentFrames(tail, 8), (Flags{false, false, false, false, false, false, false, true}));
}

TEST(SilenceAwareFbank, Recenter) {
    struct Row {
        std::vector<float> features;  // bands × frames, frame stride 1
        std::int64_t bands;
        Flags silent;
        std::vector<float> expected;
        bool recentred;
    };
    const Row rows[] = {
        {{2, 5}, 1, {false, true}, {0, 3}, true},
        {{2, 5}, 1, {false, false}, {2, 5}, false},
        {{2, 5}, 1, {true, true}, {2, 5}, false},
        {{1, 2, 9, 10, 20, 7}, 2, {false, false, true}, {-0.5f, 0.5f, 7.5f, -5, 5, -8}, true},
        // Only the first band is processed.
        {{1, 2, 9, 10, 20, 7}, 1, {false, false, true}, {-0.5f, 0.5f, 7.5f, 10, 20, 7}, true},
    };
    for (auto row : rows) {
        const auto frames = static_cast<std::int64_t>(row.silent.size());
        EXPECT_EQ(SilenceAwareFbank::recenter(row.features.data(), row.bands, frames, 1, row.silent), row.recentred);
        EXPECT_EQ(row.features, row.expected);
    }
    // Through strides: frames are rows of 3 bands (frame stride 3, band stride 1), band 1 only.
    std::vector<float> frameMajor = {0, 4, 0, 0, 6, 0, 0, 100, 0};
    SilenceAwareFbank::recenter(frameMajor.data() + 1, 1, 1, 3, {false, false, true});
    EXPECT_EQ(frameMajor, (std::vector<float>{0, -1, 0, 0, 1, 0, 0, 95, 0}));
}

}  // namespace
}  // namespace vocalith
