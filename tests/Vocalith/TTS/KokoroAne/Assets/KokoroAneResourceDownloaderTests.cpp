/*
 * Exercises the Kokoro downloader and its cache migration against a loopback hub and temporary
 * folders. The first part covers folders, voice packs, lexicons and language assets: what is
 * fetched, refused, kept and logged. The migration part marks bundles as legacy by rewriting
 * `model.mil`, lets the coordinator move them aside and replace them, and checks that a failure
 * puts them back. The last tests run children that compete for a pack or are killed part-way, then
 * compare the folder with what the hub serves. The coordinator is shared by the whole process, so
 * a fetch set by one test must be cleared before the next.
 */
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigration.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "platform/net/URLError.hpp"
#include "tests/Vocalith/TTS/PackDownloaderCases.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tests/support/standin/Bundle.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace D = KokoroAneResourceDownloader;
using downloadertest::PackDownloaderTest;
using testsupport::caught;
using testsupport::LoopbackHub;

const std::string kKokoroRepo = "Quorvane/kokoro-82m-coreml";
const std::string kNoiseBundle = "KokoroNoise_v2.mlmodelc";

// A file that is missing or cannot be opened reads as an empty string, so comparing with the
// expected content also checks that the file is there.
std::string dlRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are made as needed and an existing file is replaced. The temporary stream closes
// at the end of the statement, so the content is in the file when the function returns.
void dlWrite(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// With no lines logged this gives "", so the comparison fails with a readable message where
// `back()` on an empty vector would be undefined.
std::string dlLast(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.back(); }
std::string dlFirst(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.front(); }

// 522240 bytes are 510 rows of 256 floats of 4 bytes each. Another size cuts the pack or pads it
// with 0x01 bytes: 522239 loses the last byte and 522241 gains one, while the bytes before stay
// the same.
std::string dlVoiceBytes(int seed, std::size_t bytes = 522240) {
    std::string content = KokoroAneVoicePack(testsupport::kokoroVoiceValues(seed)).binaryData();
    content.resize(bytes, '\x01');
    return content;
}

std::string dlVoiceJson(int seed) {
    const std::vector<float> values = testsupport::kokoroVoiceValues(seed);
    nlohmann::json object = nlohmann::json::object();
    // Keys count from 1 while rows count from 0: row 0 is stored under "1" and row 509 under
    // "510", each with its 256 values.
    for (int row = 0; row < 510; ++row)
        object[std::to_string(row + 1)] =
            std::vector<float>(values.begin() + row * 256, values.begin() + row * 256 + 256);
    return object.dump();
}

// English, Spanish and French share one pack.
downloadertest::PackDownloaderCase kokoroPack(std::string name, KokoroAneVariant variant) {
    // The lambdas that need the variant capture it by copy, because they are called long after
    // this function has returned.
    return {
        .name = std::move(name),
        .logCategory = "KokoroAneResourceDownloader",
        .serve = [](LoopbackHub& hub) { testsupport::serveKokoroPack(hub, "ANE"); },
        .writeWhole =
            [](const fs::path& root) {
                // The English folder serves every row, as the Spanish and French variants resolve
                // to the same one.
                const auto pack = D::repositoryDirectory(KokoroAneVariant::english, root);
                testsupport::writeKokoroModelFolder(pack);
                return pack;
            },
        .ensure = [=](const std::optional<fs::path>& root) { return D::ensureModels(variant, root); },
        .foundLine =
            [=](const fs::path& pack) {
                return "Orvesk Kokoro models (" + std::string(rawValue(variant)) + ") found in cache at " +
                       pack.string();
            },
        // A bundle folder whose download stopped half-way: a ".partial" piece and no program yet.
        .interrupt =
            [](const fs::path& pack) {
                // The whole bundle goes first, so that the partial weights are all that is left in
                // it and the file named by `piece` is really absent.
                fs::remove_all(pack / "KokoroVocoder.mlmodelc");
                dlWrite(pack / "KokoroVocoder.mlmodelc/weights/weight.bin.partial", "abc");
            },
        .piece = "KokoroVocoder.mlmodelc/coremldata.bin",
        .offlineOperation = "download(kokoro-82m-coreml/ANE)",
        .homeFolder = "kokoro-82m-coreml/ANE",
    };
}

INSTANTIATE_TEST_SUITE_P(Kokoro, PackDownloaderTest,
                         ::testing::Values(kokoroPack("English", KokoroAneVariant::english),
                                           kokoroPack("Spanish", KokoroAneVariant::spanish),
                                           kokoroPack("French", KokoroAneVariant::french)),
                         downloadertest::rowName);

class KokoroDownloaderTest : public downloadertest::HubDownloaderTest {
protected:
    void TearDown() override {
        HubDownloaderTest::TearDown();
        // The coordinator outlives each test, and the fetches set below hold references to a
        // test's local variables. Left in place, such a fetch would be called by a later test
        // after those variables are gone.
        KokoroAneModelCacheMigrationCoordinator::shared().setFetch({});
    }

    void servePack(const std::string& subFolder, const testsupport::KokoroKitScript& script = {}) {
        testsupport::serveKokoroPack(hub_, subFolder, script);
    }
    fs::path pack(KokoroAneVariant variant = KokoroAneVariant::english) const {
        return D::repositoryDirectory(variant, folder_.path());
    }
    int requests() const { return int(hub_.requests().size()); }
    // Counts requests for one file at revision "main" since the hub was started, so a loop that
    // asks again for the same path sees the number grow from round to round.
    int requestsFor(const std::string& path) const {
        return hub_.requestCount(LoopbackHub::resolvePath(kKokoroRepo, "main", path));
    }
    std::vector<std::string> downloaderLines(platform::LogType type = platform::LogType::info) const {
        return logged("KokoroAneResourceDownloader", type);
    }
    std::vector<std::string> migrationLines(platform::LogType type) const {
        return logged("KokoroAneModelCacheMigration", type);
    }
};

TEST_F(KokoroDownloaderTest, FoldersByVariantAndDefaultBase) {
    // The default base lies under the home folder; pointing HOME at the temporary folder keeps the
    // test out of the user's real cache.
    const harness::ScopedEnvironmentVariable home("HOME", folder_.path().string());
    const std::vector<std::pair<KokoroAneVariant, std::string>> rows{
        {KokoroAneVariant::english, "kokoro-82m-coreml/ANE"},
        {KokoroAneVariant::spanish, "kokoro-82m-coreml/ANE"},
        {KokoroAneVariant::french, "kokoro-82m-coreml/ANE"},
        {KokoroAneVariant::mandarin, "kokoro-82m-coreml/ANE-zh"},
        {KokoroAneVariant::japanese, "kokoro-82m-coreml/ANE-ja"}};
    for (const auto& [variant, folder] : rows) {
        EXPECT_EQ(D::repositoryDirectory(variant, fs::path("/m")), fs::path("/m") / folder);
        EXPECT_EQ(D::repositoryDirectory(variant, std::nullopt), folder_.path() / ".cache/vocalith/Models" / folder);
    }
}

TEST_F(KokoroDownloaderTest, AMissingVocabularyIsFetchedOnce) {
    testsupport::writeKokoroModelFolder(pack());
    servePack("ANE");
    // The hub serves the entire pack while only this file is missing locally.
    fs::remove(pack() / "vocab.json");
    D::ensureModels(KokoroAneVariant::english, folder_.path());
    EXPECT_TRUE(fs::exists(pack() / "vocab.json"));
    EXPECT_EQ(requestsFor("ANE/vocab.json"), 1);
    EXPECT_EQ(dlLast(downloaderLines()), "Downloading Orvesk Kokoro models (english) from HuggingFace...");
}

TEST_F(KokoroDownloaderTest, OfflineMakesNoRequest) {
    // Everything after this line has to be refused or answered without the hub, which the request
    // count of 0 at the end proves for all the calls together.
    ModelHub::setOfflineMode(true);
    // A pack never fetched is refused before its folder is made to be held.
    const auto models = caught<DownloadError>([&] { D::ensureModels(KokoroAneVariant::english, folder_.path()); });
    ASSERT_TRUE(models);
    EXPECT_EQ(models->errorCase(), DownloadError::Case::networkDisabled);
    EXPECT_FALSE(fs::exists(pack()));
    const auto voice =
        caught<DownloadError>([&] { D::ensureVoicePack("af_bella", pack(), KokoroAneVariant::english); });
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->errorCase(), DownloadError::Case::networkDisabled);
    // The English lexicon is optional, so being offline gives an empty result here, while the
    // lexicon fetched by name just below throws.
    EXPECT_FALSE(D::ensureEnglishLexicon(folder_.path(), false));
    const auto lexicon = caught<DownloadError>([&] { D::ensureLexiconCache("fr_lexicon_cache.json", folder_.path()); });
    ASSERT_TRUE(lexicon);
    EXPECT_STREQ(lexicon->what(), "Vocalith offline mode: fetchFile(fr_lexicon_cache.json) blocked");
    EXPECT_THROW(D::ensureJapaneseG2P(pack(KokoroAneVariant::japanese)), DownloadError);
    EXPECT_EQ(requests(), 0);
}

