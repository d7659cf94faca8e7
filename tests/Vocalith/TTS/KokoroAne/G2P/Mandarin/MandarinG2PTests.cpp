#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

MandarinPinyinDict pipelineDict() {
    MandarinPinyinDict::Singles singles{
        {U'你', {"nǐ"}},  {U'好', {"hǎo", "hào"}}, {U'行', {"xíng", "háng"}}, {U'不', {"bù"}}, {U'是', {"shì"}},
        {U'一', {"yī"}},  {U'个', {"gè"}},         {U'玩', {"wán"}},          {U'儿', {"ér"}}, {U'女', {"nǚ"}},
        {U'中', {"zhōng"}}, {U'国', {"guó"}},      {U'空', {}},               {U'嗯', {"ng"}},
    };
    MandarinPinyinDict::Phrases phrases{
        {"玩儿", {"wán", "er"}}, {"女儿", {"nǚ", "ér"}}, {"中国", {"zhōng", "guó"}},
        {"中国人民", {"zhōng", "guó", "rén", "mín"}}, {"一二三四五", {"yī", "èr", "sān", "sì", "wǔ"}},
    };
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

std::string pipelineError(const MandarinG2P& g2p, std::string_view text) {
    const auto error = testsupport::caught<KokoroAneError>([&] { g2p.phonemize(text); });
    if (!error) return "(no error)";
    const auto* payload = error->as<KokoroAneError::InputProcessingFailed>();
    return payload ? payload->text : "(another case)";
}

TEST(MandarinG2PTests, PhonemizesThroughEveryStage) {
    MandarinG2P g2p(pipelineDict(), MandarinCustomLexicon::parse("中国 @ㄓㄨㄥ1 zhong1\n"));
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"你好", "ㄋㄧ2ㄏㄠ3"},                      // 3-3 sandhi over the pending run
        {"你好，你好。", "ㄋㄧ2ㄏㄠ3,ㄋㄧ2ㄏㄠ3."},     // full-width punctuation
        {"  你   好  ", "ㄋㄧ3 ㄏㄠ3"},               // blanks collapsed and trimmed; a blank breaks the run
        {"不是", "ㄅㄨ2ㄕ十4"},
        {"一个", "ㄧ2ㄍㄜ4"},
        {"Hi 你", "Hi ㄋㄧ3"},                       // Latin passes through with its blank
        {"12", "十二"},                               // digits become characters without readings
        {"中国人民", "ㄓㄨㄥ1ㄓ中1人民"},             // the lexicon's 中国 beats the longer phrase
        {"一二三四五", "ㄧ2ㄦ4ㄙㄢ1ㄙㄭ4ㄨ3"},          // a 5-character phrase (yi before er4: yi2)
        {"玩儿", "万ㄦ2"},                            // merged erhua
        {"女儿", "ㄋㄩ3ㄦ2"},                         // listed: er stays a syllable
        {"空", "空"},                                 // an empty reading list passes through
        {"火山", "火山"},                              // characters without readings pass through
        {"嗯你", "ㄋㄧ3"},                             // an untranslatable syllable is dropped
        {"「你」", "\u201Cㄋㄧ3\u201D"},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.expected) << c.text;
}

TEST(MandarinG2PTests, EmptyInputsFail) {
    const MandarinG2P g2p(pipelineDict(), MandarinCustomLexicon::empty());
    EXPECT_EQ(pipelineError(g2p, ""), "(empty input)");
    EXPECT_EQ(pipelineError(g2p, " \t\n\u3000 "), "(empty input)");
    EXPECT_EQ(pipelineError(g2p, "嗯"), "Mandarin G2P produced no phonemes for input '嗯'");
}

TEST(MandarinG2PTests, SegmenterWordsOfUncoveredRunsAreReadCharacterByCharacter) {
    // Phrases starting inside a run are taken before the run grows, so the segmenter's words are
    // never phrases: readings stay those of the single characters, polyphone positions included.
    MandarinG2P plain(pipelineDict(), std::nullopt, nullptr);
    MandarinG2P segmented(pipelineDict(),
                          MandarinJiebaHmm(testsupport::mandarin::twoCharacterWordTables({"好"}, {"行", "你"})), nullptr);
    for (const char* text : {"好行你", "你好行好", "行"})
        EXPECT_EQ(segmented.phonemize(text), plain.phonemize(text)) << text;
    EXPECT_EQ(segmented.phonemize("好行你"), "ㄏㄠ3ㄒ应2ㄋㄧ3");
}

TEST(MandarinG2PTests, ClassifierChoosesPolyphonesAndBadLabelsKeepTheDictPick) {
    const harness::TempFolder folder;
    // Catalogue labels sorted: 0 ㄏㄠˇ, 1 ㄏㄠˋ, 2 ㄏㄤˊ, 3 ㄒㄧㄥˊ, 4 ㄒㄧㄥˊˊ (no syllable); chars 好 0, 行 1.
    MandarinPolyphoneCatalog catalog("好 ㄏㄠˇ\n好 ㄏㄠˋ\n行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n行 ㄒㄧㄥˊˊ\n");
    auto tokenizer = MandarinBertTokenizer::load(folder.write("vocab.txt", testsupport::mandarin::vocabText({"好", "行"})));
    testsupport::mandarin::G2pwScript script;
    script.labels = 5;
    script.ids = {{0, 4}, {1, 5}};
    script.prefer = {{0, 1}, {1, 4}};
    auto model = std::make_shared<MandarinG2pwModel>(
        coreml::MLModel::load(testsupport::mandarin::writeG2pwBundle(folder.path(), script)), tokenizer, catalog);
    const MandarinG2P withModel(pipelineDict(), std::nullopt, model);
    const MandarinG2P without(pipelineDict(), std::nullopt, nullptr);
    EXPECT_EQ(without.phonemize("好"), "ㄏㄠ3");
    EXPECT_EQ(withModel.phonemize("好"), "ㄏㄠ4");
    EXPECT_EQ(withModel.phonemize("你好行"), "ㄋㄧ3ㄏㄠ4ㄒ应2");  // 行's label is no syllable: dict pick
}

TEST(MandarinG2PTests, LooksLikeHanzi) {
    const std::pair<const char*, bool> cases[] = {
        {"〇", true}, {"\U00020000", true}, {"abc中", true}, {"\U00030000", true}, {"かな", false},
        {"Latin", false}, {"", false}, {"\uF900", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(text), expected) << text;
}

}  // namespace
}  // namespace vocalith
