#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vocalith {
namespace {

using Language = NemoTextNormalizer::Language;

// A stand-in for the library: records each call, answers with a fixed text or none, and counts
// what is released.
struct RecordingLibrary {
    // The two library functions take no context argument, so what they record has to be static.
    // Nothing guards it against use from several threads.
    static inline std::vector<std::pair<std::string, std::string>> calls;
    static inline const char* answer = nullptr;
    static inline int released = 0;

    static char* normalize(const char* text, const char* language) {
        calls.emplace_back(text, language);
        // The answer is copied to the heap because release passes it to free, which must not be
        // given a string literal.
        return answer == nullptr ? nullptr : ::strdup(answer);
    }
    static void release(char* text) {
        ++released;
        std::free(text);
    }
    static NemoTextNormalizer::Library library() { return {normalize, release}; }
    // Keeps the pointer, not a copy, so the answer must outlive the calls that follow. The cases
    // use literals, which do.
    static void reset(const char* newAnswer) {
        calls.clear();
        answer = newAnswer;
        released = 0;
    }
};

TEST(NemoTextNormalizerTests, PassesTextAndCodeOnAndReturnsTheAnswerReleased) {
    const struct {
        std::string text;
        Language language;
        const char* answer;
        std::string expected;
        // False for the text with a NUL inside: as a C string, its six bytes would end after "12"
        // and the library would see only part of it.
        bool called;
    } cases[] = {
        {"", Language::english, "from the library", "from the library", true},  // an empty text is asked too
        {"3 apples", Language::german, "drei apples", "drei apples", true},
        {"as it was", Language::hindi, "as it was", "as it was", true},
        {"refused", Language::french, nullptr, "refused", true},
        {"", Language::japanese, nullptr, "", true},
        {std::string("12\0 34", 6), Language::english, "twelve", std::string("12\0 34", 6), false},
    };
    for (const auto& c : cases) {
        RecordingLibrary::reset(c.answer);
        EXPECT_EQ(NemoTextNormalizer::normalize(c.text, c.language, RecordingLibrary::library()), c.expected);
        if (c.called) {
            // Stops the test here if no call was recorded, since the next lines index the first
            // record.
            ASSERT_EQ(RecordingLibrary::calls.size(), 1u) << c.text;
            EXPECT_EQ(RecordingLibrary::calls[0].first, c.text);
            EXPECT_EQ(RecordingLibrary::calls[0].second, rawValue(c.language));
        } else {
            EXPECT_TRUE(RecordingLibrary::calls.empty());
        }
        // A null answer leaves nothing to release, and neither does a call that was never made.
        EXPECT_EQ(RecordingLibrary::released, c.answer != nullptr && c.called ? 1 : 0) << c.text;
    }
}

TEST(NemoTextNormalizerTests, LanguagesByExactRawValue) {
    const struct {
        const char* text;
        std::optional<Language> expected;
    } cases[] = {
        {"en", Language::english}, {"zh", Language::mandarin}, {"ja", Language::japanese}, {"fr", Language::french},
        {"es", Language::spanish}, {"de", Language::german},   {"hi", Language::hindi},    {"EN", std::nullopt},
        {"en ", std::nullopt},     {"", std::nullopt},         {"eng", std::nullopt},      {"it", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fromRawValue<Language>(c.text), c.expected) << c.text;
    const auto all = allCases<Language>();
    ASSERT_EQ(all.size(), 7u);
    // Pins the order of allCases as well as the codes, so reordering the languages fails here.
    const char* order[] = {"en", "zh", "ja", "fr", "es", "de", "hi"};
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(rawValue(all[i]), order[i]);
    EXPECT_TRUE(NemoTextNormalizer::isAvailable);
}

TEST(NemoTextNormalizerTests, TheRealLibrary) {
    EXPECT_EQ(NemoTextNormalizer::normalize("", Language::english), "");
    EXPECT_EQ(NemoTextNormalizer::normalize("no numbers here", Language::english), "no numbers here");
    EXPECT_EQ(NemoTextNormalizer::normalize("I have 3 apples", Language::english), "I have three apples");
    // Text the library refuses (not UTF-8) comes back as it was.
    EXPECT_EQ(NemoTextNormalizer::normalize("bad \xFF 3", Language::english), "bad \xFF 3");
}

}  // namespace
}  // namespace vocalith