TEST_F(KokoroDownloaderTest, VoiceNamesAreSanitised) {
    // Characters other than letters, digits and underscores are dropped in these examples, and a
    // letter beyond ASCII stays. The second example loses its dots and slash, so the name cannot
    // lead out of the voices folder.
    EXPECT_EQ(D::sanitizeVoiceName("af bella!"), "afbella");
    EXPECT_EQ(D::sanitizeVoiceName("../zf_001"), "zf_001");
    EXPECT_EQ(D::sanitizeVoiceName("é2_"), "é2_");
    // Nothing is left of this name after sanitising, so it is refused; the message quotes the name
    // as the caller gave it.
    const auto failure = caught<KokoroAneError>([&] { D::ensureVoicePack("!!", pack(), KokoroAneVariant::english); });
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), "KokoroAne download failed: Invalid voice name: !!");
    hub_.addFile(kKokoroRepo, "main", "ANE-zh/voices/zf_001.bin", dlVoiceBytes(3));
    const fs::path file = D::ensureVoicePack("zf_001!", pack(KokoroAneVariant::mandarin), KokoroAneVariant::mandarin);
    // A Mandarin voice lies in a "voices" subfolder under its sanitised name, whereas the English
    // packs in the other tests lie directly in the pack folder.
    EXPECT_EQ(file, pack(KokoroAneVariant::mandarin) / "voices/zf_001.bin");
    EXPECT_EQ(dlRead(file), dlVoiceBytes(3));
}

TEST_F(KokoroDownloaderTest, WrongSizedPacksAreNeverWritten) {
    // One byte too few and one too many around the exact 522240, so a check for only a minimum or
    // only a maximum would let one of them through.
    for (const std::size_t bytes : {std::size_t(522239), std::size_t(522241)}) {
        SCOPED_TRACE(bytes);
        // The models folder is new for each size while the hub stays the same; otherwise the
        // second pass would find the voice that the first one converted.
        harness::TempFolder models;
        const fs::path english = D::repositoryDirectory(KokoroAneVariant::english, models.path());
        hub_.addFile(kKokoroRepo, "main", "ANE/af_sky.bin", dlVoiceBytes(4, bytes));
        const std::string json = dlVoiceJson(4);
        hub_.addFile(kKokoroRepo, "main", "voices/af_sky.json", json);
        const fs::path file = D::ensureVoicePack("af_sky", english, KokoroAneVariant::english);
        // The English variant falls back to the JSON form of the voice when the binary has the
        // wrong size. The file must equal the exact-size pack, which shows that the rejected bytes
        // were not used.
        EXPECT_EQ(dlRead(file), dlVoiceBytes(4));
        EXPECT_EQ(dlLast(downloaderLines()), "Converted voice pack 'af_sky' from voices/af_sky.json (" +
                                                 std::to_string(json.size() / 1024) + " KB → 510 KB)");

        // Neither of these variants falls back to JSON, so the wrong size ends in `voiceNotFound`.
        // The message keeps the caller's spelling "xx 1" although the file asked for is xx1.bin,
        // and it lists the variant's known voices.
        for (const KokoroAneVariant variant : {KokoroAneVariant::mandarin, KokoroAneVariant::japanese}) {
            const fs::path folder = D::repositoryDirectory(variant, models.path());
            const std::string sub = variant == KokoroAneVariant::mandarin ? "ANE-zh" : "ANE-ja";
            hub_.addFile(kKokoroRepo, "main", sub + "/voices/xx1.bin", dlVoiceBytes(5, bytes));
            const auto failure = caught<KokoroAneError>([&] { D::ensureVoicePack("xx 1", folder, variant); });
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->errorCase(), KokoroAneError::Case::voiceNotFound);
            const auto known = knownVoices(variant);
            std::string list;
            for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
            EXPECT_EQ(std::string(failure->what()), "KokoroAne voice 'xx 1' is not available for the " +
                                                        std::string(rawValue(variant)) +
                                                        " variant. Available: " + list);
            EXPECT_FALSE(fs::exists(folder / "voices/xx1.bin"));
            // The hub counts across both passes, so the expected number is the pass number:
            // (522239 - 522237) / 2 is 1 in the first pass and (522241 - 522237) / 2 is 2 in the
            // second. Each pass therefore makes exactly one request per file.
            EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(kKokoroRepo, "main", sub + "/voices/xx1.bin")),
                      int(bytes - 522237) / 2);
        }
    }
}

TEST_F(KokoroDownloaderTest, BrokenJsonFallbackIsNotAvailableAndWritesNothing) {
    // These bodies cover JSON without any rows, JSON of the wrong type, a row that is too short,
    // text cut off and a web page. No binary is served for this voice, so each one is reached
    // through the JSON fallback.
    const std::vector<std::string> bodies{"{}", "[]", R"({"1":[1,2]})", "{", "<html>nope</html>"};
    for (const std::string& body : bodies) {
        harness::TempFolder models;
        const fs::path english = D::repositoryDirectory(KokoroAneVariant::english, models.path());
        hub_.addFile(kKokoroRepo, "main", "voices/af_nova.json", body);
        const auto failure =
            caught<KokoroAneError>([&] { D::ensureVoicePack("af_nova", english, KokoroAneVariant::english); });
        ASSERT_TRUE(failure) << body;
        EXPECT_EQ(failure->errorCase(), KokoroAneError::Case::voiceNotFound);
        EXPECT_FALSE(fs::exists(english / "af_nova.bin"));
    }
}

TEST_F(KokoroDownloaderTest, LocalPackOfWrongSizeIsUsedAndGoodPackLogged) {
    dlWrite(pack() / "af_heart.bin", "short");
    // A file already in the pack is used as it stands, with no size check and no request; the
    // single request counted at the end belongs to the other voice.
    EXPECT_EQ(D::ensureVoicePack("af_heart", pack(), KokoroAneVariant::english), pack() / "af_heart.bin");
    hub_.addFile(kKokoroRepo, "main", "ANE/bf_emma.bin", dlVoiceBytes(6));
    D::ensureVoicePack("bf_emma", pack(), KokoroAneVariant::english);
    EXPECT_EQ(dlLast(downloaderLines()), "Downloaded voice pack 'bf_emma' (510 KB)");
    EXPECT_EQ(requests(), 1);
}

