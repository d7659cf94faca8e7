/*
 * Checks a transcription result as a plain value: its speed factor, the copy made with rescored
 * text, its JSON form, and the grouping of token timings into words. A small helper builds a
 * minimal result, and the tests then set the further fields they need. The JSON tests compare the
 * value read back with the one written, and also feed in altered copies of one good object to see
 * which are refused. Word grouping is a separate step from a token list to a word list, run from a
 * table of cases.
 */
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using vocalith::ASRResult;

// The optional fields stay unset, which the JSON test for absent keys relies on. A confidence of
// 0.5 is exact in binary, so later checks can compare it with plain equality.
ASRResult timed(double duration, double processingTime) {
    ASRResult result;
    result.text = "x";
    result.confidence = 0.5f;
    result.duration = duration;
    result.processingTime = processingTime;
    return result;
}

// The factor is duration over processing time: 10.0 / 2.0 gives 5. With a processing time of zero
// the result follows IEEE division, so 10 / 0 is infinite and 0 / 0 is NaN.
TEST(ParakeetASRResult, RealTimeFactorInSinglePrecision) {
    EXPECT_EQ(timed(10.0, 2.0).rtfx(), 5.0f);
    EXPECT_TRUE(std::isinf(timed(10.0, 0.0).rtfx()));
    EXPECT_TRUE(std::isnan(timed(0.0, 0.0).rtfx()));
}

TEST(ParakeetASRResult, WithRescoringReplacesTextAndTermsOnly) {
    ASRResult result = timed(3.0, 0.5);
    result.text = "hello wrld";
    result.tokenTimings = std::vector<vocalith::TokenTiming>{{"▁hello", 11, 0.0, 0.3, 0.9f}};
    result.performanceMetrics = vocalith::ASRPerformanceMetrics{};
    result.performanceMetrics->decoderTime = 0.25;
    // Both lists start as "old", so the checks below can tell a replaced list from one that was
    // kept.
    result.ctcDetectedTerms = std::vector<std::string>{"old"};
    result.ctcAppliedTerms = std::vector<std::string>{"old"};

    // Passing nullopt for the applied terms clears the old list; it does not mean "keep what was
    // there". Timings and metrics have no argument here and are carried over from the source.
    const ASRResult rescored =
        result.withRescoring("hello world", std::vector<std::string>{"world"}, std::nullopt,
                             std::vector<vocalith::RescoringResult>{{"wrld", 0.2f, "world", 0.7f, true, "similar"}});
    EXPECT_EQ(rescored.text, "hello world");
    EXPECT_EQ(rescored.confidence, 0.5f);
    EXPECT_EQ(rescored.duration, 3.0);
    EXPECT_EQ(rescored.processingTime, 0.5);
    ASSERT_TRUE(rescored.tokenTimings.has_value());
    EXPECT_EQ(rescored.tokenTimings->front().tokenId, 11);
    ASSERT_TRUE(rescored.performanceMetrics.has_value());
    EXPECT_EQ(rescored.performanceMetrics->decoderTime, 0.25);
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"world"});
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
    ASSERT_TRUE(rescored.ctcReplacements.has_value());
    EXPECT_EQ(rescored.ctcReplacements->front().replacementWord, "world");
    // The call builds a new value, so the source keeps its misspelt text.
    EXPECT_EQ(result.text, "hello wrld");
}

}  // namespace

namespace {

using nlohmann::json;
using vocalith::RescoringResult;
using vocalith::TokenTiming;
using vocalith::WordTiming;

// nlohmann::json stores object keys in a sorted map by default, so the names come out
// alphabetically whatever order they were written in. The expected lists must be alphabetical too.
std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(ParakeetASRResultJSON, AbsentFieldsWriteNoKeyAndReadBackAbsent) {
    const ASRResult bare = timed(2.0, 0.5);
    const json encoded = bare;
    EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"confidence", "duration", "processingTime", "text"}));
    EXPECT_EQ(encoded.get<ASRResult>(), bare);

    // The two empty optionals are the replacement word and its score. Their keys must be missing
    // from the object, not present with a null.
    const RescoringResult kept{"wrld", 0.25f, std::nullopt, std::nullopt, false, "no candidate"};
    const json rescoring = kept;
    EXPECT_EQ(keysOf(rescoring),
              (std::vector<std::string>{"originalScore", "originalWord", "reason", "shouldReplace"}));
    EXPECT_EQ(rescoring.get<RescoringResult>(), kept);
}

TEST(ParakeetASRResultJSON, EveryFieldRoundTrips) {
    ASRResult full = timed(3.25, 0.125);
    full.confidence = 0.1f;
    // The id 5000000000 is above 2147483647, the signed 32-bit maximum, so it survives only if
    // writing and parsing keep it as a 64-bit integer.
    full.tokenTimings = std::vector<TokenTiming>{{"▁a", 9, 0.08, 0.16, 0.3f}, {"b", 5000000000LL, 0.16, 0.24, 1.0f}};
    full.performanceMetrics = vocalith::ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 5.5f, 120.25f, 0.7f};
    full.ctcDetectedTerms = std::vector<std::string>{"Vocalith"};
    // A list that is present but empty differs from an absent one: it is written as an array and
    // must read back as a list without items, not as nullopt.
    full.ctcAppliedTerms = std::vector<std::string>{};
    full.ctcReplacements = std::vector<RescoringResult>{{"vocal it", 0.1f, "Vocalith", 0.9f, true, "similar"}};
    const json encoded = full;
    // Widened to double, 0.1f would print as 0.10000000149011612, so finding those digits would
    // mean the float had been converted before writing.
    EXPECT_EQ(encoded.dump().find("0.10000000149"), std::string::npos) << "floats are written as floats";
    EXPECT_EQ(json::parse(encoded.dump()).get<ASRResult>(), full);
    EXPECT_TRUE(encoded.at("ctcAppliedTerms").is_array());
    EXPECT_TRUE(encoded.at("tokenTimings")[1].at("tokenId").is_number_integer());
    EXPECT_TRUE(encoded.at("ctcReplacements")[0].at("shouldReplace").is_boolean());
}

