/*
 * Pins down the parts of the multilingual recogniser that work without a model: reading and
 * validating the metadata record, choosing a prompt, turning token ids into text, parsing
 * environment settings and tidying the final text. Reading and validating are separate steps:
 * reading puts defaults in place of values of the wrong kind, and validation then refuses numbers
 * that cannot be run. The environment settings are cached for the whole process, so their test
 * resets them after each change.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using nlohmann::json;
using testsupport::caught;
using Config = NemotronMultilingualStreamingConfig;

// Goes through a real file because the reader takes a path. Each call uses the same file name, so
// the text of the call before is replaced.
class MultilingualConfigTest : public ::testing::Test {
protected:
    Config read(const std::string& text) { return Config::read(temp_.write("metadata.json", text)); }
    harness::TempFolder temp_;
};

// A value of the wrong kind is treated as if its key were missing, and the other keys still count.
// Lists and tables are taken whole or not at all: one text among the tag ids discards the list and
// leaves the default.
TEST_F(MultilingualConfigTest, MetadataKeysFallBackToTheirDefaultsOneByOne) {
    struct Case {
        std::string label;
        std::string json;
        std::function<void(Config&)> expect;  // applied to the default record
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", [](Config&) {}},
        {"56 frames alone", R"({"chunk_mel_frames": 56})",
         [](Config& c) {
             // Two more fields follow from the frame count alone: 56 * 10 = 560 ms and 56 + 9 = 65
             // total frames.
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.totalMelFrames = 65;
         }},
        {"56 frames, pre-encode 4: total still + 9", R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})",
         [](Config& c) {
             // The 9 added to the chunk is not taken from pre_encode_cache; otherwise the total
             // here would be 56 + 4 = 60.
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.totalMelFrames = 65;
             c.preEncodeCache = 4;
         }},
        {"112.0 is an integer", R"({"chunk_mel_frames": 56.0})",
         [](Config& c) {
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.totalMelFrames = 65;
         }},
        {"112.5, text and booleans are not", R"({"chunk_mel_frames": 56.5, "mel_features": "80", "encoder_dim": true})",
         [](Config&) {}},
        {"vocab without blank", R"({"vocab_size": 1025})",
         [](Config& c) {
             // Without a usable blank id, the blank comes right after the vocabulary's ids 0 to
             // 1024, so it equals the vocabulary size.
             c.vocabSize = 1025;
             c.blankIdx = 1025;
         }},
        {"vocab with a text blank", R"({"vocab_size": 1025, "blank_idx": "7"})",
         [](Config& c) {
             c.vocabSize = 1025;
             c.blankIdx = 1025;
         }},
        {"blank 0", R"({"blank_idx": 0})", [](Config& c) { c.blankIdx = 0; }},
        {"default prompt alone keeps the table", R"({"default_prompt_id": 7})",
         [](Config& c) { c.defaultPromptId = 7; }},
        {"tag list collapses", R"({"lang_tag_token_ids": [5, 5, 7]})",
         [](Config& c) {
             c.langTagTokenIds = {5, 7};
         }},
        {"tag text", R"({"lang_tag_token_ids": "5"})", [](Config&) {}},
        {"tag list with a text", R"({"lang_tag_token_ids": [5, "7"]})", [](Config&) {}},
        {"prompt table with a text value", R"({"prompt_dictionary": {"en": 4, "de": "5"}})", [](Config&) {}},
        {"prompt table", R"({"prompt_dictionary": {"en": 4}})",
         [](Config& c) {
             // A given table replaces the default one as a whole; default languages are not merged
             // in.
             c.promptDictionary = {{"en", 4}};
         }},
        {"shapes", R"({"cache_channel_shape": [1, 2], "cache_time_shape": [3.0]})",
         [](Config& c) {
             c.cacheChannelShape = {1, 2};
             c.cacheTimeShape = {3};
         }},
        {"shape with a fraction", R"({"cache_channel_shape": [1, 2.5]})", [](Config&) {}},
        {"unknown keys", R"({"colour": "blue"})", [](Config&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Comparing whole records also catches a change to a field that the row does not mention.
        Config expected;
        c.expect(expected);
        EXPECT_EQ(read(c.json), expected);
    }
    // One mel frame stands for 160 samples: 56 * 160 = 8,960, and the default of 112 frames gives
    // 17,920.
    EXPECT_EQ(read(R"({"chunk_mel_frames": 56})").chunkSamples(), 8960);
    EXPECT_EQ(Config{}.chunkSamples(), 17920);
}

// Three failures stay apart: valid JSON that is not an object gives an ASRError, malformed JSON
// the parser's own exception, and an absent file a filesystem error.
TEST_F(MultilingualConfigTest, ATopLevelThatIsNotAnObjectIsRefused) {
    for (const char* text : {"[1, 2]", "3", "\"x\"", "null"}) {
        SCOPED_TRACE(text);
        const auto error = caught<ASRError>([&] { read(text); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "ASR processing failed: Invalid multilingual metadata.json format");
    }
    EXPECT_THROW(read("{"), nlohmann::json::parse_error);
    EXPECT_THROW(Config::read(temp_ / "absent.json"), std::filesystem::filesystem_error);
}

TEST_F(MultilingualConfigTest, ValidationNamesTheFirstKeyThatCannotRun) {
    // The message names one key even where two values clash: 512 features by 513 frames is 262,656
    // values, above the 512 * 512 = 262,144 accepted below. Ids must fit in a signed 32-bit
    // integer, so 2,147,483,648 is one too many, and 4,294,967,296 would turn into 0 if cut to 32
    // bits. The largest int64 as a frame count first has to get through the derivations in read()
    // before validate() can refuse it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": -3})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 9223372036854775807})", "chunk_mel_frames"},
        {R"({"mel_features": 0})", "mel_features"},
        {R"({"mel_features": 513})", "mel_features"},
        {R"({"chunk_mel_frames": 513})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 6000})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 512, "total_mel_frames": 1025})", "total_mel_frames"},
        {R"({"mel_features": 512, "total_mel_frames": 513})", "mel_features"},
        {R"({"decoder_layers": 17, "decoder_hidden": 65536})", "decoder_hidden"},
        {R"({"vocab_size": 262145})", "vocab_size"},  // walked id by id for a custom vocabulary
        {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
        {R"({"pre_encode_cache": 122})", "pre_encode_cache"},
        {R"({"total_mel_frames": 0})", "total_mel_frames"},
        {R"({"blank_idx": 2147483648})", "blank_idx"},
        {R"({"blank_idx": -1})", "blank_idx"},
        {R"({"default_prompt_id": 2147483648})", "default_prompt_id"},
        {R"({"prompt_dictionary": {"en": -2147483649}})", "prompt_dictionary"},
        {R"({"lang_tag_token_ids": [1, 4294967296]})", "lang_tag_token_ids"},
        {R"({"cache_channel_shape": []})", "cache_channel_shape"},
        {R"({"cache_channel_shape": [1, 0]})", "cache_channel_shape"},
        {R"({"cache_time_shape": [65536, 65536, 65536]})", "cache_time_shape"},
        {R"({"cache_time_shape": [4096, 1025]})", "cache_time_shape"},
        {R"({"cache_channel_shape": [1, 128, 1024, 1024]})", "cache_channel_shape"},
        {R"({"decoder_layers": 0})", "decoder_layers"},
        {R"({"encoder_dim": 1000000})", "encoder_dim"},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(text);
        const auto error = caught<ASRError>([&] { read(text).validate(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()),
                  "ASR processing failed: Invalid multilingual metadata.json value for \"" + key + "\"");
    }
    // Pre-encode may take the whole input, and zero.
    EXPECT_NO_THROW(read(R"({"pre_encode_cache": 121})").validate());
    EXPECT_NO_THROW(read(R"({"pre_encode_cache": 0})").validate());
    // The defaults must pass by themselves, because reading an empty object yields exactly this
    // record.
    EXPECT_NO_THROW(Config{}.validate());
    // Several limits are met exactly and together: 512 features, 16 layers of 65,536, 4096 * 1024
    // cache values and 262,144 vocabulary entries pass, where one step more was refused above.
    EXPECT_NO_THROW(
        read(R"({"chunk_mel_frames": 512, "total_mel_frames": 512, "mel_features": 512, "decoder_layers": 16,)"
             R"( "decoder_hidden": 65536, "cache_time_shape": [4096, 1024], "vocab_size": 262144})")
            .validate());
}

// Lookup ignores case and treats an underscore as a hyphen. The full code is tried first, then its
// first part alone: en_GB falls back to en, and zh_hant to zh (11), not to the longer zh-HANT-TW.
// The fallback only shortens, so pt does not find pt-BR. Empty parts are skipped, which is how
// --en finds en.
TEST(MultilingualPromptTest, LanguageCodesFindTheirPrompts) {
    Config config;
    config.promptDictionary = {{"en", 4}, {"pt-BR", 9}, {"auto", 101}, {"zh-HANT-TW", 12}, {"zh", 11}};
    const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
        {std::nullopt, 101}, {"", 101},    {"en", 4},   {"EN", 4},     {"en_GB", 4},  {"en-gb", 4},
        {"pt_br", 9},        {"PT-br", 9}, {"pt", 101}, {"auto", 101}, {"xx", 101},   {"zh-hant-tw", 12},
        {"zh_hant", 11},     {"-", 101},   {"--en", 4}, {"en-", 4},    {"Auto", 101},
    };
    for (const auto& [code, id] : cases) {
        SCOPED_TRACE(code.value_or("<none>"));
        EXPECT_EQ(config.promptId(code), id);
    }
    // Up to here the auto entry and the default prompt are both 101. Changing the default shows
    // that an unknown code takes the default and not the auto entry.
    config.defaultPromptId = 7;
    EXPECT_EQ(config.promptId("xx"), 7);
}

// The vocabulary and the tag set differ: id 10 looks like a tag but is not in the set, id 11 is in
// the set but has no piece, and ids 2 and 9 share one piece.
class MultilingualTokenizerTest : public ::testing::Test {
protected:
    MultilingualTokenizerTest()
        : tokenizer_(temp_.write("tokenizer.json", json{{"1", "<en>"},
                                                        {"2", "<de>"},
                                                        {"3", "<fr>"},
                                                        {"4", "\u2581"},
                                                        {"5", "\u2581hallo"},
                                                        {"6", "\u2581welt"},
                                                        {"7", "<>"},
                                                        {"8", "<"},
                                                        {"9", "<de>"},
                                                        {"10", "<en>"}}
                                                       .dump()),
                     {1, 2, 3, 7, 9, 11}) {}
    // Must stay declared before tokenizer_: members are built in declaration order, and the
    // tokenizer's initialiser writes its file through temp_.
    harness::TempFolder temp_;
    NemotronMultilingualTokenizer tokenizer_;
};

TEST_F(MultilingualTokenizerTest, DecodingDropsTagsAndReportsTheFirst) {
    // U+2581 marks a word start and becomes a space; the leading one is trimmed. In {5, 4, 2, 6} a
    // lone space, a dropped tag and the space before welt meet, and the two spaces shrink to one.
    // Id 7 is a tag with nothing between its brackets, so its language is an empty string, which
    // is not the same as no language. Id 99 has no piece and is skipped.
    const std::vector<std::tuple<std::vector<int64_t>, std::string, std::optional<std::string>>> cases = {
        {{2, 5, 6}, "hallo welt", "de"},
        {{2, 3, 5}, "hallo", "de"},
        {{11, 3, 5}, "hallo", "fr"},  // a tag without a piece neither sets nor stops the search
        {{5, 6}, "hallo welt", std::nullopt},
        {{}, "", std::nullopt},
        {{5, 4, 2, 6}, "hallo welt", "de"},  // two spaces meet around the tag: one stays
        {{5, 4, 4, 6}, "hallo welt", std::nullopt},
        {{7, 5}, "hallo", ""},
        {{10, 5}, "<en> hallo", std::nullopt},  // a piece like a tag, outside the tag set, is text
        {{99, 5}, "hallo", std::nullopt},
    };
    for (const auto& [ids, text, language] : cases) {
        SCOPED_TRACE(::testing::PrintToString(ids));
        EXPECT_EQ(tokenizer_.decode(ids), (NemotronMultilingualDecoded{text, language}));
    }
}

TEST_F(MultilingualTokenizerTest, TagsAreFoundByExactPieceWithinTheSet) {
    EXPECT_EQ(tokenizer_.langTagTokenId("en"), 1);  // 10 carries "<en>" too, but is no tag
    EXPECT_EQ(tokenizer_.langTagTokenId("de"), 2);  // the lowest of two tags of one piece
    EXPECT_EQ(tokenizer_.langTagTokenId("EN"), std::nullopt);
    EXPECT_EQ(tokenizer_.langTagTokenId("es"), std::nullopt);
    EXPECT_EQ(tokenizer_.rawToken(5), "\u2581hallo");
    EXPECT_EQ(tokenizer_.rawToken(99), std::nullopt);
    // One outer pair is removed, and only if both brackets are there; a lone < cannot serve as
    // both ends.
    const std::vector<std::pair<std::string, std::string>> strips = {
        {"<en>", "en"}, {"<>", ""}, {"<", "<"}, {"<en", "<en"}, {"en>", "en>"}, {"", ""}, {"<<x>>", "<x>"}};
    for (const auto& [in, out] : strips) EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(in), out) << in;
}

TEST(MultilingualEnvironmentTest, NumbersParseOnlyAsWholeValues) {
    const std::vector<std::pair<std::string, std::optional<float>>> floats = {
        {"0.01", 0.01f},         {"+0.5", 0.5f},          {"-2", -2.0f},
        {"1e-2", 0.01f},         {" 0.01", std::nullopt}, {"0.01 ", std::nullopt},
        {"0.01x", std::nullopt}, {"", std::nullopt},      {"abc", std::nullopt}};
    for (const auto& [text, value] : floats) EXPECT_EQ(MultilingualEnvironment::parseFloat(text), value) << text;
    // Accepting a leading plus must not let a second sign through, hence +-3 and ++3. The last
    // value is beyond int64 and gives nothing, not a clamped number.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> ints = {{"3", 3},
                                                                              {"+3", 3},
                                                                              {"-3", -3},
                                                                              {"0", 0},
                                                                              {" 3", std::nullopt},
                                                                              {"3 ", std::nullopt},
                                                                              {"+-3", std::nullopt},
                                                                              {"++3", std::nullopt},
                                                                              {"3.0", std::nullopt},
                                                                              {"", std::nullopt},
                                                                              {"+", std::nullopt},
                                                                              {"99999999999999999999", std::nullopt}};
    for (const auto& [text, value] : ints) EXPECT_EQ(MultilingualEnvironment::parseInt(text), value) << text;
}

TEST(MultilingualEnvironmentTest, GateSettingsAreReadOncePerProcessUntilReset) {
    // Only values above 0 and below 1 count; the other rows give 0, the same as an unset variable.
    const std::vector<std::pair<const char*, float>> thresholds = {
        {nullptr, 0}, {"0", 0}, {"1", 0}, {"-0.5", 0}, {" 0.01", 0}, {"0.01x", 0}, {"0.01", 0.01f}, {"0.5", 0.5f}};
    for (const auto& [raw, expected] : thresholds) {
        SCOPED_TRACE(raw ? raw : "<unset>");
        harness::ScopedEnvironmentVariable variable(MultilingualEnvironment::vadRmsThresholdVariable, raw);
        // The reset has to come between setting the variable and reading it; without it the value
        // cached in the previous row would be returned.
        MultilingualEnvironment::resetProcessSettings();
        EXPECT_EQ(MultilingualEnvironment::vadRmsThreshold(), expected);
    }
    // Here the smallest accepted value is 1, and unusable text or numbers give 2.
    const std::vector<std::pair<const char*, int64_t>> hangovers = {{nullptr, 2}, {"0", 2},  {"-4", 2}, {"x", 2},
                                                                    {"3", 3},     {"+3", 3}, {"1", 1},  {" 3", 2}};
    for (const auto& [raw, expected] : hangovers) {
        SCOPED_TRACE(raw ? raw : "<unset>");
        harness::ScopedEnvironmentVariable variable(MultilingualEnvironment::vadHangoverChunksVariable, raw);
        MultilingualEnvironment::resetProcessSettings();
        EXPECT_EQ(MultilingualEnvironment::vadHangoverChunks(), expected);
    }
    {
        harness::ScopedEnvironmentVariable variable(MultilingualEnvironment::vadRmsThresholdVariable, "0.25");
        MultilingualEnvironment::resetProcessSettings();
        EXPECT_EQ(MultilingualEnvironment::vadRmsThreshold(), 0.25f);
    }
    // Read once: the variable has gone, the value stays until the next reset.
    EXPECT_EQ(MultilingualEnvironment::vadRmsThreshold(), 0.25f);
    // The variable is back to its state before the block, so this reset makes the next read find
    // the default.
    MultilingualEnvironment::resetProcessSettings();
    EXPECT_EQ(MultilingualEnvironment::vadRmsThreshold(), 0.0f);

    // Only 0, false and no disable it, in any letter case but without trimming, so the last row
    // with its leading blank does not. Neither does an unset or empty variable.
    const std::vector<std::pair<std::optional<std::string>, bool>> switches = {
        {std::nullopt, false}, {"", false},     {"1", false}, {"yes", false}, {"0", true},
        {"false", true},       {"FaLsE", true}, {"no", true}, {"NO", true},   {" no", false}};
    for (const auto& [raw, disables] : switches)
        EXPECT_EQ(MultilingualEnvironment::disablesSmartSpeculative(raw), disables) << raw.value_or("<unset>");
}

TEST(MultilingualPunctuationTest, FinalTextIsTidied) {
    // Text is trimmed, its first letter capitalised and a full stop added unless it already ends
    // in closing punctuation. The zh and ja rows get U+3002; the match is case-sensitive, so ZH
    // gets a plain stop. Text of blanks alone comes back untouched. Capitals go beyond ASCII and
    // may lengthen the text: the sharp s becomes SS.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"hello world", std::nullopt, "Hello world."},
        {"hello world", "de", "Hello world."},
        {"ni hao", "zh", "Ni hao\u3002"},
        {"ni hao", "zh-Hant", "Ni hao\u3002"},
        {"konnichiwa", "ja", "Konnichiwa\u3002"},
        {"ni hao", "ZH", "Ni hao."},
        {"what?", std::nullopt, "What?"},
        {"wow!", std::nullopt, "Wow!"},
        {"so\u2026", std::nullopt, "So\u2026"},
        {"hao\u3002", std::nullopt, "Hao\u3002"},
        {"hao\uFF01", std::nullopt, "Hao\uFF01"},
        {"hao\uFF1F", std::nullopt, "Hao\uFF1F"},
        {"done.", std::nullopt, "Done."},
        {"   ", std::nullopt, "   "},
        {"", std::nullopt, ""},
        {"  padded text \n", std::nullopt, "Padded text."},
        {"\u00fcber", std::nullopt, "\u00dcber."},
        {"\u00dfa", std::nullopt, "SSa."},
        {"1 apple", std::nullopt, "1 apple."},
    };
    for (const auto& [in, language, out] : cases)
        EXPECT_EQ(StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(in, language), out) << in;
}

}  // namespace
}  // namespace vocalith