TEST_F(KokoroDownloaderTest, LexiconsAreCheckedBeforeTheyAreKept) {
    hub_.addFile(kKokoroRepo, "main", "us_lexicon_cache.json", R"({"hello":["h","ə"]})");
    const auto folder = D::ensureEnglishLexicon(folder_.path(), false);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, folder_.path() / "kokoro");
    // The first body is valid JSON but no object, the second is no JSON at all. Both have to be
    // refused before a file appears under the lexicon's name, where a later call would find it.
    for (const std::string& body : {std::string("[1,2]"), std::string("not json")}) {
        hub_.addFile(kKokoroRepo, "main", "es_lexicon_cache.json", body);
        EXPECT_THROW(D::ensureLexiconCache("es_lexicon_cache.json", folder_.path()), DownloadError);
        EXPECT_FALSE(fs::exists(folder_.path() / "kokoro/es_lexicon_cache.json"));
    }
    // Nesting past the lexicon reader's depth, unclosed or inside an object the reader could never
    // load, is refused as no lexicon, without holding more than the body.
    const std::string noLexicon =
        DownloadError::invalidArtifact("es_lexicon_cache.json", "lexicon is not a JSON object").what();
    const std::string nesting(100'000, '[');
    const std::pair<const char*, std::string> nested[] = {
        {"unclosed", nesting}, {"inside an object", R"({"lower":)" + nesting + std::string(nesting.size(), ']') + "}"}};
    for (const auto& [name, body] : nested) {
        hub_.addFile(kKokoroRepo, "main", "es_lexicon_cache.json", body);
        // A child is used because a reader that recursed too deeply or kept too much would take
        // its process down or pass the 64 MiB growth limit, and that should fail this one outcome.
        // The return codes tell the reason: 1 for no refusal or another error case, 2 for another
        // message, 3 for a file left behind.
        const auto outcome = testsupport::runInChild(
            [&] {
                const auto refused =
                    caught<DownloadError>([&] { D::ensureLexiconCache("es_lexicon_cache.json", folder_.path()); });
                if (!refused || refused->errorCase() != DownloadError::Case::invalidArtifact) return 1;
                if (std::string(refused->what()) != noLexicon) return 2;
                return fs::exists(folder_.path() / "kokoro/es_lexicon_cache.json") ? 3 : 0;
            },
            {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << name << ": " << outcome.describe();
    }
    // A lexicon of the real shape is kept: its word table, taken entry by entry as the readers take it,
    // is never held whole, which would cost several times the body's size.
    std::string words;
    // Only the first entry goes without a leading comma, so the text runs "w0":[...],"w1":[...]
    // and stays valid once it is placed inside the object.
    for (int i = 0; i < 2000; ++i) words += (i > 0 ? ",\"w" : "\"w") + std::to_string(i) + R"(":["h","ə","l"])";
    hub_.addFile(kKokoroRepo, "main", "es_lexicon_cache.json", R"({"lower":{)" + words + R"(},"caseSensitive":{}})");
    EXPECT_EQ(D::ensureLexiconCache("es_lexicon_cache.json", folder_.path()),
              folder_.path() / "kokoro/es_lexicon_cache.json");
    // A JSON object one byte beyond what the lexicon reader takes is refused before it is held whole.
    std::string padded(std::size_t(64) << 20, ' ');
    // With the braces at both ends and blanks between, the first 64 MiB are a valid object. The
    // blank added afterwards changes only the size, so the refusal has to come from the length and
    // not from the content.
    padded.front() = '{';
    padded.back() = '}';
    padded += ' ';
    hub_.respondNext(LoopbackHub::resolvePath(kKokoroRepo, "main", "fr_lexicon_cache.json"),
                     testsupport::CannedResponse::json(200, std::move(padded)));
    const auto beyond =
        caught<platform::net::URLError>([&] { D::ensureLexiconCache("fr_lexicon_cache.json", folder_.path()); });
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->code(), platform::net::URLError::Code::dataLengthExceedsMaximum);
    EXPECT_FALSE(fs::exists(folder_.path() / "kokoro/fr_lexicon_cache.json"));
    // The British lexicon is not served: one warning, no folder.
    EXPECT_FALSE(D::ensureEnglishLexicon(folder_.path(), true));
    // The refused Spanish and French lexicons threw without logging at error level, so the one
    // line here comes from the optional English lexicon.
    const auto warnings = downloaderLines(platform::LogType::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("English lexicon cache unavailable ("));
    EXPECT_TRUE(warnings[0].ends_with(") — falling back to BART G2P only"));
}

TEST_F(KokoroDownloaderTest, DefaultBaseIsMadeOnFirstUse) {
    // No folder exists under this home yet, so both the lexicon and the voice have to make the
    // default base themselves.
    const harness::ScopedEnvironmentVariable home("HOME", folder_.path().string());
    hub_.addFile(kKokoroRepo, "main", "fr_lexicon_cache.json", R"({"lower":{}})");
    EXPECT_EQ(D::ensureLexiconCache("fr_lexicon_cache.json", std::nullopt),
              folder_.path() / ".cache/vocalith/Models/kokoro/fr_lexicon_cache.json");
    hub_.addFile(kKokoroRepo, "main", "ANE-ja/voices/jf_gongitsune.bin", dlVoiceBytes(7));
    const fs::path ja = D::repositoryDirectory(KokoroAneVariant::japanese, std::nullopt);
    EXPECT_EQ(dlRead(D::ensureVoicePack("jf_gongitsune", ja, KokoroAneVariant::japanese)), dlVoiceBytes(7));
}

TEST_F(KokoroDownloaderTest, LinkedPackFolderIsRefused) {
    harness::TempFolder elsewhere;
    fs::create_directories(pack().parent_path());
    // The pack folder's name is a link to another folder. The voice is served, so only the refusal
    // of the link keeps it from being written there, and the folder at the other end has to stay
    // empty.
    fs::create_directory_symlink(elsewhere.path(), pack());
    hub_.addFile(kKokoroRepo, "main", "ANE/bf_emma.bin", dlVoiceBytes(6));
    EXPECT_THROW(D::ensureVoicePack("bf_emma", pack(), KokoroAneVariant::english), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(KokoroDownloaderTest, SoftMandarinPaths) {
    const fs::path zh = pack(KokoroAneVariant::mandarin);
    // Two of the three files are served. The transitions are asked for before the emissions, and
    // the first file that cannot be had ends the fetch, so the emissions get no request although
    // the hub has them.
    hub_.addFile(kKokoroRepo, "main", "ANE-zh/assets/jieba_hmm_start.bin", "s");
    hub_.addFile(kKokoroRepo, "main", "ANE-zh/assets/jieba_hmm_emit.bin", "e");
    EXPECT_FALSE(D::ensureMandarinJiebaHmm(zh));
    EXPECT_EQ(requestsFor("ANE-zh/assets/jieba_hmm_trans.bin"), 1);
    EXPECT_EQ(requestsFor("ANE-zh/assets/jieba_hmm_emit.bin"), 0);
    const auto warnings = downloaderLines(platform::LogType::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable ("));

    // The two text files can be fetched, but the model bundle cannot be had, so the result is
    // empty and an info line says so. Once a bundle is placed by hand, the same call returns the
    // folder.
    hub_.addFile(kKokoroRepo, "main", "ANE-zh/g2pw/vocab.txt", "v");
    hub_.addFile(kKokoroRepo, "main", "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "p");
    EXPECT_FALSE(D::ensureMandarinG2pw(zh));
    EXPECT_EQ(dlLast(downloaderLines()), "g2pW CoreML bundle missing at " + (zh / "g2pw/g2pw.mlmodelc").string() +
                                             " — Mandarin G2P will run dict-only");
    dlWrite(zh / "g2pw/g2pw.mlmodelc/coremldata.bin", "x");
    EXPECT_EQ(D::ensureMandarinG2pw(zh), zh / "g2pw");

    hub_.addFile(kKokoroRepo, "main", "ANE-zh/assets/pinyin_phrases.bin", "ph");
    // 2048 bytes make the "2 KB" of the log line, and that line being the last one shows that this
    // file is fetched after the phrases.
    hub_.addFile(kKokoroRepo, "main", "ANE-zh/assets/pinyin_single.bin", std::string(2048, 's'));
    EXPECT_EQ(D::ensureMandarinG2P(zh), zh / "g2p");
    EXPECT_EQ(dlLast(downloaderLines()), "Cached pinyin_single.bin (2 KB)");
}

TEST_F(KokoroDownloaderTest, JapaneseFilesAreValidatedOnEveryCall) {
    const fs::path ja = pack(KokoroAneVariant::japanese);
    // The dictionary is valid and already in place, so the empty word list is the only file to be
    // rejected and fetched again.
    programkit::writeMecabDictionary(ja / "g2p", programkit::standardJapaneseDictionary());
    dlWrite(ja / "g2p/ja_words.txt", "");
    hub_.addFile(kKokoroRepo, "main", "ANE-ja/assets/ja_words.txt", "日本語\n");
    EXPECT_EQ(D::ensureJapaneseG2P(ja), ja / "g2p");
    EXPECT_EQ(dlRead(ja / "g2p/ja_words.txt"), "日本語\n");
    EXPECT_EQ(requests(), 1);
    ASSERT_EQ(downloaderLines(platform::LogType::error).size(), 1u);
    EXPECT_TRUE(downloaderLines(platform::LogType::error)[0].starts_with(
        "Cached Japanese G2P asset 'ja_words.txt' rejected ("));
    // The second call checks the repaired files again, finds them valid and leaves the request
    // count at 1.
    D::ensureJapaneseG2P(ja);
    EXPECT_EQ(requests(), 1);
}

TEST_F(KokoroDownloaderTest, MultilingualBundleLackingAnalyticsIsFetchedAgain) {
    for (const std::string name : {"MultilingualG2PDecoder.mlmodelc", "MultilingualG2PEncoder.mlmodelc"})
        for (const char* file :
             {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"}) {
            // The hub serves both bundles whole, while the local decoder is written without its
            // analytics file. The encoder is complete and must not be asked for at all, which the
            // count of 0 for its `model.mil` confirms.
            hub_.addFile(kKokoroRepo, "main", name + "/" + file, name + file);
            if (std::string(file) != "analytics/coremldata.bin" || name.find("Encoder") != std::string::npos)
                dlWrite(folder_.path() / "kokoro" / name / file, name + file);
        }
    D::ensureMultilingualG2PAssets(folder_.path());
    EXPECT_TRUE(fs::exists(folder_.path() / "kokoro/MultilingualG2PDecoder.mlmodelc/analytics/coremldata.bin"));
    EXPECT_EQ(requestsFor("MultilingualG2PEncoder.mlmodelc/model.mil"), 0);
    EXPECT_EQ(dlFirst(downloaderLines()), "Downloading MultilingualG2PDecoder.mlmodelc from HuggingFace...");
}

// Two processes filling the shared kokoro folder at once take turns: the one that waited finds the
// bundles the other fetched and fetches nothing. Without turns both fetch in nearly every round.
TEST_F(KokoroDownloaderTest, TwoProcessesFillingTheSharedG2PFolderFetchItOnce) {
    const std::vector<std::string> names = {"MultilingualG2PDecoder.mlmodelc", "MultilingualG2PEncoder.mlmodelc"};
    const std::vector<std::string> files = {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                                            "analytics/coremldata.bin"};
    // Each file's content starts with its own bundle and file name, so a file swapped with another
    // or cut short shows when it is read back.
    for (const std::string& name : names)
        for (const std::string& file : files)
            hub_.addFile(kKokoroRepo, "main", name + "/" + file, name + file + std::string(4096, 'w'));
    constexpr int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        // Emptying the folder makes both children start with nothing, so each round is a new race.
        fs::remove_all(folder_.path() / "kokoro");
        const auto outcomes = testsupport::runInChildrenTogether(2, [&](int) {
            D::ensureMultilingualG2PAssets(folder_.path());
            return 0;
        });
        for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.passed()) << round << " " << outcome.describe();
        for (const std::string& name : names)
            for (const std::string& file : files)
                EXPECT_EQ(dlRead(folder_.path() / "kokoro" / name / file), name + file + std::string(4096, 'w'));
    }
    // The hub's counter runs over all the rounds: one fetch per round gives 6, and a round in
    // which both children fetched would push it higher.
    for (const std::string& name : names) EXPECT_EQ(requestsFor(name + "/model.mil"), rounds) << name;
}

// ---- cache migration -------------------------------------------------------------------------

std::vector<std::string> dlBackups(const fs::path& folder) {
    // Looks only at the folder's direct entries, in whatever order the file system gives them, so
    // a caller that compares names has to sort first. The folder must exist, or the iterator
    // throws.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().ends_with(".pre-flexible-shape-migration"))
            names.push_back(entry.path().filename().string());
    return names;
}

// Only the program's text is replaced, by one without the attribute: the bundle stays whole but
// counts as legacy. The same text later tells the old bundle from a fresh one.
void dlUnmark(const fs::path& bundle) { dlWrite(bundle / "model.mil", "program main() {}"); }

// The names moved into a folder while it is watched, in the order the kernel reports them.
class DlMoveWatch {
public:
    // The watch starts here, so moves made earlier are not reported and it has to be created after
    // the folder is set up. The descriptor is non-blocking, so a read from an empty queue fails at
    // once instead of waiting.
    explicit DlMoveWatch(const fs::path& folder) : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (descriptor_ < 0 || ::inotify_add_watch(descriptor_, folder.c_str(), IN_MOVED_TO) < 0)
            throw std::system_error(errno, std::generic_category(), "inotify");
    }
    ~DlMoveWatch() { ::close(descriptor_); }
    // The destructor closes the descriptor, so a copy would close it twice.
    DlMoveWatch(const DlMoveWatch&) = delete;
    DlMoveWatch& operator=(const DlMoveWatch&) = delete;

    // Reading takes the events out of the queue, so a second call returns only what was moved in
    // since the first.
    std::vector<std::string> movedIn() const {
        std::vector<std::string> names;
        // The buffer is aligned for `inotify_event` because its bytes are read below as such
        // records.
        alignas(inotify_event) char buffer[16384];
        for (ssize_t count; (count = ::read(descriptor_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names.emplace_back(event->name);
                // A record is a fixed header followed by `len` bytes of name, padding included, so
                // the next record starts after both. Stepping by the header alone would land
                // inside the name.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        return names;
    }

private:
    int descriptor_;
};

TEST_F(KokoroDownloaderTest, MarkerIsTheExactAttribute) {
    EXPECT_EQ(KokoroAneModelCompatibility::flexibleShapeAttribute().size(), 27u);
    const fs::path bundle = folder_.path() / "b.mlmodelc";
    // This file makes the bundle count as whole, so the content or kind of `model.mil` alone
    // decides the checks that follow.
    dlWrite(bundle / "coremldata.bin", "compiled");
    dlWrite(bundle / "model.mil", "x [FlexibleShapeInformation = y");
    EXPECT_TRUE(KokoroAneModelCompatibility::isCurrent(bundle));
    // One space fewer before the equals sign is enough to fail: the attribute is compared as exact
    // text.
    dlWrite(bundle / "model.mil", "x [FlexibleShapeInformation= y");
    EXPECT_FALSE(KokoroAneModelCompatibility::isCurrent(bundle));
    fs::remove(bundle / "model.mil");
    EXPECT_FALSE(KokoroAneModelCompatibility::isCurrent(bundle));
    fs::create_directory(bundle / "model.mil");
    EXPECT_FALSE(KokoroAneModelCompatibility::isCurrent(bundle));
    // Neither a pipe nor an endless device is read: both count as lacking the marker at once.
    fs::remove(bundle / "model.mil");
    // Opening a pipe for reading normally blocks until someone writes to it, so a check that
    // simply opened the file would hang here.
    ASSERT_EQ(::mkfifo((bundle / "model.mil").c_str(), 0600), 0);
    EXPECT_FALSE(KokoroAneModelCompatibility::isCurrent(bundle));
    fs::remove(bundle / "model.mil");
    // A read to the end of this device would never finish, and the link has to be judged by what
    // it leads to.
    fs::create_symlink("/dev/zero", bundle / "model.mil");
    EXPECT_FALSE(KokoroAneModelCompatibility::isCurrent(bundle));
}

// A marked program is not enough: a bundle whose fetch stopped half-way is no current bundle.
TEST_F(KokoroDownloaderTest, OnlyAWholeBundleIsCurrent) {
    const std::string marked = "x [FlexibleShapeInformation = y";
    // The second and third rows carry the marker but lack `coremldata.bin`. The last has that too,
    // so the ".partial" piece alone makes it fail.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool current;
    } rows[] = {
        {"whole and marked", {{"coremldata.bin", "c"}, {"model.mil", marked}, {"weights/weight.bin", "w"}}, true},
        {"marked, nothing else", {{"model.mil", marked}}, false},
        {"marked, weights still arriving",
         {{"model.mil", marked}, {"standin.json", "{}"}, {"weights/weight.bin.partial", "w"}},
         false},
        {"whole but a piece still arriving",
         {{"coremldata.bin", "c"}, {"model.mil", marked}, {"weights/weight.bin.partial", "w"}},
         false},
    };
    for (const auto& row : rows) {
        const harness::TempFolder folder;
        for (const auto& [file, content] : row.files) dlWrite(folder / "b.mlmodelc" / file, content);
        EXPECT_EQ(KokoroAneModelCompatibility::isCurrent(folder / "b.mlmodelc"), row.current) << row.name;
    }
}

TEST_F(KokoroDownloaderTest, StateTableRowByRow) {
    testsupport::writeKokoroModelFolder(pack());
    const fs::path folder = pack();
    auto& coordinator = KokoroAneModelCacheMigrationCoordinator::shared();
    int fetches = 0;
    // This fetch does what a download into the pack would do: it fills in only the bundles that
    // are missing and leaves the others alone. Counting the calls shows which states lead to a
    // fetch at all.
    coordinator.setFetch([&](Repo, const fs::path&, const DownloadProgressHandler&, std::stop_token) {
        ++fetches;
        // The body of the `if` is one comma expression: all stages are written into ".fresh", the
        // missing one is moved into place, and the rest are removed again.
        for (const auto& name : {"KokoroAlbert.mlmodelc", "KokoroTail_v2.mlmodelc", "KokoroNoise_v2.mlmodelc"})
            if (!fs::exists(folder / name))
                testsupport::writeKokoroStageBundles(folder / ".fresh"),
                    fs::rename(folder / ".fresh" / name, folder / name), fs::remove_all(folder / ".fresh");
    });
    // current, no backup: nothing at all.
    coordinator.repairIfNeeded(Repo::kokoroAne, folder_.path(), folder);
    EXPECT_EQ(fetches, 0);
    EXPECT_TRUE(migrationLines(platform::LogType::error).empty());
    // current with a backup: the stale backup goes, nothing is fetched.
    fs::copy(folder / kNoiseBundle, folder / (kNoiseBundle + ".pre-flexible-shape-migration"),
             fs::copy_options::recursive);
    // The bundle in place is current, so its backup has no further use and can be removed without
    // a fetch.
    coordinator.repairIfNeeded(Repo::kokoroAne, folder_.path(), folder);
    EXPECT_EQ(fetches, 0);
    EXPECT_TRUE(dlBackups(folder).empty());
    // legacy without backup: only it is moved, replaced, and its backup removed.
    dlUnmark(folder / kNoiseBundle);
    // From here on the states build on each other: each one starts from the folder that the
    // previous repair left, and the fetch count adds up.
    coordinator.repairIfNeeded(Repo::kokoroAne, folder_.path(), folder);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(migrationLines(platform::LogType::error),
              std::vector<std::string>{"Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " +
                                       kNoiseBundle});
    EXPECT_EQ(dlLast(migrationLines(platform::LogType::info)), "Kokoro ANE flexible-shape cache migration completed");
    EXPECT_TRUE(KokoroAneModelCompatibility::isCurrent(folder / kNoiseBundle));
    EXPECT_TRUE(dlBackups(folder).empty());
    // missing with a backup (cut short): restored, logged, then migrated in the same repair.
    fs::rename(folder / kNoiseBundle, folder / (kNoiseBundle + ".pre-flexible-shape-migration"));
    // The bundle under the backup's name is made legacy too. It is restored first, then found to
    // lack the marker and replaced, which is why this one repair logs a recovery and also raises
    // the count to 2.
    dlUnmark(folder / (kNoiseBundle + ".pre-flexible-shape-migration"));
    coordinator.repairIfNeeded(Repo::kokoroAne, folder_.path(), folder);
    EXPECT_EQ(fetches, 2);
    const auto infos = migrationLines(platform::LogType::info);
    EXPECT_NE(
        std::find(infos.begin(), infos.end(), "Recovered interrupted Kokoro ANE cache migration for " + kNoiseBundle),
        infos.end());
    EXPECT_TRUE(KokoroAneModelCompatibility::isCurrent(folder / kNoiseBundle));
    EXPECT_TRUE(dlBackups(folder).empty());
    // missing, no backup: left to the completeness check.
    fs::remove_all(folder / kNoiseBundle);
    // With neither bundle nor backup the repair has nothing to move, so it leaves the gap alone
    // and the count stays at 2.
    coordinator.repairIfNeeded(Repo::kokoroAne, folder_.path(), folder);
    EXPECT_EQ(fetches, 2);
    EXPECT_FALSE(fs::exists(folder / kNoiseBundle));
}

TEST_F(KokoroDownloaderTest, FailedFetchRestoresInReverseOrderAndLeavesNoBackup) {
    testsupport::writeKokoroModelFolder(pack());
    const fs::path folder = pack();
    // The `c_str()` gives all three list elements the same type, without which the loop's list
    // could not be deduced. The names are out of order on purpose, so the ascending order seen
    // below has to come from the repair.
    for (const std::string name : {"KokoroTail_v2.mlmodelc", "KokoroAlbert.mlmodelc", kNoiseBundle.c_str()})
        dlUnmark(folder / name);
    // Created after the pack is written and unmarked, so that only the moves of the repair are
    // recorded.
    const DlMoveWatch watch(folder);
    std::vector<std::string> seenBackups;
    KokoroAneModelCacheMigrationCoordinator::shared().setFetch(
        [&](Repo, const fs::path&, const DownloadProgressHandler&, std::stop_token) {
            // Taken inside the fetch, the one moment at which the old bundles have to be lying
            // under their backup names.
            seenBackups = dlBackups(folder);
            // A replacement that arrived before the failure is thrown away.
            harness::TempFolder fresh;
            testsupport::writeKokoroStageBundles(fresh.path());
            // The replacement is copied in, not renamed, so the watch records no move for it and
            // the expected list holds the repair's own moves only.
            fs::copy(fresh / kNoiseBundle, folder / kNoiseBundle, fs::copy_options::recursive);
            throw DownloadError::networkDisabled("download(kokoro-82m-coreml/ANE)");
        });
    EXPECT_THROW(D::ensureModels(KokoroAneVariant::english, folder_.path()), DownloadError);
    // A directory listing has no fixed order, so the names are sorted before they are compared.
    // The watch needs no sorting, since the order of its events is what is being tested.
    std::sort(seenBackups.begin(), seenBackups.end());
    const std::string backup = ".pre-flexible-shape-migration";
    EXPECT_EQ(seenBackups, (std::vector<std::string>{"KokoroAlbert.mlmodelc" + backup, kNoiseBundle + backup,
                                                     "KokoroTail_v2.mlmodelc" + backup}));
    // Aside in ascending order, back in the reverse one.
    EXPECT_EQ(watch.movedIn(), (std::vector<std::string>{"KokoroAlbert.mlmodelc" + backup, kNoiseBundle + backup,
                                                         "KokoroTail_v2.mlmodelc" + backup, "KokoroTail_v2.mlmodelc",
                                                         kNoiseBundle, "KokoroAlbert.mlmodelc"}));
    EXPECT_EQ(dlLast(migrationLines(platform::LogType::error)),
              "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: KokoroAlbert.mlmodelc, "
              "KokoroNoise_v2.mlmodelc, KokoroTail_v2.mlmodelc");
    EXPECT_TRUE(dlBackups(folder).empty());
    for (const std::string name : {"KokoroAlbert.mlmodelc", kNoiseBundle.c_str(), "KokoroTail_v2.mlmodelc"})
        EXPECT_EQ(dlRead(folder / name / "model.mil"), "program main() {}") << name;
}

TEST_F(KokoroDownloaderTest, StillUnmarkedReplacementIsRefusedOverTheHub) {
    testsupport::KokoroKitScript legacy;
    // The hub now serves bundles without the attribute, so the fetch itself succeeds and the
    // refusal comes from checking what arrived.
    legacy.flexibleShapeInformation = false;
    servePack("ANE", legacy);
    testsupport::writeKokoroModelFolder(pack());
    dlUnmark(pack() / kNoiseBundle);
    const auto failure = caught<KokoroAneError>([&] { D::ensureModels(KokoroAneVariant::english, folder_.path()); });
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(),
                 "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: "
                 "KokoroNoise_v2.mlmodelc");
    // This is the text that `dlUnmark` wrote, so the old bundle is back in place and the unmarked
    // replacement is gone.
    EXPECT_EQ(dlRead(pack() / kNoiseBundle / "model.mil"), "program main() {}");
    EXPECT_TRUE(dlBackups(pack()).empty());
}

TEST_F(KokoroDownloaderTest, RepairsOfOneFolderDoNotInterleave) {
    testsupport::writeKokoroModelFolder(pack());
    const fs::path folder = pack();
    dlUnmark(folder / kNoiseBundle);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> fetches{0};
    KokoroAneModelCacheMigrationCoordinator::shared().setFetch(
        [&](Repo, const fs::path&, const DownloadProgressHandler&, std::stop_token) {
            // Counts the fetches running at the same time and keeps the highest number seen.
            most = std::max(most.load(), ++inside);
            ++fetches;
            // The pause keeps a fetch open long enough for the other threads to arrive. Without
            // exclusion they would enter as well and `most` would reach 2 or 3.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            harness::TempFolder fresh;
            testsupport::writeKokoroStageBundles(fresh.path());
            // A rename works only within one file system, so both temporary folders have to lie on
            // the same one.
            fs::rename(fresh.path() / kNoiseBundle, folder / kNoiseBundle);
            --inside;
        });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            // An exception that left the thread's function would end the whole process, so it is
            // counted and checked after the join.
            try {
                KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, folder_.path(),
                                                                                 folder);
            } catch (...) {
                ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(most, 1);
    // The two threads that waited find the bundle already current and fetch nothing.
    EXPECT_EQ(fetches, 1);
    EXPECT_TRUE(KokoroAneModelCompatibility::isCurrent(folder / kNoiseBundle));
    EXPECT_TRUE(dlBackups(folder).empty());
}

// Whatever is planted at the lock's name is refused before anything moves, and nothing is
// created or opened through it; a pipe there never holds the repair up.
// A pack folder this process may not write: a cache made before the lock file existed, or a pack
// provisioned read-only. Each row runs in a child that sees the folder through a read-only bind
// mount (or, where it may not mount, with its write bits cleared). A current pack loads with nothing
// written; a pack that needs a repair reports that the lock cannot be made, one that lacks files names them.
TEST_F(KokoroDownloaderTest, AFolderThatCannotBeWrittenIsJudgedAsItStands) {
    const fs::path folder = pack();
    // `repairFails` and `fillInFailure` differ in the last row: the bundles there need no repair,
    // so the repair succeeds, while the fill-in cannot put the vocabulary in place and has to say
    // which file is lacking.
    const struct {
        const char* name;
        std::function<void()> prepare;
        bool repairFails;
        const char* fillInFailure;  // none: it succeeds
    } rows[] = {
        {"current", [] {}, false, nullptr},
        {"a legacy bundle", [&] { dlUnmark(folder / kNoiseBundle); }, true, "cannot open the pack folder lock"},
        {"a backup left by a repair cut short",
         [&] {
             fs::copy(folder / kNoiseBundle, folder / (kNoiseBundle + ".pre-flexible-shape-migration"),
                      fs::copy_options::recursive);
         },
         true, "cannot open the pack folder lock"},
        {"a pack lacking its vocabulary", [&] { fs::remove(folder / "vocab.json"); }, false,
         "the pack folder cannot be written and lacks vocab.json"},
    };
    servePack("ANE");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder);
        testsupport::writeKokoroModelFolder(folder);
        row.prepare();
        const std::size_t before = hub_.requests().size();
        const auto outcome = testsupport::runInChild([&] {
            // The child first gets a mount namespace of its own and makes it private, so that
            // nothing it mounts reaches the parent. The folder is then bound onto itself and
            // remounted read-only in a second step, because the first bind ignores the read-only
            // flag. If one step fails, the rest are skipped.
            const bool mounted =
                ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
            if (!mounted) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
            // Turns the outcome of a call into text: the message of a file system error, or an
            // empty string when the call succeeds.
            const auto failure = [](const std::function<void()>& call) {
                try {
                    call();
                } catch (const fs::filesystem_error& error) {
                    return std::string(error.what());
                }
                return std::string();
            };
            const std::string repair = failure([&] {
                KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, folder_.path(),
                                                                                 folder);
            });
            const std::string fillIn = failure([&] { D::ensureModels(KokoroAneVariant::english, folder_.path()); });
            // Permission bits belong to the folder itself and would stay after the child ends,
            // unlike the mount. They are put back so that the parent can remove the folder before
            // the next row.
            if (!mounted) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
            // Without an expected text the call must have succeeded, so its message has to be
            // empty; otherwise the expected text has to occur somewhere in the message.
            const auto judged = [](const std::string& failure, const char* expected) {
                return expected ? failure.find(expected) != std::string::npos : failure.empty();
            };
            // Code 1 stands for a repair and code 2 for a fill-in that did not end as the row
            // says, so a failed outcome shows which of the two to look at.
            if (!judged(repair, row.repairFails ? "cannot open the pack folder lock" : nullptr)) return 1;
            return judged(fillIn, row.fillInFailure) ? 0 : 2;
        });
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
        EXPECT_FALSE(fs::exists(folder / KokoroAneModelCompatibility::lockFileName));
        // The hub serves the whole pack, yet no row may ask it for anything: what is fetched could
        // not be written anyway.
        EXPECT_EQ(hub_.requests().size(), before);
    }
}

TEST_F(KokoroDownloaderTest, APlantedLockFileIsRefused) {
    const fs::path folder = pack();
    const fs::path lock = folder / KokoroAneModelCompatibility::lockFileName;
    const harness::TempFolder outside;
    const struct {
        const char* name;
        std::function<void()> plant;
    } rows[] = {
        {"link to a file elsewhere",
         [&] {
             dlWrite(outside / "target", "theirs");
             fs::create_symlink(outside / "target", lock);
         }},
        {"dangling link", [&] { fs::create_symlink(outside / "made", lock); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directory(lock); }},
    };
    for (const auto& row : rows) {
        fs::remove_all(folder);
        // Removes the first row's target, so the check at the end of the loop looks at its content
        // only in the row that planted it.
        fs::remove_all(outside / "target");
        testsupport::writeKokoroModelFolder(folder);
        // A legacy bundle gives the repair a reason to take the lock; with a current pack it could
        // finish without it.
        dlUnmark(folder / kNoiseBundle);
        row.plant();
        // The time limit turns a repair stuck on the pipe into a failed outcome instead of a test
        // that never ends.
        const auto outcome = testsupport::runInChild(
            [&] {
                KokoroAneModelCacheMigrationCoordinator::shared().setFetch(
                    [](Repo, const fs::path&, const DownloadProgressHandler&, std::stop_token) {});
                const auto refused = caught<fs::filesystem_error>([&] {
                    KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, folder_.path(),
                                                                                     folder);
                });
                // The error has to name the lock itself, so a file system error from some other
                // step does not count as the refusal.
                if (!refused || refused->path1() != lock) return 1;
                return 0;
            },
            {.timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << row.name << ": " << outcome.describe();
        EXPECT_EQ(dlRead(folder / kNoiseBundle / "model.mil"), "program main() {}") << row.name;
        EXPECT_TRUE(dlBackups(folder).empty()) << row.name;
        EXPECT_FALSE(fs::exists(outside / "made")) << row.name;
        if (fs::exists(outside / "target")) {
            EXPECT_EQ(dlRead(outside / "target"), "theirs") << row.name;
        }
    }
}

// A repair that finds the folder held by another waits for it, and a stop ends the wait with
// nothing moved.
TEST_F(KokoroDownloaderTest, AStopEndsTheWaitForAHeldFolder) {
    testsupport::writeKokoroModelFolder(pack());
    dlUnmark(pack() / kNoiseBundle);
    // Another open file of the lock stands for another process: flock excludes the two alike.
    const fs::path lock = pack() / KokoroAneModelCompatibility::lockFileName;
    // The lock file is created if it is absent, because no repair has run on this pack yet.
    const int other = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::stop_source stop;
    int fetches = 0;
    KokoroAneModelCacheMigrationCoordinator::shared().setFetch(
        [&](Repo, const fs::path&, const DownloadProgressHandler&, std::stop_token) { ++fetches; });
    // The assertion sits inside the thread, so the expected exception is caught there and never
    // leaves the thread's function.
    std::thread waiter([&] {
        EXPECT_THROW(KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, folder_.path(),
                                                                                      pack(), {}, stop.get_token()),
                     platform::CancellationError);
    });
    // The stop may come before the waiter reaches the lock or while it waits for it. Both orders
    // have to end in the same cancellation, since the lock is held until after the join.
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(dlRead(pack() / kNoiseBundle / "model.mil"), "program main() {}");
    EXPECT_TRUE(dlBackups(pack()).empty());
    ::close(other);
}

// Whether the stand-in bundle is there with every file and no piece still arriving: a test of its
// own, apart from the rule the migration judges by.
bool dlWhole(const fs::path& bundle) {
    // The status is taken without following links, so a link in place of a file does not count. A
    // missing bundle also ends here, before the walk below, which would throw on a folder that
    // does not exist.
    for (const char* file : {"coremldata.bin", "model.mil", coreml::standin::kDescriptionFileName})
        if (!fs::is_regular_file(fs::symlink_status(bundle / file))) return false;
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        if (entry.path().extension() == ".partial") return false;
    return true;
}

// The bundles that are neither whole in place nor whole as a backup the next repair puts back.
std::vector<std::string> dlLostBundles(const fs::path& folder) {
    std::vector<std::string> lost;
    // A backup counts only if it is whole itself, since a half-copied one would be of no use to
    // the next repair.
    for (const std::string& name : ModelNames::KokoroAne::requiredCoreMLModels())
        if (!dlWhole(folder / name) && !dlWhole(folder / (name + ".pre-flexible-shape-migration")))
            lost.push_back(name);
    return lost;
}

void dlWriteLegacyPack(const fs::path& folder) {
    // Every bundle in this pack lacks the attribute, unlike after `dlUnmark`, which touches one. A
    // repair then has to move and fetch all of them, which leaves more points at which it can go
    // wrong.
    testsupport::KokoroKitScript legacy;
    legacy.flexibleShapeInformation = false;
    fs::remove_all(folder);
    testsupport::writeKokoroModelFolder(folder, legacy);
}

// Two processes (two app instances, or a tool sharing the cache) repair one legacy pack at once:
// they take turns, so both succeed and every bundle is whole throughout. Two repairs that do not
// take turns fail or lose bundles in nearly every round, so a few rounds find them.
TEST_F(KokoroDownloaderTest, TwoProcessesRepairingOneFolderLoseNothing) {
    servePack("ANE");
    const fs::path folder = pack();
    // Losses and failures are collected over all the rounds and reported once at the end, so a
    // single run shows how often and where they happen.
    std::vector<std::string> lost;
    std::vector<std::string> failed;
    for (int round = 0; round < 8; ++round) {
        // Each round starts from a newly written legacy pack; after the first repair there would
        // be nothing left to race for.
        dlWriteLegacyPack(folder);
        const auto outcomes = testsupport::runInChildrenTogether(2, [&](int) {
            KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, folder_.path(), folder);
            return 0;
        });
        for (const auto& outcome : outcomes)
            if (!outcome.passed()) failed.push_back("round " + std::to_string(round) + ": " + outcome.describe());
        for (const std::string& name : dlLostBundles(folder))
            lost.push_back("round " + std::to_string(round) + ": " + name);
        // Beyond losing nothing, the repair has to have been done: the bundles are current and no
        // backup is left behind.
        for (const std::string& name : ModelNames::KokoroAne::requiredCoreMLModels())
            EXPECT_TRUE(KokoroAneModelCompatibility::isCurrent(folder / name)) << round << " " << name;
        EXPECT_TRUE(dlBackups(folder).empty()) << round;
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost: " << joined(lost, "; ");
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed: " << joined(failed, "; ");
}

// A repair killed at any point of its fetch, then run again with the hub out of reach, keeps every
// bundle whole: the fresh copy where it arrived whole, else the old one.
TEST_F(KokoroDownloaderTest, ARepairKilledAnywhereThenRunOfflineKeepsEveryBundle) {
    servePack("ANE");
    const fs::path folder = pack();
    std::vector<std::string> lost;
    // After the listing's report, a file's bytes arriving and the file done alternate: the repair is
    // killed at every odd report (the listing, each file done, so each bundle in turn turning whole,
    // and the last report before the repair puts its backups away) and at the arrival of every
    // fourth file, a piece still ".partial"; a kill per report would cost a child each and find
    // nothing more.
    const auto nextPoint = [](int point) { return point % 2 == 0 || point % 8 == 1 ? point + 1 : point + 2; };
    // The points tried are 1, 2, 3, 5, 7, 9, 10, 11, 13 and so on: every odd one, and of the even
    // ones 2, 10, 18 and each eighth after that.
    int point = 1;
    for (; point < 500; point = nextPoint(point)) {
        dlWriteLegacyPack(folder);
        const auto outcome = testsupport::runInChild([&] {
            int reports = 0;
            KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, folder_.path(), folder,
                                                                             [&](const DownloadProgress&) {
                                                                                 // SIGKILL cannot be caught, so no destructor or
                                                                                 // handler tidies up and the folder stays exactly as
                                                                                 // it was at this report.
                                                                                 if (++reports == point)
                                                                                     ::raise(SIGKILL);
                                                                             });
            return 0;
        });
        // With the hub out of reach, the second repair can work only with what the killed one left
        // on disk. It may end in a `DownloadError` when bundles still need replacing, but by then
        // the backups have to be back in place.
        ModelHub::setOfflineMode(true);
        const auto offline = caught<DownloadError>([&] {
            KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, folder_.path(), folder);
        });
        // Switched back at once, because the child of the next round needs the hub.
        ModelHub::setOfflineMode(false);
        for (const std::string& name : dlLostBundles(folder))
            lost.push_back("killed at report " + std::to_string(point) + ": " + name);
        EXPECT_TRUE(dlBackups(folder).empty()) << point;
        // The repair ran to its end before this report: every point of it has been tried.
        if (outcome.passed()) {
            // When the child was not killed, the pack is already repaired, so the offline run has
            // nothing to fetch and must not fail.
            EXPECT_FALSE(offline) << offline->what();
            break;
        }
        // A killed child ends as `crashed`. Any other end means that the repair failed by itself
        // or hung, and the remaining points would then say little.
        ASSERT_EQ(outcome.end, testsupport::ChildOutcome::End::crashed) << outcome.describe();
    }
    EXPECT_GT(point, 21);  // at least a report per fetched file
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost: " << joined(lost, "; ");
}