TEST(ParakeetASRResultJSON, ReadingChecksRequiredKeysAndTypes) {
    const json good = {{"text", "hi"}, {"confidence", 0.5}, {"duration", 1.0}, {"processingTime", 0.5}, {"extra", 1}};
    struct Case {
        const char* name;
        json object;
        bool reads;
    };
    // Works on a copy of the good object, so no case sees the change made by another.
    auto with = [&](const char* key, json value) {
        json changed = good;
        changed[key] = std::move(value);
        return changed;
    };
    auto without = [&](const char* key) {
        json changed = good;
        changed.erase(key);
        return changed;
    };
    const json timing = {{"token", "a"}, {"tokenId", 1}, {"startTime", 0.0}, {"endTime", 0.1}, {"confidence", 1.0}};
    auto timingWith = [&](const char* key, json value) {
        json changed = timing;
        // A discarded value is the signal to remove the key. Null could not serve, because it is a
        // value that can itself be stored under a key.
        if (value.is_discarded())
            changed.erase(key);
        else
            changed[key] = std::move(value);
        return with("tokenTimings", json::array({changed}));
    };
    // Two rows sit at number limits: 1e300 fits a double, but float ends near 3.4e38, and
    // 18446744073709551615 is above 9223372036854775807, the signed 64-bit maximum. A fault inside
    // one nested timing or replacement refuses the whole result.
    const std::vector<Case> cases{
        {"unknown keys are ignored", good, true},
        {"null optional is absent", with("tokenTimings", nullptr), true},
        {"missing processingTime", without("processingTime"), false},
        {"missing text", without("text"), false},
        {"text not a string", with("text", 3), false},
        {"duration a string", with("duration", "1.0"), false},
        {"confidence a boolean", with("confidence", true), false},
        {"confidence beyond the float range", with("confidence", 1e300), false},
        {"terms not strings", with("ctcDetectedTerms", json::array({1})), false},
        {"timings not an array", with("tokenTimings", json::object()), false},
        {"timing without confidence", timingWith("confidence", json(json::value_t::discarded)), false},
        {"token id with a fraction", timingWith("tokenId", 1.5), false},
        {"token id beyond 64 bits", timingWith("tokenId", 18446744073709551615ULL), false},
        {"replacement without shouldReplace",
         with("ctcReplacements", json::array({{{"originalWord", "a"}, {"originalScore", 0.1}, {"reason", "r"}}})),
         false},
    };
    for (const Case& c : cases) {
        bool read = true;
        try {
            (void)c.object.get<ASRResult>();
        } catch (const json::exception&) {
            // Only the JSON library's own exceptions count as a refusal; another type would escape
            // the loop and fail the test.
            read = false;
        }
        EXPECT_EQ(read, c.reads) << c.name;
    }
    EXPECT_FALSE(with("tokenTimings", nullptr).get<ASRResult>().tokenTimings.has_value());
}

// A word starts with its first token and ends with its last: "▁Hel" (0.0 to 0.1) and "lo" (0.1 to
// 0.2) give "Hello" from 0.0 to 0.2. Skipped tokens between two pieces leave the word whole, so
// "▁ca" and "t" still give "cat" from 0.0 to 0.5.
TEST(ParakeetWordTimings, TokensGroupIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    auto token = [](const char* text, double start, double end) { return TokenTiming{text, 0, start, end, 0.5f}; };
    // In the lone mark case the second word starts at 0.2, the start of "go", and not at 0.1,
    // where the mark itself began.
    const std::vector<Case> cases{
        {"marks start words",
         {token("▁Hel", 0.0, 0.1), token("lo", 0.1, 0.2), token("▁world", 0.3, 0.4)},
         {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.4}}},
        {"a lone mark closes the word and opens an empty one",
         {token("lo", 0.0, 0.1), token("▁", 0.1, 0.2), token("go", 0.2, 0.3)},
         {{"lo", 0.0, 0.1}, {"go", 0.2, 0.3}}},
        {"a leading token without a mark starts the first word", {token("ab", 1.0, 1.5)}, {{"ab", 1.0, 1.5}}},
        {"a space starts a word and only it is dropped",
         {token(" a", 0.0, 0.1), token("  b", 0.2, 0.3)},
         {{"a", 0.0, 0.1}, {"b", 0.2, 0.3}}},
        {"blank and pad tokens do not break a word",
         {token("▁ca", 0.0, 0.1), token("<blank>", 0.1, 0.2), token("<pad>", 0.2, 0.3), token("", 0.3, 0.4),
          token("t", 0.4, 0.5)},
         {{"cat", 0.0, 0.5}}},
        {"a word of spaces is dropped", {token("▁ ", 0.0, 0.1), token("\u3000", 0.1, 0.2)}, {}},
        {"tabs and space separators are trimmed, line breaks kept",
         {token("▁\tx\u00A0", 0.0, 0.1), token("▁y\n", 0.2, 0.3)},
         {{"x", 0.0, 0.1}, {"y\n", 0.2, 0.3}}},
        {"nothing in, nothing out", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(vocalith::buildWordTimings(c.tokens), c.words) << c.name;
}

}  // namespace
