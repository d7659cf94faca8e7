/*
 * Tests engine::apply, which sends the bytes of a text through a weighted transducer and returns
 * what the cheapest accepting path writes, or nothing when there is no such path or it writes
 * nothing. Small grammars built by hand settle acceptance, final weights, ties and output bytes,
 * and one test shares a grammar between threads. The last test draws random transducers and gives
 * each to both sides, as a Grammar for the engine and as text for the OpenFst command line tools,
 * whose results must agree.
 */
#include "sidecar/native/text_processing/src/fst/engine.hpp"
#include "tests/sidecar/native/text_processing/fst/TestGrammars.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace textnorm::fst::engine {
namespace {

using testing::ArcSpec;
using testing::grammarOf;
using testing::mappingGrammar;
constexpr auto none = std::nullopt;
constexpr Grammar::Label a = 'a';
constexpr Grammar::Label b = 'b';
constexpr Grammar::Label x = 'x';
constexpr Grammar::Label y = 'y';

struct Case {
    std::string text;
    std::optional<std::string> expected;
};

void expectCases(const Grammar& grammar, const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(engine::apply(grammar, c.text), c.expected) << "text: \"" << c.text << '"';
}

// An accepted text whose path writes nothing gives no value, just like a rejected one, so a caller
// cannot tell the two apart.
TEST(FstEngine, AcceptedTextsGiveTheirOutputRejectedTextsNothing) {
    const auto grammar = mappingGrammar({{"ab", "first"}, {"abc", "second"}, {"b", ""}, {"", "empty"}});
    expectCases(grammar, {
                             {"ab", "first"},
                             {"abc", "second"},
                             {"a", none},
                             {"abcd", none},
                             {"ac", none},
                             {"b", none},  // accepted, but the path writes nothing
                             {"", "empty"},
                         });
}

TEST(FstEngine, EmptyTextOnlyThroughPathsThatReadNothing) {
    // 0 -ε:x-> 1 (final) and 0 -a:y-> 2 (final): only the first reads nothing.
    const auto reading = grammarOf(3, {{0, 0, x, 0.0F, 1}, {0, a, y, 0.0F, 2}}, {{1}, {2}});
    expectCases(reading, {{"", "x"}, {"a", "y"}});
    // The start state is final and nothing is written: accepted, yet no result.
    const auto silent = grammarOf(2, {{0, a, y, 0.0F, 1}}, {{0}, {1}});
    expectCases(silent, {{"", none}, {"a", "y"}});
    // Cheapest of two read-nothing paths.
    const auto weighted = grammarOf(3, {{0, 0, x, 2.0F, 1}, {0, 0, y, 1.0F, 2}}, {{1}, {2}});
    expectCases(weighted, {{"", "y"}});
}

TEST(FstEngine, CheapestPathWinsWithFinalWeightsCounted) {
    // The arc into state 1 is the cheaper one, but its whole path costs 1 + 5 = 6 against 2 + 0.5
    // = 2.5, so "y" is written.
    const auto grammar = grammarOf(3, {{0, a, x, 1.0F, 1}, {0, a, y, 2.0F, 2}}, {{1, 5.0F}, {2, 0.5F}});
    expectCases(grammar, {{"a", "y"}});
}

TEST(FstEngine, EqualCostsGoToTheLowestNumberedFinalState) {
    const std::vector<std::pair<std::vector<ArcSpec>, std::string>> cases = {
        {{{0, a, x, 1.0F, 1}, {0, a, y, 1.0F, 2}}, "x"},
        {{{0, a, y, 1.0F, 1}, {0, a, x, 1.0F, 2}}, "y"},
    };
    for (const auto& [arcs, expected] : cases) {
        EXPECT_EQ(engine::apply(grammarOf(3, arcs, {{1}, {2}}), "a"), expected);
    }
}

TEST(FstEngine, EqualCostsIntoOneStateKeepThePathProcessedFirst) {
    // State 1 reaches the final state 3 directly (writing "x") and through 2 (writing "xy").
    // Every processing order puts 1 before 2, so with equal costs the pointer set from 1 stays.
    const auto tied = [](float direct, float detour) {
        return grammarOf(4, {{0, a, x, 0.0F, 1}, {1, 0, y, 0.0F, 2}, {1, b, 0, direct, 3}, {2, b, 0, detour, 3}},
                         {{3}});
    };
    expectCases(tied(1.0F, 1.0F), {{"ab", "x"}});
    // The detour now costs 0.5 against 1.0, and a strictly lower cost replaces the pointer that
    // state 1 had set.
    expectCases(tied(1.0F, 0.5F), {{"ab", "xy"}});
    expectCases(tied(0.5F, 1.0F), {{"ab", "x"}});
}

TEST(FstEngine, OutputBytesThatAreNotUtf8BecomeReplacementCharacters) {
    // Builds a chain that reads "a" once and then writes the labels one per arc, so a row sets the
    // exact output bytes. Only the last state is final.
    const auto writing = [](std::vector<Grammar::Label> labels) {
        std::vector<ArcSpec> arcs{{0, a, 0, 0.0F, 1}};
        Grammar::StateId state = 1;
        for (const auto label : labels) {
            arcs.push_back({state, 0, label, 0.0F, state + 1});
            ++state;
        }
        return grammarOf(state + 1, arcs, {{state}});
    };
    // Only the low byte of a label is written: 0x141 gives 0x41, an "A", and 0x1C3 with 0x2A9
    // gives C3 A9, one accented letter. ED A0 80 would encode a surrogate, which UTF-8 forbids,
    // and yields one replacement for each byte; the unfinished E2 82 yields one for both.
    const std::vector<std::pair<std::vector<Grammar::Label>, std::string>> cases = {
        {{0xFF}, "\uFFFD"},
        {{'o', 0xC3}, "o\uFFFD"},
        {{0xE2, 0x82, 'b'}, "\uFFFDb"},
        {{0xE2, 0x82, 0xAC}, "\u20AC"},
        {{0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},
        {{0x80, 'k'}, "\uFFFDk"},
        {{0x141}, "A"},
        {{0x1C3, 0x2A9}, "\u00E9"},
    };
    for (const auto& [labels, expected] : cases) EXPECT_EQ(engine::apply(writing(labels), "a"), expected);
}

// Each turn of the loop lowers the cost by 2, so no cheapest path exists. Following the
// back-pointers must still come to an end.
TEST(FstEngine, NegativeCycleThatReadsNothingEndsWithoutResult) {
    // 1 -ε:x/-1-> 2 -ε:y/-1-> 1: the single relaxation pass leaves back-pointers in a loop.
    const auto grammar = grammarOf(3, {{0, a, 0, 0.0F, 1}, {1, 0, x, -1.0F, 2}, {2, 0, y, -1.0F, 1}}, {{1}});
    EXPECT_EQ(engine::apply(grammar, "a"), none);
}

// All threads read one grammar at the same time, so a call may not leave traces in it that change
// another call's result.
TEST(FstEngine, ThreadsGiveTheSequentialResults) {
    const auto grammar = mappingGrammar({{"one", "1"}, {"two", "2"}, {"three", "3"}, {"ten", "10"}});
    const std::vector<std::string> texts = {"one", "two", "three", "ten", "tw", "four", ""};
    std::vector<std::optional<std::string>> sequential;
    for (const auto& text : texts) sequential.push_back(engine::apply(grammar, text));
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    // One list per thread, created before the threads start. Each thread appends to its own list,
    // so no lock is needed.
    std::vector<std::vector<std::optional<std::string>>> seen(kThreads);
    {
        // std::jthread joins in its destructor, so the end of this block waits for the threads
        // before their lists are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    for (const auto& text : texts) seen[t].push_back(engine::apply(grammar, text));
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), texts.size() * kRounds);
        // Each round repeats the texts in order, so the index modulo their number, 7, finds the
        // matching sequential result.
        for (std::size_t i = 0; i < seen[t].size(); ++i) EXPECT_EQ(seen[t][i], sequential[i % texts.size()]);
    }
}

