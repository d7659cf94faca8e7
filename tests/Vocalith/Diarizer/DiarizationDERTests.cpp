#include "Vocalith/Diarizer/DiarizationDER.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::unordered_map<std::string, std::string>;

TEST(DiarizationDER, Table) {
    struct Case {
        const char* name;
        Segments ref, hyp;
        double frameStep, collar;
        double der, confusion, falseAlarm, miss, totalRef;
        Mapping mapping;
    };
    const Case cases[] = {
        {"identical labellings",
         {{"A", 0, 2}, {"B", 2, 3}},
         {{"S1", 0, 2}, {"S2", 2, 3}},
         0.01,
         0,
         0,
         0,
         0,
         0,
         3.0,
         {{"S1", "A"}, {"S2", "B"}}},
        {"half-second grid",
         {{"A", 0, 2}},
         {{"S1", 0, 1.5}, {"S2", 1.5, 2}},
         0.5,
         0,
         0.25,
         0.5,
         0,
         0,
         2.0,
         {{"S1", "A"}}},
        {"half-second grid with a collar",
         {{"A", 0, 2}},
         {{"S1", 0, 1.5}, {"S2", 1.5, 2}},
         0.5,
         0.5,
         0,
         0,
         0,
         0,
         1.0,
         {{"S1", "A"}}},
        {"reference only", {{"A", 0, 1}}, {}, 0.01, 0, 1.0, 0, 0, 1.0, 1.0, {}},
        {"hypothesis only", {}, {{"S1", 0, 1}}, 0.01, 0, 0, 0, 1.0, 0, 0, {}},
        {"both empty", {}, {}, 0.01, 0, 0, 0, 0, 0, 0, {}},
        // Overlapped reference speech counts twice; one hypothesis speaker covers one of the two.
        {"overlap", {{"A", 0, 1}, {"B", 0, 1}}, {{"S1", 0, 1}}, 0.5, 0, 0.5, 0, 0, 1.0, 2.0, {{"S1", "A"}}},
        // No shared frame: unmapped, even with a reference speaker left over.
        {"disjoint", {{"A", 0, 1}}, {{"S1", 2, 3}}, 0.5, 0, 2.0, 0, 1.0, 1.0, 1.0, {}},
        // S2 overlaps A and B equally; the largest total overlap gives A to S1 and B to S2.
        {"global optimum",
         {{"A", 0, 3}, {"B", 3, 4}},
         {{"S1", 0, 2}, {"S2", 2, 4}},
         0.5,
         0,
         0.25,
         1.0,
         0,
         0,
         4.0,
         {{"S1", "A"}, {"S2", "B"}}},
        // An empty segment marks nothing but its end still extends the grid and its label is mapped.
        {"empty segment", {{"A", 0, 1}}, {{"S1", 0, 1}, {"S2", 5, 5}}, 0.5, 0, 0, 0, 0, 0, 1.0, {{"S1", "A"}}},
        // Frames round to the nearest index, a half going down: 0.25 s is frame 0, 0.75 s frame 1.
        {"rounding", {{"A", 0.25, 0.75}}, {{"S1", 0.75, 1.25}}, 0.5, 0, 2.0, 0, 0.5, 0.5, 0.5, {}},
    };
    for (const auto& c : cases) {
        const auto result = DiarizationDER::compute(c.ref, c.hyp, c.frameStep, c.collar);
        EXPECT_NEAR(result.der, c.der, 1e-9) << c.name;
        EXPECT_NEAR(result.confusion, c.confusion, 1e-9) << c.name;
        EXPECT_NEAR(result.falseAlarm, c.falseAlarm, 1e-9) << c.name;
        EXPECT_NEAR(result.miss, c.miss, 1e-9) << c.name;
        EXPECT_NEAR(result.totalRefSpeech, c.totalRef, 1e-9) << c.name;
        EXPECT_EQ(result.mapping, c.mapping) << c.name;
    }
}

TEST(DiarizationDER, CollarLeavesBoundaryFramesUnscored) {
    // Reference A 1 s to 2 s at 0.1 s frames; a collar of 0.2 s unscores 0.9…1.1 s and 1.9…2.1 s.
    // The hypothesis misses exactly those stretches, so only the inner frames count.
    const Segments ref{{"A", 1, 2}};
    const Segments hyp{{"S", 1.1, 1.9}};
    const auto scored = DiarizationDER::compute(ref, hyp, 0.1, 0.2);
    EXPECT_NEAR(scored.miss, 0, 1e-9);
    EXPECT_NEAR(scored.der, 0, 1e-9);
    const auto unscored = DiarizationDER::compute(ref, hyp, 0.1, 0);
    EXPECT_NEAR(unscored.miss, 0.2, 1e-9);
    EXPECT_NEAR(unscored.totalRefSpeech, 1.0, 1e-9);
}

TEST(DiarizationDER, RefusesBrokenArgumentsBeforeAllocating) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Segments ok{{"A", 0, 1}};
    struct Case {
        Segments ref;
        double frameStep, collar;
    };
    const Case cases[] = {
        {ok, 0, 0},
        {ok, -0.01, 0},
        {ok, nan, 0},
        {ok, inf, 0},
        {ok, 0.01, -0.5},
        {ok, 0.01, nan},
        {ok, 0.01, inf},
        {{{"A", nan, 1}}, 0.01, 0},
        {{{"A", 0, inf}}, 0.01, 0},
        {{{"A", -inf, 1}}, 0.01, 0},
        // 2^31 + 1 frames and more.
        {{{"A", 0, 2147483648.0}}, 1, 0},
        {{{"A", 0, 1e300}}, 1e-300, 0},
        {{{"A", 0, 1}, {"B", 0, 1.5e9}}, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_THROW(DiarizationDER::compute(c.ref, {}, c.frameStep, c.collar), std::invalid_argument)
            << c.frameStep << " " << c.collar;
    // The bound, frames × labels ≤ 2^27 with frames = ceil(end / step) + 1: 16 reference speakers over 2^23 frames
    // are scored, one frame or one hypothesis label more is refused before anything is allocated.
    EXPECT_EQ(DiarizationDER::maxGridEntries, 134217728.0);
    const auto speakers = [](double end, int count, const char* prefix) {
        Segments list{{std::string(prefix).append("0"), 0, end}};
        for (int i = 1; i < count; ++i) list.push_back({std::string(prefix).append(std::to_string(i)), 0, 1});
        return list;
    };
    const double lastFrame = 8388607;  // 2^23 - 1
    const auto atBound = DiarizationDER::compute(speakers(lastFrame, 16, "R"), {}, 1, 0);
    EXPECT_EQ(atBound.totalRefSpeech, lastFrame + 15);
    EXPECT_EQ(atBound.miss, lastFrame + 15);
    EXPECT_THROW(DiarizationDER::compute(speakers(lastFrame + 1, 16, "R"), {}, 1, 0), std::invalid_argument);
    EXPECT_THROW(DiarizationDER::compute(speakers(lastFrame, 16, "R"), speakers(1, 17, "H"), 1, 0),
                 std::invalid_argument);
    EXPECT_THROW(DiarizationDER::compute(speakers(134217728.0, 1, "R"), {}, 1, 0), std::invalid_argument);
    // Huge negative times stay inside the grid.
    const auto result = DiarizationDER::compute({{"A", -1e300, 1}}, {{"S", -1e300, 1}}, 0.5, 1e200);
    EXPECT_EQ(result.totalRefSpeech, 0);
    EXPECT_EQ(DiarizationDER::compute({{"A", -1e300, 1}}, {}, 0.5, 0).miss, 1.0);
}

}  // namespace
}  // namespace vocalith