// ---- fill-in --------------------------------------------------------------------------------

// What keeps the English pack in `pack` from being the one the hub serves: required files missing or
// incomplete, bundles not whole, files whose bytes differ from the served ones (a ".partial" piece
// among them). Nothing for a consistent pack.
std::vector<std::string> dlInconsistencies(const fs::path& pack) {
    // A reference pack is written next to the one being judged, so each file can be compared byte
    // for byte with what the hub serves.
    const harness::TempFolder served;
    testsupport::writeKokoroModelFolder(served.path());
    std::vector<std::string> wrong = ModelCache::incompleteFiles(pack, D::requiredFiles(KokoroAneVariant::english));
    for (const std::string& name : ModelNames::KokoroAne::requiredCoreMLModels())
        if (!dlWhole(pack / name)) wrong.push_back(name + " not whole");
    for (const auto& entry : fs::recursive_directory_iterator(pack)) {
        const fs::path relative = fs::relative(entry.path(), pack);
        // The lock file is left out because the repair or fill-in makes it locally and the hub
        // does not serve it.
        if (!entry.is_regular_file() || relative == KokoroAneModelCompatibility::lockFileName) continue;
        // A file that the reference lacks counts as different too, which is how left-over pieces
        // are found. Files missing from the pack cannot turn up in this walk; the two checks above
        // report those.
        if (!fs::is_regular_file(served / relative) || dlRead(entry.path()) != dlRead(served / relative))
            wrong.push_back(relative.string() + " differs");
    }
    return wrong;
}