// --- Against OpenFst's own tools on random transducers without ties ---

struct RandomArc {
    int from;
    int input;
    int output;
    float weight;
    int to;
};

struct RandomGrammar {
    int states = 0;
    std::vector<RandomArc> arcs;
    std::vector<std::pair<int, float>> finals;
};

// Weights from a continuous range make ties unlikely; in a tie the two sides could choose
// different paths and both be right. The last state is always final, so each grammar has at least
// one.
RandomGrammar randomGrammar(std::mt19937& random) {
    RandomGrammar g;
    g.states = std::uniform_int_distribution<int>(2, 6)(random);
    std::uniform_real_distribution<float> weight(0.0F, 5.0F);
    std::uniform_int_distribution<int> inputs(0, 3);   // ε, a, b, c
    std::uniform_int_distribution<int> outputs(0, 3);  // ε, x, y, z
    for (int s = 0; s < g.states; ++s) {
        std::vector<RandomArc> arcs;
        const int count = std::uniform_int_distribution<int>(0, 4)(random);
        for (int i = 0; i < count; ++i) {
            const int input = inputs(random);
            const int output = outputs(random);
            // Arcs that read nothing only lead forward, so compositions have no cycle.
            int to = std::uniform_int_distribution<int>(0, g.states - 1)(random);
            if (input == 0) {
                // The last state has none ahead of it, so an arc that reads nothing is dropped
                // here.
                if (s + 1 >= g.states) continue;
                to = std::uniform_int_distribution<int>(s + 1, g.states - 1)(random);
            }
            // Draws of 1 to 3 become 'a' to 'c' on the input side and 'x' to 'z' on the output
            // side; 0 stays the label for nothing.
            arcs.push_back(
                {s, input == 0 ? 0 : 'a' + input - 1, output == 0 ? 0 : 'x' + output - 1, weight(random), to});
        }
        // fstcompose needs sorted labels to match on, here the input side of the grammar. Arcs are
        // appended state by state, so those of state 0 come first if it has any, which attText
        // relies on.
        std::stable_sort(arcs.begin(), arcs.end(), [](const auto& l, const auto& r) { return l.input < r.input; });
        g.arcs.insert(g.arcs.end(), arcs.begin(), arcs.end());
        if (std::uniform_int_distribution<int>(0, 2)(random) == 0 || s == g.states - 1) {
            g.finals.emplace_back(s, weight(random));
        }
    }
    return g;
}

