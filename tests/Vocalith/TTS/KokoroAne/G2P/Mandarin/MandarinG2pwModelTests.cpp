#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using testsupport::mandarin::G2pwScript;

// Vocabulary ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 行 4, 好 5, 的 6.
// Catalogue labels sorted: 0 ㄉㄜ˙, 1 ㄏㄠˇ, 2 ㄏㄤˊ, 3 ㄒㄧㄥˊ; chars 好 0, 的 1, 行 2.
const char* const kG2pwCatalogue = "行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n好\tㄏㄠˇ\n的\tㄉㄜ˙\n";

// The member order matters: folder is built first because the tokenizer's initializer writes the
// vocabulary into it, and it is destroyed last.
struct G2pwFixture {
    harness::TempFolder folder;
    MandarinBertTokenizer tokenizer =
        MandarinBertTokenizer::load(folder.write("vocab.txt", testsupport::mandarin::vocabText({"行", "好", "的"})));
    MandarinPolyphoneCatalog catalog{kG2pwCatalogue};

    // Writes the scripted bundle and loads it. The default maxLength of 512 gives way to the
    // length the bundle declares, both when that is smaller, as with 2, and when it is larger, as
    // with 2048.
    MandarinG2pwModel model(const G2pwScript& script, int maxLength = 512) {
        return MandarinG2pwModel(coreml::MLModel::load(testsupport::mandarin::writeG2pwBundle(folder.path(), script)),
                                 tokenizer, catalog, maxLength);
    }
};

G2pwScript g2pwScript() {
    G2pwScript script;
    // Each pair is a catalogue character index and the vocabulary id the model expects for it: 行
    // is character 2 in the catalogue and token 4 in the vocabulary.
    script.ids = {{2, 4}, {0, 5}, {1, 6}};
    return script;
}

// Returns the refusal's text, or a marker if the model was accepted, and checks on the way that
// the error is a signature mismatch.
std::string g2pwSignatureMessage(G2pwFixture& fixture, const G2pwScript& script) {
    const auto error = testsupport::caught<MandarinG2pwModelError>([&] { fixture.model(script); });
    if (!error) return "(no error)";
    EXPECT_EQ(error->errorCase(), MandarinG2pwModelError::Case::signatureMismatch);
    return error->what();
}

TEST(MandarinG2pwModelTests, RefusesModelsThatDoNotFit) {
    G2pwFixture fixture;
    auto missing = g2pwScript();
    missing.leaveOut = {"input_ids"};
    auto noProbs = g2pwScript();
    noProbs.leaveOut = {"probs"};
    auto fiveLabels = g2pwScript();
    // The catalogue defines four distinct labels, so a fifth score would have no label to stand
    // for.
    fiveLabels.labels = 5;
    auto flexible = g2pwScript();
    flexible.sequenceLength = std::nullopt;
    auto tooShort = g2pwScript();
    tooShort.sequenceLength = 1;
    const std::pair<G2pwScript, const char*> cases[] = {
        {missing, "g2pW model signature mismatch: missing input 'input_ids'"},
        {noProbs, "g2pW model signature mismatch: missing output 'probs'"},
        {fiveLabels, "g2pW model signature mismatch: model emits 5 labels but POLYPHONIC_CHARS.txt defines 4"},
        {flexible, "g2pW model signature mismatch: input 'input_ids' has a flexible sequence length"},
        {tooShort, "g2pW model signature mismatch: input 'input_ids' has sequence length 1, expected at least 2"},
    };
    for (const auto& [script, message] : cases) EXPECT_EQ(g2pwSignatureMessage(fixture, script), message);
    // Both ends of the accepted range: 2 is the minimum, and 2048 the maximum, with 2049 refused
    // in the next test.
    auto ok = g2pwScript();
    ok.sequenceLength = 2;
    EXPECT_EQ(fixture.model(ok).maxLength(), 2);
    ok.sequenceLength = 2048;
    EXPECT_EQ(fixture.model(ok).maxLength(), 2048);
}

// The classifier as an ML program of `length` tokens a sentence that answers its phoneme mask: the
// runtime loads sentences of up to 2^31 - 1 tokens, where the stand-in kit stops at 256 MiB an array.
std::filesystem::path writeG2pwProgram(const std::filesystem::path& folder, std::int64_t length) {
    programkit::ProgramBundleWriter writer;
    auto& main = writer.function("main", "ios17");
    const auto sentence = programkit::tensorType("int32", {1, length});
    const auto labels = programkit::tensorType("fp32", {1, 4});
    main.parameters = {{"input_ids", sentence},
                       {"attention_mask", sentence},
                       {"token_type_ids", sentence},
                       {"phoneme_mask", labels},
                       {"char_ids", programkit::tensorType("int32", {1})},
                       {"position_ids", programkit::tensorType("int32", {1})}};
    // Handing the mask back as the scores gives both candidates of 行 the same value, so the first
    // one in catalogue order, ㄒㄧㄥˊ, is the expected answer.
    main.statements = {programkit::opStatement("probs", labels, "identity", {{"x", programkit::arg("phoneme_mask")}})};
    main.outputs = {"probs"};
    // The length is part of the name, so programs of different lengths do not share a bundle path
    // in the folder.
    return writer.write(folder / ("program-" + std::to_string(length) + ".mlmodelc"), programkit::MilSpelling::v1_3);
}

