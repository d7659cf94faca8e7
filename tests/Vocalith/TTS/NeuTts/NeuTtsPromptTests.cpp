/*
 * Checks how a speaker reference, a text and an emotion become the id list the language model is
 * fed, and how generated ids turn back into speech codes. The tests write a small tokenizer
 * document to a temporary folder, load it, and compare the built ids or the exact error message
 * with hand-made expectations. The helpers rely on that document giving a byte its own value as
 * id, so expected prompts can be written as text. The last test covers reference files: writing
 * them as JSON, reading them back, and the exception type for malformed, missing or oversized
 * ones.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsErrors.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "tests/Vocalith/TTS/NeuTts/NeuTtsTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using namespace neutts_tests;
using nlohmann::json;
using PromptIds = std::vector<std::int64_t>;

namespace {

// Further calls with the same folder write the same tokenizer.json again, so the tokenizer is
// built straight after the write. Tests that loop over documents depend on this order.
NeuTtsBpeTokenizer promptTokenizer(const harness::TempFolder& folder, const json& document = tokenizerDocument()) {
    programkit::token_tts::writeJson(folder / "tokenizer.json", document);
    return NeuTtsBpeTokenizer(folder / "tokenizer.json");
}

// Works because tokenizerDocument gives byte b the id b, so "x" becomes 120. Use it for ASCII text
// without a space before a w: that pair merges into id 280, and where char is signed, bytes from
// 128 up would come out negative.
PromptIds promptBytes(std::string_view text) { return PromptIds(text.begin(), text.end()); }

PromptIds promptConcat(std::initializer_list<PromptIds> parts) {
    PromptIds all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A body that does not throw yields "no error", which matches no expected message, so a missing
// failure shows up as a plain mismatch in EXPECT_EQ.
std::string promptFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A tokenizer document without the named added tokens.
json promptWithout(std::initializer_list<std::string> removed) {
    // Filters the added tokens and leaves the vocabulary alone. That is enough to make a special
    // token unknown, because the vocabulary tokenizerDocument builds holds just the byte
    // characters and one merged pair.
    json document = tokenizerDocument();
    json kept = json::array();
    for (const json& token : document["added_tokens"])
        if (std::find(removed.begin(), removed.end(), token["content"].get<std::string>()) == removed.end())
            kept.push_back(token);
    document["added_tokens"] = kept;
    return document;
}

}  // namespace

TEST(NeuTtsPrompt, BuildsTheTextAndSpeechPartsBetweenTheMarkers) {
    harness::TempFolder folder("neutts-prompt");
    const auto tokenizer = promptTokenizer(folder);
    // Codes 0 and 65535 are the two ends of the accepted range; a code c must appear in the prompt
    // as kSpeech0 + c.
    const SpeakerReference reference{{0, 7, 65535}, "hello"};
    const PromptIds speech{kSpeech0, kSpeech0 + 7, kSpeech0 + 65535};
    // One encoding of "hello world": the space merges with the w.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "world", reference, "neutral"),
              promptConcat(
                  {{kTextStart}, promptBytes("hello"), {280}, promptBytes("orld"), {kTextEnd, kSpeechStart}, speech}));
    // Two encodings with the tag between them, no space.
    EXPECT_EQ(
        NeuTtsPrompt::buildIds(tokenizer, "world", reference, "sad"),
        promptConcat(
            {{kTextStart}, promptBytes("hello"), {kSadTag}, promptBytes("world"), {kTextEnd, kSpeechStart}, speech}));
    // No codes: the prompt ends with the speech-start marker.
    const auto bare = NeuTtsPrompt::buildIds(tokenizer, "x", {{}, "a"}, "happy");
    EXPECT_EQ(bare, (PromptIds{kTextStart, 'a', 263, 'x', kTextEnd, kSpeechStart}));
    // Marker text typed by the user is ordinary text.
    const auto typed = NeuTtsPrompt::buildIds(tokenizer, "<|speech_0|>", {{}, ""}, "angry");
    EXPECT_EQ(typed, promptConcat({{kTextStart, 260}, promptBytes("<|speech_0|>"), {kTextEnd, kSpeechStart}}));
}

TEST(NeuTtsPrompt, StraightensQuotesAndAppliesNfkcToBothTexts) {
    harness::TempFolder folder("neutts-prompt");
    const auto tokenizer = promptTokenizer(folder);
    const struct {
        const char* text;
        const char* same;
    } cases[] = {
        {"it\u2019s \u201Cso\u201D \u2018x\u2019", "it's \"so\" 'x'"},
        {"\uFF21\uFF42", "Ab"},         // full-width letters
        {"\uFB01ne \u2460", "fine 1"},  // ligature and circled digit
    };
    // The text serves both as the input and as the reference text, so a case passes only if both
    // are normalised. The "sad" tag keeps the two encodings apart, so neither can influence the
    // other's merges.
    for (const auto& c : cases) {
        EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, c.text, {{5}, c.text}, "sad"),
                  NeuTtsPrompt::buildIds(tokenizer, c.same, {{5}, c.same}, "sad"))
            << c.same;
    }
}

TEST(NeuTtsPrompt, AcceptsSevenHundredSixtyEightIdsAndNoMore) {
    harness::TempFolder folder("neutts-prompt");
    const auto tokenizer = promptTokenizer(folder);
    // Empty texts: start, one space, end, speech start, then the codes.
    SpeakerReference reference{std::vector<std::int64_t>(764, 9), ""};
    // Four ids around the codes plus 764 codes make exactly 768, which must still be accepted.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "", reference, "neutral").size(), 768u);
    // One more code gives 4 + 765 = 769. The error must carry that count as data as well as in its
    // message.
    reference.codes.push_back(9);
    const auto error =
        testsupport::caught<PromptError>([&] { NeuTtsPrompt::buildIds(tokenizer, "", reference, "neutral"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->as<PromptError::PromptTooLong>()->count, 769);
    EXPECT_STREQ(error->what(), "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
}

TEST(NeuTtsPrompt, ChecksInOrderEmotionTagSpeechMarkersThenLength) {
    harness::TempFolder folder("neutts-prompt");
    // With 800 codes the prompt is too long in all the cases, so any other message proves that its
    // check ran before the length check.
    const SpeakerReference longReference{std::vector<std::int64_t>(800, 1), "r"};
    const struct {
        const char* label;
        json document;
        const char* emotion;
        const char* message;
    } cases[] = {
        {"emotion first", promptWithout({"<|speech_0|>"}), "Happy",
         "Unknown emotion 'Happy'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised"},
        {"tag before speech_0", promptWithout({"<|SAD|>", "<|speech_0|>"}), "sad",
         "Special token <|SAD|> missing from tokenizer vocabulary"},
        {"neutral has no tag", promptWithout({"<|speech_0|>"}), "neutral",
         "Special token <|speech_0|> missing from tokenizer vocabulary"},
        {"speech_0 before the markers", promptWithout({"<|speech_0|>", "<|TEXT_PROMPT_START|>"}), "neutral",
         "Special token <|speech_0|> missing from tokenizer vocabulary"},
        {"start before end", promptWithout({"<|TEXT_PROMPT_START|>", "<|TEXT_PROMPT_END|>"}), "neutral",
         "Special token <|TEXT_PROMPT_START|> missing from tokenizer vocabulary"},
        {"end before speech start", promptWithout({"<|TEXT_PROMPT_END|>", "<|SPEECH_GENERATION_START|>"}), "neutral",
         "Special token <|TEXT_PROMPT_END|> missing from tokenizer vocabulary"},
        {"markers before length", promptWithout({"<|SPEECH_GENERATION_START|>"}), "neutral",
         "Special token <|SPEECH_GENERATION_START|> missing from tokenizer vocabulary"},
        {"length last", tokenizerDocument(), "neutral",
         "Prompt is 806 tokens; prefill window is 768. Use shorter text."},
    };
    // A case usually breaks two things at once, and the one named in the message is the one
    // checked first. In the last case nothing is missing: three markers, the three bytes of "r t"
    // and 800 codes make 806.
    for (const auto& c : cases) {
        const auto tokenizer = promptTokenizer(folder, c.document);
        EXPECT_EQ(promptFailure([&] { NeuTtsPrompt::buildIds(tokenizer, "t", longReference, c.emotion); }), c.message)
            << c.label;
    }
}

TEST(NeuTtsPrompt, LooksSpecialTokensUpInAddedTokensThenTheVocabulary) {
    harness::TempFolder folder("neutts-prompt");
    // The same name is placed in both tables with different ids, and another name in the
    // vocabulary alone, so the two lookups tell precedence and fallback apart.
    json document = tokenizerDocument();
    document["model"]["vocab"]["<|speech_0|>"] = 999;  // the added token wins
    document["model"]["vocab"]["<|ONLY_VOCAB|>"] = 77;
    const auto tokenizer = promptTokenizer(folder, document);
    EXPECT_EQ(NeuTtsPrompt::specialTokenId(tokenizer, "<|speech_0|>"), kSpeech0);
    EXPECT_EQ(NeuTtsPrompt::specialTokenId(tokenizer, "<|ONLY_VOCAB|>"), 77);
}

TEST(NeuTtsPrompt, ExtractsCodesOfTheSpeechRangeOnly) {
    harness::TempFolder folder("neutts-prompt");
    const auto tokenizer = promptTokenizer(folder);
    // The ids just outside both ends of the range, kSpeech0 + 65536 and kSpeech0 - 1, must be
    // dropped, as must a text id such as 5. The two 64-bit extremes catch arithmetic that
    // overflows when the offset is subtracted before the range is checked. What remains keeps its
    // order.
    const PromptIds generated{kSpeech0, kSpeech0 + 65535, kSpeech0 + 65536, kSpeech0 - 1, INT64_MIN, INT64_MAX, 5};
    EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, generated), (PromptIds{0, 65535}));
    // Extraction needs the id of <|speech_0|> as its base, so a tokenizer without that token must
    // give an error and not an empty list.
    const auto without = promptTokenizer(folder, promptWithout({"<|speech_0|>"}));
    EXPECT_EQ(promptFailure([&] { NeuTtsPrompt::extractCodes(without, generated); }),
              "Special token <|speech_0|> missing from tokenizer vocabulary");
}

TEST(NeuTtsReference, ReadsCodesAndTextAndRefusesWhatCouldNotBeACode) {
    harness::TempFolder folder("neutts-ref");
    const SpeakerReference written{{0, 65535, 12}, "caf\u00e9"};
    // The accented letter is expected as plain UTF-8, not as an escape, and the keys without
    // spaces. The file written from this string must read back as an equal reference.
    EXPECT_EQ(NeuTtsPrompt::referenceJson(written), "{\"codes\":[0,65535,12],\"text\":\"caf\u00e9\"}");
    programkit::token_tts::writeText(folder / "ok.json", NeuTtsPrompt::referenceJson(written));
    EXPECT_EQ(NeuTtsPrompt::readReference(folder / "ok.json"), written);
    // A wrong JSON kind, including the fraction 1.5 that could otherwise be cut to 1, is a
    // type_error. A missing key or a whole number outside 0 to 65535 is an out_of_range. The value
    // 18446744073709551615 does not fit a signed 64-bit integer and would turn into -1 if
    // converted unchecked.
    const struct {
        const char* label;
        std::string body;
        bool typeError;  // else out_of_range
    } cases[] = {
        {"code 65536", R"({"codes": [1, 65536], "text": "a"})", false},
        {"negative code", R"({"codes": [-1], "text": "a"})", false},
        {"huge code", R"({"codes": [18446744073709551615], "text": "a"})", false},
        {"fractional code", R"({"codes": [1.5], "text": "a"})", true},
        {"codes not a list", R"({"codes": 5, "text": "a"})", true},
        {"codes an object", R"({"codes": {"a": 1}, "text": "a"})", true},
        {"text not a string", R"({"codes": [], "text": 3})", true},
        {"no codes", R"({"text": "a"})", false},
        {"no text", R"({"codes": [1]})", false},
        {"array root", R"([1, 2])", true},
    };
    for (const auto& c : cases) {
        programkit::token_tts::writeText(folder / "bad.json", c.body);
        if (c.typeError) {
            EXPECT_THROW(NeuTtsPrompt::readReference(folder / "bad.json"), json::type_error) << c.label;
        } else {
            EXPECT_THROW(NeuTtsPrompt::readReference(folder / "bad.json"), json::out_of_range) << c.label;
        }
    }
    // Unknown keys are skipped, the order of keys does not matter, and an empty code list is a
    // valid reference.
    programkit::token_tts::writeText(folder / "extra.json", R"({"text": "t", "other": [1, {}], "codes": []})");
    EXPECT_EQ(NeuTtsPrompt::readReference(folder / "extra.json"), (SpeakerReference{{}, "t"}));
    programkit::token_tts::writeText(folder / "cut.json", R"({"codes": [1, 2)");
    EXPECT_THROW(NeuTtsPrompt::readReference(folder / "cut.json"), json::parse_error);
    EXPECT_THROW(NeuTtsPrompt::readReference(folder / "none.json"), std::filesystem::filesystem_error);
    // /dev/zero exists but is no regular file, and reading it to its end would never finish, so it
    // has to be refused before the content is read.
    EXPECT_THROW(NeuTtsPrompt::readReference("/dev/zero"), std::filesystem::filesystem_error);
    // Growing the file pads it with zero bytes to one byte over the limit. Those bytes are not
    // valid JSON either, so getting HubFileError and not a parse error shows that the size is
    // checked first.
    std::filesystem::resize_file(folder.write("big.json", "{}"), HubFileKinds::speakerReference.maxBytes + 1);
    EXPECT_THROW(NeuTtsPrompt::readReference(folder / "big.json"), HubFileError);
}