std::string floatText(float value) {
    char buffer[64];
    // Nine significant digits are enough to bring a float back exactly, so the tools and the
    // engine work with the same weights.
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
    return buffer;
}

std::string attText(const RandomGrammar& g) {
    std::ostringstream out;
    // The compiler takes the first line's state as the start: state 0 goes first. A start
    // without arcs gets a loop on label 1, which no test text holds.
    const bool startHasArcs = !g.arcs.empty() && g.arcs.front().from == 0;
    if (!startHasArcs) out << "0 0 1 1 0\n";
    for (const auto& arc : g.arcs) {
        out << arc.from << ' ' << arc.to << ' ' << arc.input << ' ' << arc.output << ' ' << floatText(arc.weight)
            << '\n';
    }
    for (const auto& [state, weight] : g.finals) out << state << ' ' << floatText(weight) << '\n';
    return out.str();
}

// Writes a chain that accepts just this text: "ab" gives the arcs "0 1 97 97" and "1 2 98 98" and
// the final state 2. Empty text gives the single final state 0.
std::string acceptorText(const std::string& text) {
    std::ostringstream out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int label = static_cast<unsigned char>(text[i]);
        out << i << ' ' << i + 1 << ' ' << label << ' ' << label << '\n';
    }
    out << text.size() << '\n';
    return out.str();
}