// The files asked for more than once since request `from`.
std::vector<std::string> dlFetchedTwice(const LoopbackHub& hub, std::size_t from) {
    // `from` is an index into the hub's list of file requests. A caller notes the list's size
    // before the step it wants to judge, so requests from earlier rounds do not count.
    const std::vector<std::string> paths = hub.fileRequests();
    std::map<std::string, int> counts;
    for (std::size_t i = from; i < paths.size(); ++i) ++counts[paths[i]];
    std::vector<std::string> twice;
    for (const auto& [path, count] : counts)
        if (count > 1) twice.push_back(path + " x" + std::to_string(count));
    return twice;
}

// Two processes (two app instances, or a tool sharing the cache) fill in one pack at once: they take
// turns on the pack's lock, so the one that waited finds the pack whole and asks the hub for nothing.
TEST_F(KokoroDownloaderTest, TwoProcessesFillingInOnePackFetchEachFileOnce) {
    servePack("ANE");
    const fs::path folder = pack();
    // The first row races over making the folder itself; the second over a pack that exists but
    // has gaps, where the files already there should not be fetched again.
    const struct {
        const char* name;
        std::function<void()> prepare;
    } rows[] = {
        {"no pack yet", [&] { fs::remove_all(folder); }},
        {"a pack lacking a bundle and its vocabulary",
         [&] {
             fs::remove_all(folder);
             testsupport::writeKokoroModelFolder(folder);
             fs::remove_all(folder / "KokoroVocoder.mlmodelc");
             fs::remove(folder / "vocab.json");
         }},
    };
    for (const auto& row : rows)
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            row.prepare();
            // Marks where this round's requests begin, since the hub's list keeps growing over all
            // the rows and rounds.
            const std::size_t before = hub_.fileRequests().size();
            const auto outcomes = testsupport::runInChildrenTogether(
                2, [&](int) { return D::ensureModels(KokoroAneVariant::english, folder_.path()) == folder ? 0 : 1; });
            for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.passed()) << outcome.describe();
            // At least one request has to be made, or a round in which nothing was fetched would
            // pass the check for double fetches without testing anything.
            EXPECT_GT(hub_.fileRequests().size(), before);
            const auto twice = dlFetchedTwice(hub_, before);
            EXPECT_TRUE(twice.empty()) << joined(twice, "; ");
            const auto wrong = dlInconsistencies(folder);
            EXPECT_TRUE(wrong.empty()) << joined(wrong, "; ");
        }
}

