/*
 * Tests the language model reader and the CTC decoders that can use it. The first group writes
 * small ARPA files, loads them, and compares the resulting unigram and bigram tables, the logged
 * warnings and the errors. The second feeds hand-made score frames to the greedy and beam search
 * decoders, with and without a model built in memory. The frames are chosen so that one rule at a
 * time decides the text, such as collapsing repeats, dropping prefixes from the beam or scoring a
 * word by the one before it. The last test runs the decoders on multi-arrays, where shape, strides
 * and element type matter.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoders.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace {

using namespace vocalith;
using Entry = ARPALanguageModel::Entry;
using Unigrams = std::unordered_map<std::string, Entry>;
using Bigrams = std::unordered_map<std::string, std::unordered_map<std::string, Entry>>;

// ARPA files hold base-10 logarithms and the loader converts them to natural ones. Expected values
// are written as the same float products, because the tables are compared for exact equality.
constexpr float ln10 = ARPALanguageModel::log10ToNat;
// The logarithm of probability zero.
constexpr float ninf = -std::numeric_limits<float>::infinity();

// Keeps the order of logging and leaves out other categories, so unrelated messages cannot upset
// the comparison.
std::vector<std::string> warnings(const platform::MemoryLogSink& sink) {
    std::vector<std::string> lines;
    for (const auto& r : sink.records())
        if (r.category == "ARPALanguageModel") lines.push_back(r.message);
    return lines;
}

TEST(ARPALanguageModelTest, LoadReadsUnigramsAndBigrams) {
    // Most cases leave this header out and their entries still load, so the reader does not depend
    // on the declared counts.
    const std::string header = "\\data\\\nngram 1=3\nngram 2=2\n\n";
    struct Case {
        const char* name;
        std::string text;
        Unigrams unigrams;
        // The outer key is the earlier word and the inner key the one that follows: "-0.3 hello
        // world" with tabs is stored under "hello", then "world".
        Bigrams bigrams;
        // Not every skipped line leaves a warning. A line with too few fields, such as a lone
        // "-1", is passed over silently, while one whose number cannot be used is reported.
        std::vector<std::string> warnings;
    };
    // The number and the backoff are treated differently when they are bad. A first field that
    // does not parse drops the line, but an unparsable backoff such as "bar" or "nope" is read as
    // 0. A backoff that does parse and is infinite or NaN drops the line after all. As a word,
    // "nan" is ordinary text. When a word is repeated the later line wins: -1 then -3 for "a"
    // leaves -3.
    const Case cases[] = {
        {"a model",
         header + "\\1-grams:\n-1.0\thello\t-0.5\n-2\tworld\n-0.5\tfoo\tbar\n\n\\2-grams:\n-0.3\thello\tworld\t-0.1\n"
                  "-0.4\thello\tfoo\n\\3-grams:\n-0.1\ta\tb\tc\n\\end\\\n",
         {{"hello", {-1.0f * ln10, -0.5f * ln10}}, {"world", {-2.0f * ln10, 0}}, {"foo", {-0.5f * ln10, 0}}},
         {{"hello", {{"world", {-0.3f * ln10, -0.1f * ln10}}, {"foo", {-0.4f * ln10, 0}}}}},
         {}},
        {"spaces for tabs",
         "\\1-grams:\n-1.0 hello\n-2 world\n\\2-grams:\n-0.3 hello world\n",
         {},
         {},
         {"Skipping malformed ARPA line: -1.0 hello", "Skipping malformed ARPA line: -2 world",
          "Skipping malformed ARPA line: -0.3 hello world"}},
        {"the end mark mid-file", "\\1-grams:\n-1\ta\n\\end\\\n-1\tb\nnot a number\n", {{"a", {-ln10, 0}}}, {}, {}},
        {"C syntax: sign, hex, exponent",
         "\\1-grams:\n+1.5\ta\n0x1p-1\tb\n-1e-1\tc\t+2\n1.5x\td\n",
         {{"a", {1.5f * ln10, 0}}, {"b", {0.5f * ln10, 0}}, {"c", {-0.1f * ln10, 2.0f * ln10}}},
         {},
         {"Skipping malformed ARPA line: 1.5x\td"}},
        {"CR-LF lines and a last line without LF",
         "\\1-grams:\r\n-1\ta\r\n-2\tb",
         {{"a", {-ln10, 0}}, {"b", {-2.0f * ln10, 0}}},
         {},
         {}},
        {"too few fields, other sections, repeats",
         "\\1-grams:\n-1\n-1\ta\n-3\ta\n\\2-grams:\n-1\ta\n\\4-grams:\n-1\ta\tb\tc\td\n\\x\n",
         {{"a", {-3.0f * ln10, 0}}},
         {},
         {}},
        {"a line that is not UTF-8 is skipped and reading goes on",
         "\\1-grams:\n-1\t\xff\xfe\n-2\tb\n",
         {{"b", {-2.0f * ln10, 0}}},
         {},
         {"Skipping malformed ARPA line: -1\t\uFFFD\uFFFD"}},
        {"an over-long line is skipped",
         "\\1-grams:\n-1\t" + std::string(ARPALanguageModel::maxLineBytes + 70000, 'x') + "\n-2\tb\n-3\t" +
             std::string(ARPALanguageModel::maxLineBytes + 1, 'y'),
         {{"b", {-2.0f * ln10, 0}}},
         {},
         {"Skipping ARPA line longer than 1048576 bytes", "Skipping ARPA line longer than 1048576 bytes"}},
        {"an unparsable backoff is 0", "\\1-grams:\n-1\ta\tnope\n", {{"a", {-ln10, 0}}}, {}, {}},
        {"a probability or backoff that is not finite makes the line malformed",
         "\\1-grams:\nnan\thello\n-inf\tb\n-1\tc\tinf\n-1\tnan\t-0.5\n\\2-grams:\n-1\tnan\tworld\tNAN\n"
         "INF\tx\ty\n-1\tnan\tinf\n",
         {{"nan", {-ln10, -0.5f * ln10}}},
         {{"nan", {{"inf", {-ln10, 0}}}}},
         {"Skipping malformed ARPA line: nan\thello", "Skipping malformed ARPA line: -inf\tb",
          "Skipping malformed ARPA line: -1\tc\tinf", "Skipping malformed ARPA line: -1\tnan\tworld\tNAN",
          "Skipping malformed ARPA line: INF\tx\ty"}},
    };
    harness::TempFolder folder{"arpa"};
    for (const auto& c : cases) {
        // A new sink for each case keeps the warnings of one file out of the next comparison.
        const auto sink = platform::MemoryLogSink::install();
        const auto model = ARPALanguageModel::load(folder.write("lm.arpa", c.text));
        EXPECT_EQ(model.unigrams, c.unigrams) << c.name;
        EXPECT_EQ(model.bigrams, c.bigrams) << c.name;
        EXPECT_EQ(warnings(*sink), c.warnings) << c.name;
    }
    // The failure line is reached only if the load returns, so a missing file must be reported by
    // an exception and not by an empty model.
    try {
        ARPALanguageModel::load(folder / "missing.arpa");
        FAIL() << "no error";
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.errorCase(), ARPAError::Case::cannotOpen);
        EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + (folder / "missing.arpa").string());
    }
}

TEST(ARPALanguageModelTest, SpecialAndOversizedFilesAreRefusedWithoutReadingThem) {
    harness::TempFolder folder{"arpa"};
    // This has to be an assertion that stops the test: if the pipe were not created, the load
    // would still report cannotOpen, but for a missing file.
    ASSERT_EQ(::mkfifo((folder / "pipe.arpa").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder / "zero.arpa");
    const auto huge = folder.write("huge.arpa", "\\data\\\n");
    // 64 << 20 is 67108864 bytes, so the file is one byte over the cap. Growing it this way writes
    // no data, and the valid first line shows that size alone is the reason for refusal.
    std::filesystem::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
    struct Case {
        const char* name;
        ARPAError::Case expected;
        std::string message;
    };
    const Case cases[] = {
        // Neither ends: a pipe without a writer blocks its opening, the device never runs out.
        {"pipe.arpa", ARPAError::Case::cannotOpen, "Cannot open ARPA file: " + (folder / "pipe.arpa").string()},
        {"zero.arpa", ARPAError::Case::cannotOpen, "Cannot open ARPA file: " + (folder / "zero.arpa").string()},
        {"huge.arpa", ARPAError::Case::tooLarge,
         "ARPA file too large: " + huge.string() + " is larger than the 64 MiB cap of a language model"},
    };
    for (const Case& c : cases) {
        try {
            ARPALanguageModel::load(folder / c.name);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const ARPAError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << c.name;
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(ARPALanguageModelTest, Scores) {
    ARPALanguageModel lm;
    // Each pair is the log probability and the backoff. They are set directly as natural logs, so
    // no conversion applies here.
    lm.unigrams = {{"v", {-1.0f, -0.25f}}, {"w", {-2.0f, -0.5f}}};
    // The large backoff of -9 is there to be noticed: it belongs to contexts that follow this pair
    // and must not show up in the score of the pair itself.
    lm.bigrams = {{"v", {{"w", {-0.75f, -9.0f}}}}};
    struct Case {
        const char* word;
        std::optional<std::string> prev;
        float expected;
    };
    // An unseen pair costs the backoff of the previous word plus the unigram: "v" after "w" is
    // -0.5 + -1.0 = -1.5. A word without a unigram takes unkLogProb in its place, so "x" after "v"
    // is -0.25 - 23.026. A previous word the model does not know adds no backoff, which leaves "w"
    // at -2.
    const Case cases[] = {
        {"w", "v", -0.75f},         // a bigram hit adds no backoff
        {"v", "w", -0.5f + -1.0f},  // backoff of w plus the unigram
        {"x", "v", -0.25f + ARPALanguageModel::unkLogProb},
        {"w", std::nullopt, -2.0f},
        {"x", std::nullopt, -23.026f},
        {"w", "unknown", -2.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(lm.score(c.word, c.prev), c.expected) << c.word;
    EXPECT_FLOAT_EQ(ln10, std::log(10.0f));
}

// One frame per id: the id at 0, the others at −5.
std::vector<std::vector<float>> onehot(const std::vector<int>& ids, int classes) {
    // Only the order of the scores matters to the tests that use this; the frames do not sum to
    // one as probabilities. The ids must be below the class count, since the index is not checked.
    std::vector<std::vector<float>> frames;
    for (const int id : ids) {
        std::vector<float> frame(static_cast<size_t>(classes), -5.0f);
        frame[static_cast<size_t>(id)] = 0.0f;
        frames.push_back(frame);
    }
    return frames;
}

// The blank, 0, has no entry, and neither has 99, which one test uses as an unknown id. U+2581
// marks the start of a word and turns into a space in the text.
const CtcVocabulary letters{{1, "\u2581"}, {5, "a"}, {7, "b"}, {2, "\u2581hel"}, {3, "lo"}, {4, "\u2581world"}};

TEST(CtcDecodersTest, GreedyAndIdsToText) {
    // The repeated 5 collapses to one "a", the blank lets the next 5 count again, and the two 7s
    // collapse to "b".
    EXPECT_EQ(ctcGreedyDecode(onehot({0, 5, 5, 0, 5, 7, 7}, 8), letters, 0), "aab");
    EXPECT_EQ(decodeCtcTokenIds({2, 3, 4}, letters), "hello world");
    // The unknown id 99 adds nothing. Outer spaces are trimmed, but the two marks in the middle
    // stay as two spaces.
    EXPECT_EQ(decodeCtcTokenIds({1, 5, 1, 1, 7, 99, 1}, letters), "a  b");
    // The middle frame is a blank at first, which would give "aa". Once it is emptied, the last 5
    // is compared with the first, counts as a repeat, and "a" is left.
    auto frames = onehot({5, 0, 5}, 8);
    frames[1].clear();  // an empty frame is skipped and the remembered index stays
    EXPECT_EQ(ctcGreedyDecode(frames, letters, 0), "a");
    EXPECT_EQ(ctcGreedyDecode(std::vector<std::vector<float>>{}, letters, 0), "");
    // Ties take the first index; NaN never wins.
    EXPECT_EQ(ctcGreedyDecode({{-1, -1, -1, -1, -1, 0, 0, 0}, {std::nanf(""), -1, -1, -1, -1, -1, -1, 0}}, letters, 0),
              "ab");
}

TEST(CtcDecodersTest, BeamSearch) {
    const CtcVocabulary words{{1, "\u2581cat"}, {2, "\u2581cap"}, {3, "s"}};
    // "cap" is acoustically a little likelier; the language model prefers "cat".
    const std::vector<std::vector<float>> frames{{-3.0f, -1.0f, -0.9f, -6.0f}, {-0.1f, -6.0f, -6.0f, -6.0f}};
    // These rows are true probabilities: 0.6 for the blank and 0.4 for "cat". After one frame the
    // empty prefix leads by 0.6 to 0.4, which is why a beam of one forgets "cat" although it would
    // win after the second.
    const std::vector<std::vector<float>> narrow{{std::log(0.6f), std::log(0.4f)}, {std::log(0.6f), std::log(0.4f)}};
    ARPALanguageModel lm;
    // In the first frame the unigram turns the order round: "cat" has -1.0 - 0.1 = -1.1, "cap" has
    // -0.9 - 3.0 = -3.9. "cats" is left out on purpose, so it gets the unknown-word score.
    lm.unigrams = {{"cat", {-0.1f, 0}}, {"cap", {-3.0f, 0}}};
    struct Case {
        const char* name;
        // Frames may differ in length. Classes past the end of a short later frame are not
        // considered, whereas an empty first frame ends the search with empty text even if scores
        // follow.
        std::vector<std::vector<float>> frames;
        bool withLm;
        int beamWidth;
        float wordBonus;
        // Limits how many classes a frame may contribute. At 1, the best of the first frame is
        // "cap" at -0.9 and the best of the second is the blank at -0.1, so "cap" still comes out;
        // at 0 or below the text is empty.
        int candidates;
        std::string expected;
    };
    const Case cases[] = {
        {"acoustics alone", frames, false, 8, 0, 8, "cap"},
        {"a word bonus without a model changes nothing", frames, false, 8, 100, 8, "cap"},
        {"the model decides", frames, true, 8, 0, 8, "cat"},
        {"no candidates", frames, true, 8, 0, 0, ""},
        {"negative candidates", frames, true, 8, 0, -3, ""},
        {"beam width 0", frames, true, 0, 0, 8, ""},
        {"negative beam width", frames, true, -1, 0, 8, ""},
        {"one candidate", frames, false, 8, 0, 1, "cap"},
        {"no frames", {}, true, 8, 0, 8, ""},
        {"an empty first frame", {{}, {0.0f}}, true, 8, 0, 8, ""},
        {"a short later frame", {{-3.0f, -1.0f, -0.9f, -6.0f}, {-0.1f}}, false, 8, 0, 8, "cap"},
        {"repeats collapse; a blank splits them",
         {{-9, 0, -9, -9}, {-9, 0, -9, -9}, {0, -9, -9, -9}, {-9, 0, -9, -9}},
         false,
         8,
         0,
         8,
         "cat cat"},
        // "" keeps 0.36 of two frames, "cat" 0.64 over three paths; a beam of one drops "cat" after the first.
        {"a beam of one loses the likelier prefix", narrow, false, 1, 0, 8, ""},
        {"a beam of two keeps it", narrow, false, 2, 0, 8, "cat"},
        {"pieces join a word", {{-9, 0, -9, -9}, {-9, -9, -9, 0}}, false, 8, 0, 8, "cats"},
        // The unknown trailing word "cats" is scored at the end and loses to "cat".
        {"the trailing word is scored", {{-9, 0, -9, -9}, {-9, -9, -9, 0}}, true, 8, 0, 8, "cat"},
    };
    for (const auto& c : cases) {
        const std::optional<ARPALanguageModel> model = c.withLm ? std::optional(lm) : std::nullopt;
        EXPECT_EQ(ctcBeamSearch(c.frames, words, model, c.beamWidth, 1.0f, c.wordBonus, 0, c.candidates), c.expected)
            << c.name;
    }
    // Merging a path of probability zero must leave the other value exactly as it was, from either
    // side. The last check is a real sum, 0.25 + 0.5 = 0.75, and allows for rounding.
    EXPECT_EQ(logAddExp(ninf, -1.0f), -1.0f);
    EXPECT_EQ(logAddExp(-2.0f, ninf), -2.0f);
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
}

TEST(CtcDecodersTest, BeamSearchCarriesTheBigramContextFromWordToWord) {
    const CtcVocabulary words{{1, "\u2581the"}, {2, "\u2581cat"}, {3, "\u2581cap"}, {4, "\u2581sat"}, {5, "\u2581sap"}};
    // Each later word is acoustically a little likelier as its "p" twin, which the unigrams favour
    // too; only the bigrams "the cat" and "cat sat" pick the other, so each word's context has to
    // be the word before it.
    const std::vector<std::vector<float>> frames{{-9, 0, -9, -9, -9, -9},
                                                 {-9, -9, -1.0f, -0.9f, -9, -9},
                                                 {-9, -9, -9, -9, -1.0f, -0.9f},
                                                 {0, -9, -9, -9, -9, -9}};
    ARPALanguageModel lm;
    lm.unigrams = {{"the", {-1, 0}}, {"cat", {-3, 0}}, {"cap", {-1, 0}}, {"sat", {-3, 0}}, {"sap", {-1, 0}}};
    // The second word is "cat" by -1.0 - 0.1 = -1.1 against -0.9 - 1.0 = -1.9 for "cap", and the
    // third repeats these numbers for "sat" and "sap". Had the context been lost, "cat" would cost
    // -1.0 - 3.0 = -4.0 and "cap" would win.
    lm.bigrams = {{"the", {{"cat", {-0.1f, 0}}}}, {"cat", {{"sat", {-0.1f, 0}}}}};
    EXPECT_EQ(ctcBeamSearch(frames, words, lm, 8, 1.0f, 0, 0, 8), "the cat sat");
    EXPECT_EQ(ctcBeamSearch(frames, words, std::nullopt, 8, 1.0f, 0, 0, 8), "the cap sap");
    // Without "cat sat" the last word goes by its unigram.
    lm.bigrams.erase("cat");
    // "the cat" is still there and keeps the second word. After it, "sat" costs -1.0 - 3.0 = -4.0
    // and "sap" -1.9.
    EXPECT_EQ(ctcBeamSearch(frames, words, lm, 8, 1.0f, 0, 0, 8), "the cat sap");
}

TEST(CtcDecodersTest, MultiArraysReadThroughShapeStridesAndType) {
    const auto frames = onehot({0, 5, 5, 0, 5, 7, 7}, 8);
    // The scores 0 and -5 are exact even in float16, so the three types must give the same text.
    for (const auto type : {coreml::MLMultiArrayDataType::float32, coreml::MLMultiArrayDataType::float64,
                            coreml::MLMultiArrayDataType::float16}) {
        const auto array = coreml::MLMultiArray::make({2, 7, 8}, type);
        for (int64_t t = 0; t < 7; ++t)
            for (int64_t c = 0; c < 8; ++c) {
                const std::vector<int64_t> index{0, t, c};
                array->setValue(index, frames[static_cast<size_t>(t)][static_cast<size_t>(c)]);
                const std::vector<int64_t> second{1, t, c};
                // In the second batch class 7 wins every frame, so reading it by mistake would
                // give "b" and not "aab".
                array->setValue(second, c == 7 ? 0.0 : -5.0);  // the second batch is never read
            }
        EXPECT_EQ(ctcGreedyDecode(*array, letters, 0), "aab");
        EXPECT_EQ(ctcBeamSearch(*array, letters, std::nullopt, 8, 1, 0, 0, 8), "aab");
    }
    // Padded rows: 8 classes stored with a row stride of 10.
    std::vector<float> storage(7 * 10, 99.0f);
    // The two padding cells of each row keep 99, higher than any real score. A reader that assumed
    // rows of 8 would run into them and pick the wrong class.
    for (size_t t = 0; t < 7; ++t)
        for (size_t c = 0; c < 8; ++c) storage[t * 10 + c] = frames[t][c];
    // Strides count elements, not bytes: 1 between classes, 10 between frames, and 7 * 10 = 70
    // between batches. The length that follows is in bytes.
    const auto padded = coreml::MLMultiArray::make(storage.data(), {1, 7, 8}, coreml::MLMultiArrayDataType::float32,
                                                   {70, 10, 1}, {}, storage.size() * sizeof(float));
    EXPECT_EQ(ctcGreedyDecode(*padded, letters, 0), "aab");
    // Without the batch dimension the array has two axes where the decoders expect three. Both
    // answer with empty text and do not throw.
    const auto flat = coreml::MLMultiArray::make({7, 8}, coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcGreedyDecode(*flat, letters, 0), "");
    EXPECT_EQ(ctcBeamSearch(*flat, letters, std::nullopt, 8, 1, 0, 0, 8), "");
}

}  // namespace