// The output of fstshortestpath's path, or none when it is empty or writes nothing.
std::optional<std::string> pathOutput(const std::string& printed) {
    std::istringstream lines(printed);
    std::string line;
    std::map<int, std::pair<int, int>> next;
    int start = -1;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        if (parts.empty()) continue;
        const int from = std::stoi(parts[0]);
        // The first printed line belongs to the start state, whose number need not be 0.
        if (start < 0) start = from;
        // An arc line has source, target, input and output, then perhaps a weight. A final state's
        // line has at most two parts and adds no step.
        if (parts.size() >= 4) next[from] = {std::stoi(parts[1]), std::stoi(parts[3])};
    }
    std::string bytes;
    for (int state = start; next.count(state) != 0; state = next[state].first) {
        if (next[state].second != 0) bytes.push_back(static_cast<char>(next[state].second));
        if (bytes.size() > 1000) break;
    }
    if (bytes.empty()) return none;
    return bytes;
}

Grammar toGrammar(const RandomGrammar& g) {
    std::vector<ArcSpec> arcs;
    for (const auto& arc : g.arcs) arcs.push_back({arc.from, arc.input, arc.output, arc.weight, arc.to});
    std::vector<testing::FinalSpec> finals;
    for (const auto& [state, weight] : g.finals) finals.push_back({state, weight});
    return grammarOf(g.states, arcs, finals);
}

TEST(FstEngine, RandomTransducersMatchFstcomposeAndFstshortestpath) {
    const testing::ScratchFolder folder;
    const auto tool = [](const char* name) { return std::string(TEXTNORM_FST_TOOLS_DIR) + "/" + name; };
    // The fixed seed repeats the same grammars and texts on each run with one standard library;
    // another may turn the same random numbers into different values.
    std::mt19937 random(20261212);
    int compared = 0;
    int accepted = 0;
    for (int round = 0; round < 30; ++round) {
        const auto g = randomGrammar(random);
        const auto grammarPath = folder.path() / "grammar.fst";
        testing::writeFile(folder.path() / "grammar.txt", attText(g));
        // The option keeps the state numbers of g; without it the compiler renumbers states in the
        // order it meets them.
        ASSERT_EQ(std::system((tool("fstcompile") + " --keep_state_numbering " +
                               (folder.path() / "grammar.txt").string() + " " + grammarPath.string())
                                  .c_str()),
                  0);
        const auto grammar = toGrammar(g);
        for (int i = 0; i < 4; ++i) {
            std::string text;
            const int length = std::uniform_int_distribution<int>(0, 5)(random);
            for (int k = 0; k < length; ++k) text.push_back(static_cast<char>('a' + random() % 3));
            testing::writeFile(folder.path() / "input.txt", acceptorText(text));
            const auto printed = folder.path() / "path.txt";
            // Composing the chain for the text with the grammar leaves just the paths that read
            // this text, and fstshortestpath picks the cheapest of them. For a rejected text
            // nothing is printed, which pathOutput turns into none.
            const std::string command = tool("fstcompile") + " " + (folder.path() / "input.txt").string() + " | " +
                                        tool("fstcompose") + " - " + grammarPath.string() + " | " +
                                        tool("fstshortestpath") + " | " + tool("fstprint") + " > " + printed.string();
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            const auto expected = pathOutput(testing::readFile(printed));
            EXPECT_EQ(engine::apply(grammar, text), expected) << "round " << round << " text \"" << text << "\"\n"
                                                              << attText(g);
            ++compared;
            if (expected) ++accepted;
        }
    }
    EXPECT_EQ(compared, 120);
    EXPECT_GT(accepted, 15);  // The comparison must not be all rejections.
}

}  // namespace
}  // namespace textnorm::fst::engine