TEST(MandarinG2pwModelTests, AbsurdSequenceLengthsAreRefusedBeforeAnythingIsMade) {
    G2pwFixture fixture;
    const auto fromProgram = [&](std::int64_t length) {
        return MandarinG2pwModel(coreml::MLModel::load(writeG2pwProgram(fixture.folder.path(), length)),
                                 fixture.tokenizer, fixture.catalog);
    };
    // The program itself serves: a sentence of a real length is classified.
    EXPECT_EQ(fromProgram(16).disambiguate({"行"}, {0}), (std::map<int, std::string>{{0, "ㄒㄧㄥˊ"}}));
    // The cap applies to the whole shape, not just the last dimension: 1500 alone would fit, but
    // [2, 1500] makes 3000 tokens. For the third row, 2^26 tokens of 4 bytes are 256 MiB an array,
    // and there are three sentence arrays.
    const struct {
        std::vector<std::int64_t> leading;  // none: the program
        std::int64_t length;
        const char* shape;
    } cases[] = {
        {{1}, 2049, "[1, 2049]"},
        {{2}, 1500, "[2, 1500]"},
        // 768 MiB of sentence arrays, the most the stand-in kit declares.
        {{1}, std::int64_t{1} << 26, "[1, 67108864]"},
        // 24 GiB of them.
        {{}, std::numeric_limits<std::int32_t>::max(), "[1, 2147483647]"},
    };
    for (const auto& c : cases) {
        auto script = g2pwScript();
        script.leadingDimensions = c.leading;
        script.sequenceLength = c.length;
        const std::string expected = std::string("g2pW model signature mismatch: input 'input_ids' has shape ") +
                                     c.shape + ", expected at most 2048 tokens";
        // The child gets 128 MiB of growth and 60 seconds, far less than the large shapes would
        // need if their arrays were filled. The result leaves as a return value, 0 only for the
        // exact expected refusal.
        const auto outcome = testsupport::runInChild(
            [&] {
                const auto error = testsupport::caught<MandarinG2pwModelError>([&] {
                    auto model = c.leading.empty() ? fromProgram(c.length) : fixture.model(script);
                    // Reached only if construction accepted the model. Classifying then forces the
                    // arrays to be used, so a late refusal or none would run into the memory
                    // limit.
                    model.disambiguate({"行"}, {0});
                });
                return error && error->errorCase() == MandarinG2pwModelError::Case::signatureMismatch &&
                               error->what() == expected
                           ? 0
                           : 1;
            },
            {.residentGrowthBytes = std::int64_t{128} << 20, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << c.shape << ": " << outcome.describe();
    }
}

TEST(MandarinG2pwModelTests, PicksThePreferredCandidateOrTheFirstOnTies) {
    G2pwFixture fixture;
    auto script = g2pwScript();
    script.prefer = {{2, 2}};  // 行 → ㄏㄤˊ
    auto model = fixture.model(script);
    EXPECT_EQ(model.maxLength(), 16);
    // 行 also stands at index 4, which is not asked for and so must not appear in the result. The
    // positions are passed unsorted on purpose; the result is keyed by position.
    const std::vector<std::string> sentence{"银", "行", "好", "的", "行"};
    // 好 has one candidate; 的 too; 银 is not in the catalogue; 9 and -1 are out of range.
    EXPECT_EQ(model.disambiguate(sentence, {1, 2, 0, 9, -1, 3}),
              (std::map<int, std::string>{{1, "ㄏㄤˊ"}, {2, "ㄏㄠˇ"}, {3, "ㄉㄜ˙"}}));
    EXPECT_TRUE(model.disambiguate(sentence, {}).empty());
    // Without a preference the stand-in marks the last masked label (ㄒㄧㄥˊ, index 3) best.
    auto plain = fixture.model(g2pwScript());
    EXPECT_EQ(plain.disambiguate({"行"}, {0}), (std::map<int, std::string>{{0, "ㄒㄧㄥˊ"}}));
    // A token the model does not recognise scores all zero: the first candidate (file order) stands.
    auto wrongId = g2pwScript();
    // The tokenizer still turns 行 into id 4, while the model now expects 5 for it.
    wrongId.ids = {{2, 5}};
    EXPECT_EQ(fixture.model(wrongId).disambiguate({"行"}, {0}), (std::map<int, std::string>{{0, "ㄒㄧㄥˊ"}}));
    // A preference has no effect while the token id does not match: the scores stay zero and ㄏㄤˊ
    // is not chosen.
    wrongId.prefer = {{2, 2}};
    EXPECT_EQ(fixture.model(wrongId).disambiguate({"行"}, {0}), (std::map<int, std::string>{{0, "ㄒㄧㄥˊ"}}));
}

TEST(MandarinG2pwModelTests, PositionsBeyondTheSequenceAreNotClassified) {
    G2pwFixture fixture;
    auto script = g2pwScript();
    script.prefer = {{2, 2}};
    script.sequenceLength = 512;
    auto model = fixture.model(script);
    std::vector<std::string> sentence(600, "行");
    // [CLS] and [SEP] take two of the 512 slots, leaving 510 characters, so 509 is the last
    // position that can be classified. 510 and 511 are below the sequence length but have no slot
    // left, and 599 lies beyond it.
    const auto result = model.disambiguate(sentence, {0, 509, 510, 511, 599});
    EXPECT_EQ(result, (std::map<int, std::string>{{0, "ㄏㄤˊ"}, {509, "ㄏㄤˊ"}}));
}

TEST(MandarinG2pwModelTests, ReadsProbsOfAnyNumericType) {
    G2pwFixture fixture;
    for (const char* type : {"float16", "float64", "int32"}) {
        auto script = g2pwScript();
        // ㄏㄤˊ is not the first candidate of 行, so scores misread as zeros or ties would fall back
        // to ㄒㄧㄥˊ and fail the check.
        script.prefer = {{2, 2}};
        script.probsType = type;
        EXPECT_EQ(fixture.model(script).disambiguate({"行"}, {0}), (std::map<int, std::string>{{0, "ㄏㄤˊ"}})) << type;
    }
}

}  // namespace
}  // namespace vocalith
