/*
 * Drives whole managers against a temporary models folder and a loopback hub, with test models
 * whose audio carries the ids they were fed. A legacy pack is usually written to disk, while a v3
 * set is served for download; the test then speaks a text and reads the ids back from the sound,
 * so a lost, added or swapped token shows. Tests of the text stage stop at resolveFrontend. Log
 * records count loads and warnings, and the hub's request list tells whether anything was fetched.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tests/support/kokoro/KokoroV3Hub.hpp"
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <unordered_map>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;

// The kit's letters plus "T" (27) and the flap "ɾ" (28).
std::map<std::string, std::int32_t> managerVocab() {
    auto vocab = testsupport::kokoroLetterVocab();
    // Separate ids for "T" and the flap let a test see which of the two reached the models.
    vocab["T"] = 27;
    vocab["\u027E"] = 28;
    return vocab;
}

// Copies the bytes because the offset need not be aligned for a 32-bit read. WAV fields are
// little-endian, so the host has to be as well, and four bytes must remain from the offset on.
std::uint32_t managerU32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The bundles fetched into a models folder, and how many of them are stand-ins.
std::pair<int, int> managerBundles(const fs::path& folder) {
    int bundles = 0, standIns = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_directory() && (extension == ".mlmodelc" || extension == ".mlpackage")) ++bundles;
        if (entry.path().filename() == "standin.json") ++standIns;
    }
    return {bundles, standIns};
}

// The ids the kit's frames carry, one per run of equal frames, read back from 16-bit WAV bytes.
std::vector<std::int32_t> managerFrameIds(const std::vector<std::uint8_t>& wav) {
    std::vector<std::int32_t> ids;
    // Subtracts the 44 header bytes and takes two bytes per sample. The size is unsigned, so input
    // shorter than the header would wrap to a huge count; callers check the length first.
    const std::size_t samples = (wav.size() - 44) / 2;
    for (std::size_t frame = 0; frame * testsupport::kokoroSamplesPerFrame < samples; ++frame) {
        std::int16_t sample = 0;
        std::memcpy(&sample, wav.data() + 44 + 2 * frame * testsupport::kokoroSamplesPerFrame, 2);
        // Undoes the two scalings: an id is stored divided by kokoroIdScale, then multiplied by
        // 32767 for 16 bits. Rounding removes the error of the conversion.
        const auto id = std::int32_t(std::lround(double(sample) * testsupport::kokoroIdScale / 32767.0));
        // Merges equal neighbours, because one id may last several frames. An id repeated in the
        // input would therefore come back once, so the texts compared this way have no doubled
        // letters.
        if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    return ids;
}

// Gives each test its own hub, models folder and log sink. The helpers build a manager either over
// files on disk or over a served v3 set.
class KokoroManagerTest : public ::testing::Test {
protected:
    // The platform version and the log sink outlive a single test, so the version is remembered
    // here for TearDown to put back.
    void SetUp() override {
        previousOS_ = coreml::platformVersion();
        sink_ = platform::MemoryLogSink::install();
    }
    // Runs after a fatal assertion too, so a test that stops halfway leaves neither its sink nor a
    // pretended OS version to the next.
    void TearDown() override {
        platform::installLogSink(nullptr);
        coreml::setPlatformVersion(previousOS_);
    }
    // Asks the downloader for the folder, so the tests write where the manager will look.
    fs::path pack(KokoroAneVariant variant) const {
        return KokoroAneResourceDownloader::repositoryDirectory(variant, models_.path());
    }
    // The variant's pack on disk with the test vocabulary.
    std::unique_ptr<KokoroAneManager> manager(KokoroAneVariant variant) {
        // Spanish and French use the same "ANE" pack as English.
        const std::string sub = variant == KokoroAneVariant::mandarin   ? "ANE-zh"
                                : variant == KokoroAneVariant::japanese ? "ANE-ja"
                                                                        : "ANE";
        testsupport::writeKokoroPack(pack(variant), sub);
        testsupport::writeKokoroVocab(pack(variant) / "vocab.json", managerVocab());
        // These two take the English pack, so their own default voice, ef_dora or ff_siwis, is
        // written next to the other pack files.
        if (variant == KokoroAneVariant::spanish || variant == KokoroAneVariant::french)
            testsupport::writeKokoroVoicePack(pack(variant) / (std::string(defaultVoice(variant)) + ".bin"),
                                              testsupport::kokoroVoiceValues(3));
        return std::make_unique<KokoroAneManager>(variant, std::nullopt, models_.path(),
                                                  KokoroAneComputeUnits::aneTailGpu());
    }
    // A v3 manager whose store fetches the set served with these pins.
    std::unique_ptr<KokoroAneManager> v3Manager(KokoroAneVariant variant, const KokoroAneV3Assets::Pins& pins) const {
        KokoroAneV3Assets::Config assets;
        assets.pins = pins;
        // The pins reach the manager through a store built here; the arguments left empty would
        // otherwise describe a store of its own.
        return std::make_unique<KokoroAneManager>(
            variant, std::nullopt, std::nullopt, std::nullopt,
            std::make_shared<KokoroAneModelStore>(models_.path(), KokoroAneComputeUnits::defaultUnits(), variant,
                                                  KokoroAneVersion::v3, KokoroAneModelStore::Clock{}, assets));
    }
    // The variant's runnable v3 set on the hub, with the test vocabulary, and a v3 manager over it.
    std::unique_ptr<KokoroAneManager> v3Manager(KokoroAneVariant variant) {
        // Nothing is written to disk here: the set is downloaded when the manager first loads.
        return v3Manager(variant, testsupport::serveKokoroV3Kit(hub_, variant, managerVocab(), {}).pins);
    }
    // Lets one test body run the same expectations over both versions.
    std::unique_ptr<KokoroAneManager> manager(KokoroAneVariant variant, KokoroAneVersion version) {
        return version == KokoroAneVersion::v3 ? v3Manager(variant) : manager(variant);
    }
    // Counts since the start of the test, whatever the log level, so a number that does not grow
    // proves that no further load took place.
    int storeRecords(const std::string& start) const {
        int count = 0;
        for (const auto& record : sink_->records())
            if (record.category == "KokoroAneModelStore" && record.message.starts_with(start)) ++count;
        return count;
    }
    void writeKokoroFile(const std::string& name, const std::string& content) {
        fs::create_directories(models_.path() / "kokoro");
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete on return. Binary mode keeps the content byte for byte.
        std::ofstream(models_.path() / "kokoro" / name, std::ios::binary) << content;
    }
    // Looks at error-level records of the manager alone; like storeRecords, the count adds up over
    // the test.
    int managerWarnings(const std::string& start) const {
        int count = 0;
        for (const auto& record : sink_->records())
            if (record.category == "KokoroAneManager" && record.type == platform::LogType::error &&
                record.message.starts_with(start))
                ++count;
        return count;
    }

    // Declared before hub_, which is bound to this session's hub while the fixture is constructed.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder models_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    coreml::OperatingSystemVersion previousOS_;
};

// The blank between the words is kept in the phonemes but has no id: b a d, c a b becomes 2 1 4, 3
// 1 2 between the two zeros.
TEST_F(KokoroManagerTest, EnglishTextBecomesWavWhoseFramesAreItsIds) {
    writeKokoroFile("us_lexicon_cache.json",
                    R"({"lower":{"bad":["b","a","d"],"cab":["c","a","b"]},"caseSensitive":{"Bad":["b","a","d"]}})");
    for (const KokoroAneVersion version : {KokoroAneVersion::legacy, KokoroAneVersion::v3}) {
        auto english = manager(KokoroAneVariant::english, version);
        const std::vector<std::uint8_t> wav = english->synthesize("bad cab");
        // Must hold before the header fields are read and the frames are counted.
        ASSERT_GT(wav.size(), 44u) << rawValue(version);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        // In a WAV header with a 16-byte format chunk, the sample rate is at byte 24 and the bits
        // per sample at byte 34.
        EXPECT_EQ(managerU32(wav, 24), 24000u);
        EXPECT_EQ(wav[34], 16);
        const KokoroAneSynthesisResult result = english->synthesizeDetailed("bad cab");
        EXPECT_EQ(result.phonemes, "bad cab");
        EXPECT_EQ(result.normalizedText, std::optional<std::string>("bad cab"));
        EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{0, 2, 1, 4, 3, 1, 2, 0}));
        EXPECT_EQ(managerFrameIds(wav), result.inputIds) << rawValue(version);
        // No sample is trimmed or added: the length is the frame count times the samples per
        // frame.
        EXPECT_EQ(result.samples.size(), std::size_t(result.acousticFrames * testsupport::kokoroSamplesPerFrame));
        EXPECT_EQ(english->store()->version(), version);
    }
}

// The English pack, the G2P pair and the lexicon fetched from the hub, every model an ML program the
// runtime runs: "bad" through the lexicon, "cat" through the G2P programs, and the WAV's frames carry
// the ids of both; the seven models are loaded once, and a stop ends a long text before its pieces.
TEST_F(KokoroManagerTest, EnglishTextThroughProgramsFetchedFromTheHub) {
    const harness::ScopedEnvironmentVariable ci("CI", nullptr);
    testsupport::KokoroKitScript programs;
    programs.programs = true;
    testsupport::serveKokoroPack(hub_, "ANE", programs);
    nlohmann::json g2pVocabulary = testsupport::englishG2PVocabulary();
    g2pVocabulary["id_to_phoneme"]["21"] = "a";  // the pack's letters hold no "\u00e6"
    testsupport::serveEnglishG2PFiles(hub_, "Quorvane/kokoro-82m-coreml", "main", g2pVocabulary,
                                      testsupport::catG2PScript(), true);
    hub_.addFile("Quorvane/kokoro-82m-coreml", "main", "us_lexicon_cache.json",
                 R"({"lower":{"bad":["b","a","d"]},"caseSensitive":{"Bad":["b","a","d"]}})");
    // Built directly instead of through the fixture's helper, which would write the pack to disk
    // and leave nothing to fetch.
    KokoroAneManager english(KokoroAneVariant::english, std::nullopt, models_.path(),
                             KokoroAneComputeUnits::aneTailGpu());
    english.initialize();

    const std::vector<std::uint8_t> wav = english.synthesize("bad cat");
    const KokoroAneSynthesisResult result = english.synthesizeDetailed("bad cat");
    // "bad" is in the lexicon, but "cat" is not: its k a t comes from the G2P models and gives the
    // ids 11, 1 and 20.
    EXPECT_EQ(result.phonemes, "bad kat");
    EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{0, 2, 1, 4, 11, 1, 20, 0}));
    ASSERT_EQ(wav.size(), 44 + 2 * result.samples.size());
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    EXPECT_EQ(managerU32(wav, 24), std::uint32_t(result.sampleRate));
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(wav[34], 16);
    // Byte 40 holds the size of the sound data, at two bytes per sample.
    EXPECT_EQ(managerU32(wav, 40), 2 * result.samples.size());
    EXPECT_EQ(result.samples.size(), std::size_t(result.acousticFrames * testsupport::kokoroSamplesPerFrame));
    EXPECT_EQ(managerFrameIds(wav), result.inputIds);
    // One initialize and two syntheses, yet each of the seven models was loaded a single time.
    EXPECT_EQ(storeRecords("  loaded "), 7);
    EXPECT_EQ(managerBundles(models_.path()), std::make_pair(9, 0));

    // Repeats of eight characters up to 1200, well over the 510 that fit into one piece.
    std::string text;
    while (text.size() < 1200) text += "bad cat ";
    std::stop_source stop;
    // Requested before the call starts, so the token is already set when the text is taken up. The
    // unchanged load count afterwards shows that cancelling did not make the store load again.
    stop.request_stop();
    EXPECT_THROW(english.synthesize(text, std::nullopt, 1.0f, stop.get_token()), platform::CancellationError);
    EXPECT_EQ(storeRecords("  loaded "), 7);
}

// The v3 set fetched from the hub with every model an ML program (packages compiled by the runtime):
// the WAV's frames carry the ids, and the models are loaded once.
TEST_F(KokoroManagerTest, V3PhonemesThroughProgramsFetchedFromTheHub) {
    testsupport::KokoroV3KitScript script;
    script.base.programs = true;
    const auto manager =
        v3Manager(KokoroAneVariant::english,
                  testsupport::serveKokoroV3Kit(hub_, KokoroAneVariant::english, managerVocab(), script).pins);
    KokoroAneManager& english = *manager;
    const std::vector<std::uint8_t> wav = english.synthesizeFromPhonemes("bad");
    const KokoroAneSynthesisResult result = english.synthesizeFromPhonemesDetailed("bad");
    // Phonemes given directly skip the text stage, so no lexicon is set up for this test.
    EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{0, 2, 1, 4, 0}));
    ASSERT_EQ(wav.size(), 44 + 2 * result.samples.size());
    EXPECT_EQ(managerU32(wav, 24), 24000u);
    EXPECT_EQ(result.samples.size(), std::size_t(result.acousticFrames * testsupport::kokoroSamplesPerFrame));
    EXPECT_TRUE(result.usedFastVocoder);
    // The last sample of each frame comes from the harmonic source; the first carries the id.
    std::vector<std::int32_t> ids;
    // Merges runs as managerFrameIds does, but reads the float samples of the result, so the
    // factor 32767 drops out. A frame has 600 samples, or 25 ms at 24000 per second.
    for (std::size_t f = 0; f * 600 < result.samples.size(); ++f) {
        const auto id = std::int32_t(std::lround(result.samples[600 * f] * testsupport::kokoroIdScale));
        if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    EXPECT_EQ(ids, result.inputIds);
    EXPECT_EQ(english.store()->version(), KokoroAneVersion::v3);
    const auto [bundles, standIns] = managerBundles(models_.path());
    // A lower bound, because .mlpackage and .mlmodelc folders are both counted.
    EXPECT_GE(bundles, 11);
    EXPECT_EQ(standIns, 0);
}

TEST_F(KokoroManagerTest, OnePieceGoesWholeAndBlanksAloneNeverOverflow) {
    for (const KokoroAneVersion version : {KokoroAneVersion::legacy, KokoroAneVersion::v3}) {
        SCOPED_TRACE(rawValue(version));
        auto japanese = manager(KokoroAneVariant::japanese, version);
        // A text that fits into one piece is not trimmed. Its outer blanks stay in the phonemes
        // but, having no ids, do not reach the models.
        const KokoroAneSynthesisResult spaced = japanese->synthesizeDetailed(" abc ");
        EXPECT_EQ(spaced.phonemes, " abc ");
        EXPECT_FALSE(spaced.normalizedText);
        EXPECT_EQ(spaced.inputIds, (std::vector<std::int32_t>{0, 1, 2, 3, 0}));
        // 1 + 508 + 1 is exactly 510, the largest text that still goes whole.
        const std::string within = " " + std::string(508, 'a') + " ";
        EXPECT_EQ(japanese->synthesizeDetailed(within).phonemes, within);
        // 5 + 508 is 513, over the limit, so the text goes through the chunker. That drops the
        // leading blanks and leaves a single piece of 508, with no error for the length.
        const std::string beyond = std::string(5, ' ') + std::string(508, 'b');
        EXPECT_EQ(japanese->synthesizeDetailed(beyond).phonemes, std::string(508, 'b'));
    }
}

TEST_F(KokoroManagerTest, ThreePiecesJoinAndAStopEndsBetweenThem) {
    std::string text;
    while (text.size() < 1200) text += "abc deg ";
    // The test cuts the text itself, to have the pieces that the manager's result is compared
    // with. 1200 characters at 510 a piece need three.
    const std::vector<std::string> pieces = PhonemeChunker::chunk(text, 510, true);
    ASSERT_EQ(pieces.size(), 3u);
    for (const KokoroAneVersion version : {KokoroAneVersion::legacy, KokoroAneVersion::v3}) {
        SCOPED_TRACE(rawValue(version));
        auto japanese = manager(KokoroAneVariant::japanese, version);
        const KokoroAneSynthesisResult joined = japanese->synthesizeDetailed(text);
        std::vector<float> samples;
        std::int64_t tokens = 0;
        // Speaks each piece alone and strings the samples together. The exact equality below means
        // that joining adds no pause and no fade, and that token counts, with their two end tokens
        // per piece, add up.
        for (const std::string& piece : pieces) {
            const KokoroAneSynthesisResult one = japanese->synthesizeFromPhonemesDetailed(piece);
            samples.insert(samples.end(), one.samples.begin(), one.samples.end());
            tokens += one.encoderTokens;
        }
        EXPECT_EQ(joined.samples, samples);
        EXPECT_EQ(joined.encoderTokens, tokens);
        // The joined result reports the text as it was given, not the pieces put back together.
        EXPECT_EQ(joined.phonemes, text);
        EXPECT_FALSE(joined.normalizedText);

        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(japanese->synthesize(text, std::nullopt, 1.0f, stop.get_token()), platform::CancellationError);
    }
}

TEST_F(KokoroManagerTest, V3PublishesLastAndCachesItsDefaultVoiceUnlogged) {
    auto japanese = v3Manager(KokoroAneVariant::japanese);
    japanese->initialize();
    EXPECT_TRUE(japanese->isAvailable());
    // Counted after the load, so any later download would show as a difference.
    const std::size_t requests = hub_.requests().size();
    const KokoroAneSynthesisResult spoken = japanese->synthesizeFromPhonemesDetailed("abc");
    EXPECT_EQ(spoken.inputIds, (std::vector<std::int32_t>{0, 1, 2, 3, 0}));
    EXPECT_EQ(hub_.requests().size(), requests);  // the default voice came with the load
    EXPECT_EQ(storeRecords("Loaded voice pack"), 0);

    // The vocabulary and the voice load, then the pipeline fails: none of them is published.
    japanese->cleanup();
    const fs::path vocoder = KokoroAneV3Assets::cacheDirectory(KokoroAneVariant::japanese, models_.path()) / "base" /
                             "KokoroVocoder.mlmodelc";
    ASSERT_TRUE(fs::remove(vocoder / "standin.json"));
    std::string broken;
    try {
        japanese->initialize();
    } catch (const std::exception& error) {
        broken = error.what();
    }
    EXPECT_NE(broken.find("KokoroVocoder.mlmodelc"), std::string::npos) << broken;
    EXPECT_FALSE(japanese->isAvailable());
    // The vocabulary file itself was readable, yet the store must report it as not loaded. A store
    // that published its parts one by one would hand it out here.
    const auto unloaded = caught<KokoroAneError>([&] { japanese->store()->vocabulary(); });
    ASSERT_TRUE(unloaded);
    EXPECT_EQ(unloaded->errorCase(), KokoroAneError::Case::modelNotLoaded);
    // The failed load did not go back to the hub for the damaged model.
    EXPECT_EQ(hub_.requests().size(), requests);
    EXPECT_EQ(storeRecords("Loaded voice pack"), 0);
}

TEST_F(KokoroManagerTest, PhonemeLimitAndEmptyPhonemes) {
    for (const KokoroAneVersion version : {KokoroAneVersion::legacy, KokoroAneVersion::v3}) {
        SCOPED_TRACE(rawValue(version));
        auto japanese = manager(KokoroAneVariant::japanese, version);
        // Phonemes passed in directly are refused above 510, whereas a text of the same length is
        // cut into pieces, as the calls further down show.
        const auto tooLong = caught<KokoroAneError>([&] { japanese->synthesizeFromPhonemes(std::string(511, 'a')); });
        ASSERT_TRUE(tooLong);
        EXPECT_STREQ(tooLong->what(), "KokoroAne phoneme sequence has 511 characters (max 510).");
        EXPECT_EQ(japanese->synthesizeFromPhonemesDetailed(std::string(510, 'a')).encoderTokens, 512);
        // A text is cut at 510 scalars: one piece up to there, a hard cut beyond.
        EXPECT_EQ(japanese->synthesizeDetailed(std::string(510, 'a')).encoderTokens, 512);
        // Cut into 510 and 1: the first piece has 512 tokens with its two ends, the second 1 + 2 =
        // 3.
        EXPECT_EQ(japanese->synthesizeDetailed(std::string(511, 'a')).encoderTokens, 512 + 3);
        // Empty input is allowed here and leaves just the opening and closing id.
        EXPECT_EQ(japanese->synthesizeFromPhonemesDetailed("").inputIds, (std::vector<std::int32_t>{0, 0}));
    }
}

TEST_F(KokoroManagerTest, JapaneseReadyIpaAndTextThatIsNot) {
    auto japanese = manager(KokoroAneVariant::japanese);
    // Put on disk inside the pack, so the rows that need analysis find a dictionary without a
    // download; the request count at the end confirms it.
    programkit::writeMecabDictionary(pack(KokoroAneVariant::japanese) / "g2p",
                                     programkit::standardJapaneseDictionary());
    const struct {
        std::string text;
        bool ready;
    } rows[] = {{"konnichiwa, ɕiɾo!", true}, {"«a» — b…", true}, {"room 1", false}, {"日本", false}};
    for (const auto& row : rows) {
        const KokoroAneManager::Frontend frontend = japanese->resolveFrontend(row.text);
        // An absent normalizedText is the sign that the text was taken as phonemes. A digit is
        // enough to prevent that, as "room 1" shows, while dashes, quotes and an ellipsis are not.
        EXPECT_EQ(!frontend.normalizedText.has_value(), row.ready) << row.text;
        if (row.ready) {
            EXPECT_EQ(frontend.phonemes, row.text);
        }
    }
    EXPECT_EQ(hub_.requests().size(), 0u);
}

TEST_F(KokoroManagerTest, MandarinTextWithoutIdeographsIsReadyPhonemes) {
    auto mandarin = manager(KokoroAneVariant::mandarin);
    const KokoroAneManager::Frontend ready = mandarin->resolveFrontend("ni hao");
    EXPECT_FALSE(ready.normalizedText);
    // Even text taken as phonemes goes through the grammar step, so the expected value is computed
    // with it instead of being the raw input.
    EXPECT_EQ(ready.phonemes, KokoroAneManager::normalizedByGrammar("ni hao", "zh"));
    EXPECT_TRUE(mandarin->isAvailable());  // the Mandarin row loads the store first
    // The pinyin tables are offered only now: the call above managed without them, and the next
    // one needs readings for its characters.
    hub_.addFile("Quorvane/kokoro-82m-coreml", "main", "ANE-zh/assets/pinyin_single.bin",
                 testsupport::mandarin::singlesBytes({{U'中', {"zhōng"}}, {U'文', {"wén"}}}));
    hub_.addFile("Quorvane/kokoro-82m-coreml", "main", "ANE-zh/assets/pinyin_phrases.bin",
                 testsupport::mandarin::phrasesBytes({{"中文", {"zhōng", "wén"}}}));
    const KokoroAneManager::Frontend spoken = mandarin->resolveFrontend("中文");
    // A value here marks text that was converted, in contrast to the first call.
    EXPECT_EQ(spoken.normalizedText, std::optional<std::string>("中文"));
    EXPECT_FALSE(spoken.phonemes.empty());
    EXPECT_NE(spoken.phonemes, "中文");
}

// Every language refuses a text over the front end's limit before anything reads it: the
// normalisation library, the stores, the hub.
TEST_F(KokoroManagerTest, ATextOverTheFrontEndsLimitIsRefusedBeforeItIsRead) {
    // A single byte over the limit, to catch a comparison that is off by one.
    const std::string tooLong(FrontendTextLimit::bytes + 1, 'a');
    for (const KokoroAneVariant variant :
         {KokoroAneVariant::english, KokoroAneVariant::mandarin, KokoroAneVariant::japanese, KokoroAneVariant::spanish,
          KokoroAneVariant::french}) {
        auto engine = manager(variant);
        const auto refused = caught<KokoroAneError>([&] { engine->resolveFrontend(tooLong); });
        ASSERT_TRUE(refused) << rawValue(variant);
        // Reads the payload rather than the rendered message. Its text has to match the refusal
        // for the exact size sent, so the reported length is checked too.
        const auto* payload = refused->as<KokoroAneError::InputProcessingFailed>();
        ASSERT_NE(payload, nullptr) << rawValue(variant);
        EXPECT_EQ(payload->text, FrontendTextLimit::refusal(FrontendTextLimit::bytes + 1)) << rawValue(variant);
    }
    // Counted over all five variants: no refusal came after a fetch.
    EXPECT_EQ(hub_.requests().size(), 0u);
}

// The limit is on what the caller sent: a normaliser writes numbers as words, several times longer,
// and the phonemiser reads its output of a text within the limit whole.
TEST_F(KokoroManagerTest, TheLimitIsOnTheCallersTextNotOnItsNormalisedForm) {
    const struct {
        KokoroAneVariant variant;
        std::string unit;
    } rows[] = {{KokoroAneVariant::english, "In 1987 we sold 123,456 units for $7,654,321. "},
                {KokoroAneVariant::spanish, "En 1987 vendimos 123.456 unidades por 7.654.321 dólares. "}};
    for (const auto& row : rows) {
        SCOPED_TRACE(rawValue(row.variant));
        // Filled to at most half the limit, so the input is accepted by a wide margin and the
        // growth has to come from the normaliser.
        std::string text;
        while (text.size() + row.unit.size() <= FrontendTextLimit::bytes / 2) text += row.unit;
        auto engine = manager(row.variant);
        std::unordered_map<std::string, std::string> words;
        // Every word the English normaliser may write for this text is given the phoneme "a", so
        // the custom lexicon can answer for all of them.
        for (const char* word : {"in",      "nineteen", "eighty",  "seven",    "we",   "sold",    "one",
                                 "hundred", "twenty",   "three",   "thousand", "four", "fifty",   "six",
                                 "units",   "for",      "million", "five",     "two",  "dollars", "and"})
            words.emplace(word, "a");
        if (row.variant == KokoroAneVariant::english) engine->setEnglishCustomLexicon(words);
        const auto frontend = engine->resolveFrontend(text);
        ASSERT_TRUE(frontend.normalizedText);
        // Shows that the case is real: the normalised text is over the limit although the input
        // was at most half of it, and the call still returned phonemes.
        EXPECT_GT(frontend.normalizedText->size(), FrontendTextLimit::bytes);
        EXPECT_FALSE(frontend.phonemes.empty());
    }
}

TEST_F(KokoroManagerTest, SpanishAndFrenchWithoutALetterFail) {
    // Gives the French front end a lexicon to load, so the failure comes from the text and not
    // from a lacking file.
    writeKokoroFile("fr_lexicon_cache.json", R"({"lower":{"chat":["ʃ","a"]}})");
    for (const KokoroAneVariant variant : {KokoroAneVariant::spanish, KokoroAneVariant::french}) {
        auto engine = manager(variant);
        // Punctuation and blanks alone leave nothing to speak. The error quotes the text as it was
        // sent, with its outer blanks.
        const auto failure = caught<KokoroAneError>([&] { engine->synthesize(" ¿?… "); });
        ASSERT_TRUE(failure) << rawValue(variant);
        EXPECT_STREQ(failure->what(), "KokoroAne input processing failed: G2P produced no phonemes for ' ¿?… '.");
    }
}

TEST_F(KokoroManagerTest, FlapBecomesTEverywhere) {
    writeKokoroFile("us_lexicon_cache.json", R"({"lower":{"bad":["b","a","d"]},"caseSensitive":{}})");
    // The G2P vocabulary and both bundles are put on disk along with the lexicon, which lets the
    // test end with no request to the hub.
    writeKokoroFile("g2p_vocab.json", g2p_tests::englishVocabulary().dump());
    testsupport::writeG2PBundles(models_.path(), testsupport::g2pEncoderBundle(),
                                 testsupport::g2pDecoderBundle(g2p_tests::catScript()));
    auto english = manager(KokoroAneVariant::english);
    // The flap comes in through the caller's own lexicon, so the replacement must also cover
    // custom entries.
    english->setEnglishCustomLexicon({{"city", "si\u027Ey"}});
    EXPECT_EQ(english->phonemes("city"), "siTy");
    EXPECT_EQ(english->englishPhonemes("city"), "siTy");
    const KokoroAneSynthesisResult result = english->synthesizeDetailed("city");
    EXPECT_EQ(result.phonemes, "siTy");
    // s, i, T, y are 19, 9, 27, 25. A flap that slipped through would show as 28.
    EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{0, 19, 9, 27, 25, 0}));
    EXPECT_EQ(hub_.requests().size(), 0u);
}

TEST_F(KokoroManagerTest, FailingLexiconWarnsOnEveryCall) {
    // "lower" is an array where an object is expected, so reading the lexicon fails.
    writeKokoroFile("us_lexicon_cache.json", R"({"lower":[1],"caseSensitive":{}})");
    auto english = manager(KokoroAneVariant::english);
    // The custom entry still answers while the built-in lexicon cannot be read, so the calls
    // succeed and the failure shows in the log alone.
    english->setEnglishCustomLexicon({{"bad", "bad"}});
    EXPECT_EQ(english->phonemes("bad"), "bad");
    EXPECT_EQ(english->phonemes("bad"), "bad");
    // Two calls, two records: the failure is not remembered, and the next call tries the file
    // again.
    EXPECT_EQ(managerWarnings("English lexicon unavailable ("), 2);
}

TEST_F(KokoroManagerTest, BnnsWarningOnTwentySixFourAndFiveOnly) {
    const struct {
        int major;
        int minor;
        bool warned;
    } rows[] = {{26, 3, false}, {26, 4, true}, {26, 5, true}, {26, 6, false}, {27, 4, false}, {25, 5, false}};
    auto japanese = manager(KokoroAneVariant::japanese);
    int expected = 0;
    for (const auto& row : rows) {
        coreml::setPlatformVersion({row.major, row.minor, 2});
        japanese->initialize();
        // Adds 1 for a row that warns and 0 otherwise. The log is never cleared, so the total runs
        // 0, 1, 2 and then stays at 2.
        expected += row.warned;
        EXPECT_EQ(managerWarnings("This OS build has a known Apple BNNS bug"), expected)
            << row.major << "." << row.minor;
    }
    // The notice does not stop the load; the manager is ready after it.
    EXPECT_TRUE(japanese->isAvailable());
}

TEST_F(KokoroManagerTest, VoiceDefaultsAndCleanup) {
    auto japanese = manager(KokoroAneVariant::japanese);
    EXPECT_EQ(japanese->defaultVoice(), "jf_alpha");
    // The name is accepted unchecked. An unknown voice is noticed when something is spoken, as the
    // voiceNotFound error below shows.
    japanese->setDefaultVoice("jf_nezumi");
    const auto failure = caught<KokoroAneError>([&] { japanese->synthesizeFromPhonemes("abc"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCase(), KokoroAneError::Case::voiceNotFound);
    EXPECT_TRUE(std::string(failure->what()).starts_with("KokoroAne voice 'jf_nezumi' is not available"));
    japanese->cleanup();
    EXPECT_FALSE(japanese->isAvailable());
    // Speaking after cleanup loads the models again without another initialize. The voice is named
    // here because the default is still the unknown one set above.
    EXPECT_FALSE(japanese->synthesizeFromPhonemes("abc", "jf_alpha").empty());
}

}  // namespace
}  // namespace vocalith
