/*
 * Checks how the sidecar turns its command line and its environment into typed values: an argument
 * list into a mode and a notice of the arguments left unread, a text into a 64-bit integer, and
 * named variables into a Settings. The tests mostly run tables of cases and compare whole results,
 * so a row states its full expected outcome, defaults included. The variable lookup, the base
 * folder and the warning output are passed in as arguments, which keeps the real environment out
 * of the results.
 */
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"

#include <gtest/gtest.h>
#include <map>

namespace {

using namespace tandu;

TEST(Dispatch, ArgumentCountsAndWordsSelectTheMode) {
    const std::string exe = "AudioTapCLI";
    struct Case {
        std::vector<std::string> args;
        Mode mode;
    };
    // Element 0 is the program's name, so operands start at index 2. Too few operands fall back to
    // Sidecar, while surplus ones do not change the mode. The two thresholds are read as a pair:
    // six elements leave "0.3" unused, and seven parse each by itself, so "0.3" with "x" gives 0.3
    // and nothing. A threshold's whole text must be a number, which rules out " 0.3" and "0.1x".
    // The last number of --nemotron-bench becomes 1 when it is no integer or does not fit, but -4
    // passes as it is.
    const Case cases[] = {
        {{exe}, mode::Sidecar{}},
        {{}, mode::Sidecar{}},
        {{exe, "--unknown"}, mode::Sidecar{}},
        {{exe, "--CHECK-PERMISSIONS"}, mode::Sidecar{}},
        {{exe, "--check-permissions"}, mode::CheckPermissions{}},
        {{exe, "--aec-selftest", "ignored"}, mode::AecSelfTest{}},
        {{exe, "--bleed-gate-analyze", "mic.wav"}, mode::Sidecar{}},
        {{exe, "--bleed-gate-analyze", "mic.wav", "sys.wav"}, mode::BleedGateAnalyze{"mic.wav", "sys.wav"}},
        {{exe, "--aec-process", "m", "s"}, mode::Sidecar{}},
        {{exe, "--aec-process", "m", "s", "o"}, mode::AecProcess{"m", "s", "o"}},
        {{exe, "--aec-gated", "m", "s", "o"}, mode::AecGated{"m", "s", "o", std::nullopt, std::nullopt}},
        // One threshold: both absent.
        {{exe, "--aec-gated", "m", "s", "o", "0.3"}, mode::AecGated{"m", "s", "o", std::nullopt, std::nullopt}},
        {{exe, "--aec-gated", "m", "s", "o", "0.3", "x"}, mode::AecGated{"m", "s", "o", 0.3f, std::nullopt}},
        {{exe, "--aec-gated", "m", "s", "o", "0.3", "0.1"}, mode::AecGated{"m", "s", "o", 0.3f, 0.1f}},
        {{exe, "--aec-gated", "m", "s", "o", " 0.3", "0.1x"},
         mode::AecGated{"m", "s", "o", std::nullopt, std::nullopt}},
        {{exe, "--aec-gated", "m", "s", "o", "", "1e-2"}, mode::AecGated{"m", "s", "o", std::nullopt, 0.01f}},
        {{exe, "--nemotron-bench"}, mode::Sidecar{}},
        {{exe, "--nemotron-bench", "a.wav"}, mode::NemotronBench{"a.wav", "1120", 1}},
        {{exe, "--nemotron-bench", "a.wav", "560"}, mode::NemotronBench{"a.wav", "560", 1}},
        {{exe, "--nemotron-bench", "a.wav", "560", "three"}, mode::NemotronBench{"a.wav", "560", 1}},
        {{exe, "--nemotron-bench", "a.wav", "560", "-4"}, mode::NemotronBench{"a.wav", "560", -4}},
        {{exe, "--nemotron-bench", "a.wav", "560", "99999999999999999999"}, mode::NemotronBench{"a.wav", "560", 1}},
        {{exe, "--validate"}, mode::Sidecar{}},
        {{exe, "--validate", "a.wav"}, mode::Validate{"a.wav"}},
        {{exe, "--validat", "a.wav"}, mode::Sidecar{}},
        // Only the words a person types for help ask for it; others still run the sidecar.
        {{exe, "--help"}, mode::Help{}},
        {{exe, "-h", "--validate", "a.wav"}, mode::Help{}},
        {{exe, "help"}, mode::Sidecar{}},
        {{exe, "--HELP"}, mode::Sidecar{}},
        {{exe, "-help"}, mode::Sidecar{}},
    };
    for (const auto& c : cases) {
        // The size check keeps args[1] from being read in the rows with no arguments or just the
        // program's name.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " with " + std::to_string(c.args.size()) : "few");
        EXPECT_EQ(dispatch(c.args), c.mode);
    }
}

TEST(Dispatch, ArgumentsAModeLeavesUnreadAreNamedInOneLine) {
    const std::string exe = "AudioTapCLI";
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        Args ignored;
    };
    // Where the words select no mode, everything after the program's name counts as ignored, the
    // flag included, so a lone "--validate" is listed itself. Where a mode is selected, just the
    // surplus behind its operands is. A single --aec-gated threshold is surplus because thresholds
    // count as a pair, and --help reports nothing even with a word behind it.
    const Case cases[] = {
        {{exe}, {}},
        {{exe, "--valdate", "talk.wav"}, {"--valdate", "talk.wav"}},
        {{exe, "--validate"}, {"--validate"}},
        {{exe, "--version"}, {"--version"}},
        {{exe, "--validate", "a.wav"}, {}},
        {{exe, "--validate", "a.wav", "b.wav"}, {"b.wav"}},
        {{exe, "--aec-selftest", "x"}, {"x"}},
        {{exe, "--check-permissions"}, {}},
        {{exe, "--bleed-gate-analyze", "m", "s", "t"}, {"t"}},
        {{exe, "--aec-process", "m", "s", "o", "x"}, {"x"}},
        {{exe, "--aec-gated", "m", "s", "o", "0.3"}, {"0.3"}},
        {{exe, "--aec-gated", "m", "s", "o", "0.3", "0.1"}, {}},
        {{exe, "--aec-gated", "m", "s", "o", "0.3", "0.1", "x"}, {"x"}},
        {{exe, "--nemotron-bench", "a.wav", "560", "2"}, {}},
        {{exe, "--nemotron-bench", "a.wav", "560", "2", "x"}, {"x"}},
        {{exe, "--help", "x"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " with " + std::to_string(c.args.size()) : "none");
        EXPECT_EQ(ignoredArguments(c.args), c.ignored);
        // The notice and the list must agree: there is a line exactly when something was ignored,
        // so a fully read command line gives none.
        EXPECT_EQ(ignoredArgumentsNotice(c.args).has_value(), !c.ignored.empty());
    }

    EXPECT_EQ(ignoredArgumentsNotice({exe, "--valdate", "talk.wav"}),
              "[sidecar] Ignored arguments: \"--valdate\" \"talk.wav\" (--help lists the modes and their operands)");
    // Escaped and bounded, whatever the command line holds.
    EXPECT_EQ(ignoredArgumentsNotice({exe, "a\x1B[2Jb", "a\" \"b", "c\\\""}),
              "[sidecar] Ignored arguments: \"a\\x1B[2Jb\" \"a\\\" \\\"b\" \"c\\x5C\\\"\" (--help lists the modes and "
              "their operands)");
    // Two thousand arguments of 10000 characters make 20 million characters. The notice names 8 of
    // them (2000 - 1992), and since even one in full would pass 4096 bytes, each argument shown
    // has to be shortened as well as the list.
    Args many = {exe};
    for (int i = 0; i < 2000; ++i) many.emplace_back(10000, 'x');
    const auto notice = ignoredArgumentsNotice(many);
    ASSERT_TRUE(notice.has_value());
    EXPECT_LT(notice->size(), 4096u);
    EXPECT_NE(notice->find(" and 1992 more"), std::string::npos);
}

TEST(ParseBase10Integer, SignAndDigitsOnly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The two ends of the 64-bit range parse exactly, and one past the upper end gives no value
    // rather than the nearest limit. The whole text must be consumed, so a unit, a space on either
    // side, a fraction or a hex prefix fails, as does a sign without digits. Leading zeros do not
    // switch to octal: "007" is 7.
    const Case cases[] = {
        {"5", 5},
        {"+5", 5},
        {"-12", -12},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"5ms", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseBase10Integer(c.text), c.value);
    }
}

