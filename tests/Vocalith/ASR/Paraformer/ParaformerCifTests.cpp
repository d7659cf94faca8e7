#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using Rows = std::vector<std::vector<float>>;

void expectRowsNear(const Rows& actual, const Rows& expected, const std::string& name) {
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << name;
        for (size_t d = 0; d < actual[i].size(); ++d) EXPECT_NEAR(actual[i][d], expected[i][d], 1e-6) << name;
    }
}

TEST(ParaformerCif, FiresOneTokenPerStepAndSplitsTheFiringRow) {
    const struct {
        std::string name;
        Rows rows;
        std::vector<float> alphas;
        Rows embeds;
        std::vector<int> fires;
    } cases[] = {
        // 0.6·E0 + 0.4·E1 at frame 1; 0.2·E1 + 0.6·E2 waits for the tail (0.8 + 0.45 ≥ 1).
        {"three of 0.6", {{1, 0}, {0, 1}, {1, 1}}, {0.6f, 0.6f, 0.6f}, {{0.6f, 0.4f}, {0.6f, 0.8f}}, {1, 3}},
        // The row itself, then the remainder 1.5 at the tail: one fire per step.
        {"one of 2.5", {{2, 4}}, {2.5f}, {{2, 4}, {3, 6}}, {0, 1}},
        {"no rows", {}, {}, {}, {}},
        // A remainder below 0.55 after the last frame never fires.
        {"tail short", {{1, 0}, {0, 1}}, {0.5f, 0.04f}, {}, {}},
        {"tail reaches", {{1, 0}, {0, 1}}, {0.5f, 0.06f}, {{0.5f, 0.06f}}, {2}},
        // A weight that makes the sum NaN fires, and the sum stays NaN, so the tail fires too.
        {"not a number", {{1, 0}, {0, 1}}, {0.2f, NAN}, {}, {1, 2}},
    };
    for (const auto& c : cases) {
        const auto result = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
        EXPECT_EQ(result.fireFrames, c.fires) << c.name;
        if (c.name == "not a number") {
            EXPECT_EQ(result.embeds.size(), 2u);
            continue;
        }
        expectRowsNear(result.embeds, c.embeds, c.name);
    }
}

TEST(ParaformerCif, PlainTextSkipsControlAndUnknownIdsAndSpacesWordMarks) {
    const BatchModelFolder::Vocabulary vocabulary{
        {0, "<blank>"},           {1, "<s>"}, {2, "</s>"}, {3, "你"}, {4, "hel@@"}, {5, "lo"},
        {6, "\xE2\x96\x81world"}, {7, "\t "}};
    const struct {
        std::vector<int> ids;
        std::string text;
    } cases[] = {
        {{0, 1, 3, 2, 99, 3}, "你你"}, {{4, 5, 3}, "hel@@lo你"},  // the plain form keeps the continuation mark
        {{6, 7, 6}, "world\t  world"}, {{7, 0, 1, 2}, ""},       {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ParaformerManager::plainText(c.ids, vocabulary), c.text);
}

}  // namespace
