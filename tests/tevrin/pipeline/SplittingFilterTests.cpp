#include "tests/tevrin/pipeline/SignalTestUtil.hpp"
#include "tevrin/pipeline/SplittingFilter.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

using tevrin::ChannelBuffer;
using tevrin::SplittingFilter;
using tevrin::testing::db;
using tevrin::testing::rms;
using tevrin::testing::tone;

struct BandLevels {
    std::vector<double> bandDb;  // band level relative to the input tone
    double reconstructedDb = 0.0;
};

// Runs 40 frames of a tone through analysis and synthesis and measures the second half.
BandLevels measure(std::size_t bands, double frequencyHz) {
    const std::size_t n = 160 * bands;
    const double rate = 16000.0 * static_cast<double>(bands);
    SplittingFilter filter(1, bands);
    ChannelBuffer full(n, 1, 1);
    ChannelBuffer split(n, 1, bands);
    std::vector<std::vector<float>> bandOut(bands);
    std::vector<float> reconstructed;
    const double amplitude = 10000.0;
    for (std::size_t frame = 0; frame < 40; ++frame) {
        const std::vector<float> x = tone(frequencyHz, rate, n, amplitude, frame * n);
        std::copy(x.begin(), x.end(), full.channel(0).begin());
        filter.analysis(full, split);
        if (frame >= 20) {
            for (std::size_t b = 0; b < bands; ++b) {
                bandOut[b].insert(bandOut[b].end(), split.band(0, b).begin(), split.band(0, b).end());
            }
        }
        filter.synthesis(split, full);
        if (frame >= 20) reconstructed.insert(reconstructed.end(), full.channel(0).begin(), full.channel(0).end());
    }
    const double inputRms = amplitude / std::sqrt(2.0);
    BandLevels levels;
    for (const auto& b : bandOut) levels.bandDb.push_back(db(rms(b) / inputRms));
    levels.reconstructedDb = db(rms(reconstructed) / inputRms);
    return levels;
}

TEST(PipelineSplittingFilter, TonesLandInTheirBandAndAreRejectedElsewhere) {
    struct Case {
        std::size_t bands;
        double frequency;
        std::size_t expectedBand;
    };
    const Case cases[] = {{2, 1000.0, 0}, {2, 12000.0, 1}, {3, 3000.0, 0}, {3, 10000.0, 1}, {3, 18000.0, 2}};
    for (const Case& c : cases) {
        const BandLevels levels = measure(c.bands, c.frequency);
        for (std::size_t b = 0; b < c.bands; ++b) {
            if (b == c.expectedBand) {
                EXPECT_NEAR(levels.bandDb[b], 0.0, 1.0) << c.frequency << " Hz, band " << b;
            } else {
                EXPECT_LT(levels.bandDb[b], -55.0) << c.frequency << " Hz, band " << b;
            }
        }
        const double tolerance = c.bands == 2 ? 0.01 : 1.0;
        EXPECT_NEAR(levels.reconstructedDb, 0.0, tolerance) << c.frequency << " Hz";
    }
}

TEST(PipelineSplittingFilter, ZerosStayZeroAndMemoriesDecay) {
    for (const std::size_t bands : {2u, 3u}) {
        SplittingFilter filter(1, bands);
        ChannelBuffer full(160 * bands, 1, 1);
        ChannelBuffer split(160 * bands, 1, bands);
        filter.analysis(full, split);
        for (std::size_t b = 0; b < bands; ++b) {
            for (const float v : split.band(0, b)) ASSERT_EQ(v, 0.0f);
        }
        full.channel(0)[160 * bands - 5] = 20000.0f;
        filter.analysis(full, split);
        full.channel(0)[160 * bands - 5] = 0.0f;
        filter.analysis(full, split);
        EXPECT_GT(rms(split.band(0, 0)), 0.0) << bands;
    }
}

TEST(PipelineSplittingFilter, TwoBandSynthesisSaturatesThreeBandDoesNot) {
    for (const std::size_t bands : {2u, 3u}) {
        SplittingFilter filter(1, bands);
        ChannelBuffer full(160 * bands, 1, 1);
        ChannelBuffer split(160 * bands, 1, bands);
        float largest = 0.0f;
        float smallest = 0.0f;
        for (int frame = 0; frame < 4; ++frame) {
            const std::vector<float> x = tone(500.0, 16000.0 * bands, 160 * bands, 30000.0, frame * 160 * bands);
            std::copy(x.begin(), x.end(), full.channel(0).begin());
            filter.analysis(full, split);
            for (std::size_t b = 0; b < bands; ++b) {
                for (float& v : split.band(0, b)) v *= 4.0f;
            }
            filter.synthesis(split, full);
            for (const float v : full.channel(0)) {
                largest = std::max(largest, v);
                smallest = std::min(smallest, v);
            }
        }
        if (bands == 2) {
            EXPECT_EQ(largest, 32767.0f);
            EXPECT_EQ(smallest, -32768.0f);
        } else {
            EXPECT_GT(largest, 32767.0f);
            EXPECT_LT(smallest, -32768.0f);
        }
    }
}

TEST(PipelineSplittingFilter, SynthesisWritesOnlyChannelsWithStateAndInUse) {
    SplittingFilter filter(1, 2);
    ChannelBuffer split(320, 2, 2);
    std::fill(split.band(0, 0).begin(), split.band(0, 0).end(), 100.0f);
    std::fill(split.band(1, 0).begin(), split.band(1, 0).end(), 100.0f);
    ChannelBuffer full(320, 2, 1);
    std::fill(full.channel(1).begin(), full.channel(1).end(), 7.0f);
    filter.synthesis(split, full);
    EXPECT_GT(rms(full.channel(0)), 0.0);
    EXPECT_EQ(full.channel(1)[5], 7.0f);

    SplittingFilter two(2, 2);
    full.setNumChannels(1);
    two.synthesis(split, full);
    EXPECT_EQ(full.channel(1)[5], 7.0f);
}

TEST(PipelineSplittingFilterDeathTest, OnlyTwoOrThreeBands) {
    EXPECT_DEATH(SplittingFilter(1, 4), "num_bands must be 2 or 3");
}

}  // namespace