// The defaults are the settings expected when no variable is set, so a row spells out fields just
// up to the last one it changes. Rows fill the fields by position, so reordering them changes what
// the rows mean.
struct EnvironmentCase {
    std::map<std::string, std::string> environment;
    AsrEngine engine = AsrEngine::nemotron;
    bool itn = true;
    bool neuralEngine = false;
    std::int64_t slowMs = 0;
    bool retry = false;
    std::string warning = {};
};

TEST(SettingsFromEnvironment, ParseRulesAreExactAndCaseSensitive) {
    const std::string unrecognised = " unrecognised (expected nemotron|sliding-window) \u2014 using nemotron";
    const EnvironmentCase cases[] = {
        {{}},
        {{{"TANDU_ITN", "false"}}},
        {{{"TANDU_ITN", ""}}},
        {{{"TANDU_ITN", "0"}}, AsrEngine::nemotron, false},
        {{{"TANDU_ASR_COMPUTE", "ane"}}, AsrEngine::nemotron, true, true},
        {{{"TANDU_ASR_COMPUTE", "ANE"}}},
        {{{"TANDU_ASR_ENGINE", ""}}},
        {{{"TANDU_ASR_ENGINE", "sliding-window"}}, AsrEngine::slidingWindow},
        {{{"TANDU_ASR_ENGINE", "nemotron"}}},
        {{{"TANDU_ASR_ENGINE", "Nemotron"}},
         AsrEngine::nemotron,
         true,
         false,
         0,
         false,
         "[sidecar] WARN: TANDU_ASR_ENGINE=Nemotron" + unrecognised},
        {{{"TANDU_DEV_ASR_SLOW_MS", "250"}}, AsrEngine::nemotron, true, false, 250},
        {{{"TANDU_DEV_ASR_SLOW_MS", "5ms"}}},
        {{{"TANDU_DEV_ASR_SLOW_MS", " 5"}}},
        {{{"TANDU_MODEL_RETRY", "1"}}, AsrEngine::nemotron, true, false, 0, true},
        {{{"TANDU_MODEL_RETRY", "true"}}},
    };
    for (const auto& c : cases) {
        // A row sets at most one variable, so the first map entry is enough to name it.
        SCOPED_TRACE(c.environment.empty() ? "empty"
                                           : c.environment.begin()->first + "=" + c.environment.begin()->second);
        std::vector<std::string> warnings;
        const auto s = Settings::fromEnvironment(
            [&](const std::string& name) -> std::optional<std::string> {
                const auto found = c.environment.find(name);
                // An unset variable and one set to an empty text reach the parser as different
                // values. The rows with empty texts expect the defaults for both, without a
                // warning.
                if (found == c.environment.end()) return std::nullopt;
                return found->second;
            },
            std::filesystem::path("/data"), [&](std::string_view line) { warnings.emplace_back(line); });
        EXPECT_EQ(s.tanduAsrEngine, c.engine);
        EXPECT_EQ(s.tanduItnEnabled, c.itn);
        EXPECT_EQ(s.tanduAsrUsesNeuralEngine, c.neuralEngine);
        EXPECT_EQ(s.tanduDevAsrSlowMs, c.slowMs);
        EXPECT_EQ(s.tanduModelRetry, c.retry);
        // The values from here to the back-off window do not vary by row: none of the variables in
        // the table may move them.
        EXPECT_EQ(s.tanduNemotronTier, vocalith::NemotronChunkSize::ms560);
        EXPECT_EQ(s.modelLoadFailedExitCode, 3);
        EXPECT_EQ(s.modelLoadBackoff.markerURL,
                  std::filesystem::path("/data/Vocalith/Models/.tandu-model-load-failed"));
        EXPECT_EQ(s.modelLoadBackoff.window, 86400);
        // The whole list is compared, so a row without an expected warning also fails if any line
        // is written.
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

TEST(SettingsFromEnvironment, NoApplicationSupportFolderLeavesTheMarkerUnplaced) {
    // An environment with nothing set gives no warning, as the first row of the table above shows,
    // so a null warning callback is enough here.
    const auto s = Settings::fromEnvironment([](const std::string&) { return std::nullopt; }, std::nullopt, nullptr);
    EXPECT_FALSE(s.modelLoadBackoff.markerURL.has_value());
    EXPECT_EQ(s.tanduAsrConfig.chunkSeconds, 5.0);
    EXPECT_EQ(s.tanduAsrConfig.confirmationThreshold, 0.8);
}

}  // namespace
