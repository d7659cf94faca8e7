// User text of any size the front end takes goes through it in time that grows with its length:
// text at the limit made of the inputs that make the element and duration patterns, or a naive
// replacement loop, take quadratic time. A regression shows as a child that does not finish.
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "tests/support/ChildProcess.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FrontendHostileText, HostileTextAtTheLimitFinishes) {
    const testsupport::ChildOutcome outcome = testsupport::runInChild([] {
        constexpr std::size_t limit = vocalith::FrontendTextLimit::bytes;
        const std::string digits(10000, '7');
        const std::string letters(10000, 'i');
        std::string prose;
        while (prose.size() + 20100 < limit)
            prose += "at 3:05 pm on 12/25 the 21st of 300 (iv) " + digits + " " + letters + " ";
        const std::string normalized = vocalith::EnglishTextNormalizer::normalizeForFrontend(
            prose, [](const std::string& text) { return std::optional<std::string>(text); });
        // The long runs stay; the ordinary forms are spelled.
        if (normalized.find(digits) == std::string::npos || normalized.find(letters) == std::string::npos) return 1;
        if (normalized.find("three oh five p m") == std::string::npos) return 2;

        std::string markup;
        while (markup.size() < limit / 2) markup += "<phoneme x <sub y <say-as z ";
        const std::string duration = std::string(limit / 2 - 100, '1') + " '";
        markup += "<say-as interpret-as='time'>" + duration + "</say-as>";
        markup += "<phoneme ph='a'>word</phoneme>";
        const vocalith::SSMLProcessingResult result = vocalith::SSMLProcessor::process(markup);
        if (result.phoneticOverrides.size() != 1 || !result.text.ends_with(" 'word")) return 3;
        if (vocalith::SayAsInterpreter::interpret(duration, "time") != duration) return 4;
        return 0;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// A date of as many digits as the front end takes is scanned, never matched by a pattern with a time
// limit: the say-as interpreter, and speech markup with as many digits as it takes, return, leaving
// the run they cannot read as it was.
TEST(FrontendHostileText, ADateAsLongAsTheLimitNeverFails) {
    const testsupport::ChildOutcome outcome = testsupport::runInChild([] {
        const std::string digits(vocalith::FrontendTextLimit::bytes - 3, '7');
        try {
            if (vocalith::SayAsInterpreter::interpret("12/" + digits, "date") != "12/" + digits) return 1;
            const std::string_view marked(digits.data(), vocalith::FrontendTextLimit::bytes - 40);
            const auto result =
                vocalith::SSMLProcessor::process("<say-as interpret-as='date'>" + std::string(marked) + "</say-as> x");
            if (result.text.find(marked) == std::string::npos) return 2;
            if (vocalith::SayAsInterpreter::interpret("12/25/2024", "date") == "12/25/2024") return 3;
        } catch (...) {
            return 4;
        }
        return 0;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