// A start killed at any point of its fill-in, while the hub has its request for a file in hand, leaves
// a pack the next start judges rightly: offline it is either whole or refused as a blocked download,
// and online it is made whole.
TEST_F(KokoroDownloaderTest, AFillInKilledAnywhereIsTakenUpByTheNextStart) {
    servePack("ANE");
    const fs::path folder = pack();
    // The child writes its id there; the hub kills it on its file request number `killAt`, before
    // answering.
    const fs::path childFile = folder_ / "child.pid";
    // While `killAt` is 0 the interceptor does nothing, so the requests made by the parent are
    // neither counted nor answered with a kill.
    std::atomic<int> killAt{0};
    std::atomic<int> seen{0};
    hub_.intercept([&](const testsupport::RecordedRequest& request) -> std::optional<testsupport::CannedResponse> {
        // Only file requests count as points. Other requests, such as a listing, pass through
        // without moving `seen`.
        if (killAt == 0 || request.path.find("/resolve/") == std::string::npos) return std::nullopt;
        // The child is dead before the hub answers, so the file of this request never reaches it.
        // Returning nullopt afterwards leaves the answer to the hub's usual handling.
        if (++seen == killAt) ::kill(pid_t(std::stol(dlRead(childFile))), SIGKILL);
        return std::nullopt;
    });
    std::vector<std::string> misjudged;
    int point = 1;
    for (; point < 100; ++point) {
        fs::remove_all(folder);
        // The last child's id must not be left over, because the hub would send its kill to
        // whatever id it reads there.
        fs::remove(childFile);
        // The count is reset before the kill point is set, so the first file request of the new
        // child is number 1.
        seen = 0;
        killAt = point;
        const auto outcome = testsupport::runInChild([&] {
            // The id is written before the fill-in starts, so it is there by the time the hub sees
            // the first request.
            dlWrite(childFile, std::to_string(::getpid()));
            D::ensureModels(KokoroAneVariant::english, folder_.path());
            return 0;
        });
        // Turned off before the parent makes its own calls: the file still holds the id of a child
        // that has ended.
        killAt = 0;
        ModelHub::setOfflineMode(true);
        const auto offline = caught<DownloadError>([&] { D::ensureModels(KokoroAneVariant::english, folder_.path()); });
        ModelHub::setOfflineMode(false);
        // An offline start that raises no error has claimed the pack is whole, so any
        // inconsistency then is a wrong judgement. A blocked download is an acceptable answer and
        // is not checked further.
        if (!offline && !dlInconsistencies(folder).empty())
            misjudged.push_back("killed at request " + std::to_string(point) + ": " +
                                joined(dlInconsistencies(folder), ", "));
        // Back online, the next start has to complete whatever the kill left, with no help in
        // between. The comparison that follows checks every file, so a cut-off file kept under its
        // final name would show.
        EXPECT_EQ(D::ensureModels(KokoroAneVariant::english, folder_.path()), folder);
        const auto wrong = dlInconsistencies(folder);
        EXPECT_TRUE(wrong.empty()) << "killed at request " << point << ": " << joined(wrong, "; ");
        // The fill-in made fewer requests than this: every point of it has been tried.
        if (outcome.passed()) break;
        // A child that was neither killed nor successful points to a failure of the fill-in
        // itself, so the test stops here.
        ASSERT_EQ(outcome.end, testsupport::ChildOutcome::End::crashed) << outcome.describe();
    }
    EXPECT_GT(point, 21);  // at least a request per fetched file
    EXPECT_TRUE(misjudged.empty()) << misjudged.size() << " misjudged: " << joined(misjudged, "; ");
}

}  // namespace
}  // namespace vocalith
