/*
 * Runs a transcription pipeline on generated tone audio: a kit writes small model folders that
 * read each speaker's tone as one known word, the loader checks the folder, and the manager turns
 * samples into encoder states, token ids and timed words. The fixture holds the kit, a temporary
 * folder and a counter for fresh folder names. Windowing, normalisation, greedy decoding and the
 * choice of speakers are also called directly with small hand-worked inputs. Some tests change
 * process-wide settings, such as offline mode and platform version, and put them back at their
 * end.
 */
#include "Vocalith/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "tests/Vocalith/Shared/Audio/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using Manager = NemotronTranscribeLiteManager;
using programkit::ToneTurn;
using testsupport::caught;
using testsupport::DiarizerToneKit;

class TranscribeLiteTest : public ::testing::Test {
protected:
    // Each call writes and loads a folder under a new name, so one test can use several models.
    // The kit must be final by then, since the models are written from it.
    std::unique_ptr<Manager> manager(DiarizerToneKit::TranscribeLiteModel model = {false, false}) {
        const auto path = folder_ / ("m" + std::to_string(folders_++));
        kit_.writeTranscribeLiteFolder(path, model);
        return std::make_unique<Manager>(NemotronTranscribeLiteModels::load(path, coreml::MLComputeUnits::cpuOnly));
    }
    // The words of a script: speaker k's turns read as its word, starting at the turn.
    static void expectWords(const NemotronTranscribeLiteResult& result, const std::vector<ToneTurn>& script) {
        // The heard words are collected first so that a wrong count prints them. The count is
        // asserted before the loop, which indexes both lists by i.
        std::string got;
        for (const auto& w : result.words) got += w.text + "@" + std::to_string(w.start) + " ";
        ASSERT_EQ(result.words.size(), script.size()) << got;
        for (size_t i = 0; i < script.size(); ++i) {
            EXPECT_EQ(result.words[i].text, DiarizerToneKit::kTranscribeLiteWords[script[i].speaker]) << i;
            // A little more than one encoder frame of 0.08 s: a word may start one frame off, but
            // not two.
            EXPECT_NEAR(result.words[i].start, script[i].start, 0.09) << i;
        }
    }

    // Makes both the audio and the models that read it. A test that wants other tones replaces it
    // before asking for samples or a manager, or the two would not match.
    DiarizerToneKit kit_;
    harness::TempFolder folder_{"transcribe-lite"};
    int folders_ = 0;
};

TEST_F(TranscribeLiteTest, TheModelFolderIsCheckedInOrder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string message;  // empty: loads
    };
    // The stream is a temporary, closed at the end of the statement, so the bytes are written out
    // before the loader opens the file.
    const auto write = [](const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    // A case spoils one valid folder, and the exact message shows which check fired. For example,
    // 1596 bytes are 399 whole floats, so they pass the float32 check and fail on the table size.
    const std::vector<Case> cases{
        {"packages are compiled", [](const fs::path&) {}, ""},
        {"no encoder", [](const fs::path& f) { fs::remove_all(f / "coreml/lite_encoder_w48.mlpackage"); },
         "ASR processing failed: Nemotron 3.5 Transcribe Lite model not found: coreml/lite_encoder_w48.mlmodelc"},
        {"a window of 1601 bytes",
         [&](const fs::path& f) {
             // 1601 is not a multiple of the 4 bytes of a float. The filterbank is removed too, so
             // a message about the window shows that the window is looked at first.
             write(f / "assets/mel_window.bin", std::string(1601, '\0'));
             fs::remove(f / "assets/mel_filterbank.bin");
         },
         "ASR processing failed: mel_window.bin is not a float32 table"},
        {"a window of 399 values",
         [&](const fs::path& f) { write(f / "assets/mel_window.bin", std::string(1596, '\0')); },
         "ASR processing failed: Unexpected mel table sizes: window 399, filterbank 32896"},
        {"23861 pieces",
         [&](const fs::path& f) {
             write(f / "assets/vocab.json", nlohmann::json(std::vector<std::string>(23861, "x")).dump());
         },
         "ASR processing failed: Unexpected vocabulary size 23861, expected 23862"},
        {"an object", [&](const fs::path& f) { write(f / "assets/vocab.json", "{\"a\": \"b\"}"); },
         "ASR processing failed: Failed to parse vocab.json (expected a JSON array)"},
        {"a number in the array", [&](const fs::path& f) { write(f / "assets/vocab.json", "[\"a\", 1]"); },
         "ASR processing failed: Failed to parse vocab.json (expected a JSON array)"},
        // Refused at the first value that is not a string, before the broken rest is read.
        {"a number first", [&](const fs::path& f) { write(f / "assets/vocab.json", "[1, \"a\", {"); },
         "ASR processing failed: Failed to parse vocab.json (expected a JSON array)"},
        {"nested lists", [&](const fs::path& f) { write(f / "assets/vocab.json", std::string(1 << 20, '[')); },
         "ASR processing failed: " + (folder_ / "nested lists" / "assets" / "vocab.json").string() +
             " nests deeper than the 32 levels allowed in a batch recogniser vocabulary"},
        {"too many pieces",
         [&](const fs::path& f) {
             // One more than 1 << 18 = 262144. The list also misses the expected 23862, so the
             // message shows that the entry limit speaks before the exact count.
             write(f / "assets/vocab.json", nlohmann::json(std::vector<std::string>((1 << 18) + 1, "")).dump());
         },
         "ASR processing failed: " + (folder_ / "too many pieces" / "assets" / "vocab.json").string() +
             " has more than the 262144 entries allowed in a batch recogniser vocabulary"},
    };
    for (const Case& c : cases) {
        // The folder bears the case's name, and the last two messages spell out paths with that
        // name, so renaming such a case means changing its message too.
        const auto path = folder_ / c.name;
        kit_.writeTranscribeLiteFolder(path, {false, true});
        c.spoil(path);
        const auto error =
            caught<ASRError>([&] { NemotronTranscribeLiteModels::load(path, coreml::MLComputeUnits::all); });
        if (c.message.empty()) {
            // The streamed part runs only when the check fails, so error-> is not touched while
            // there is no error.
            EXPECT_FALSE(error) << c.name << ": " << error->what();
        } else {
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->what(), c.message) << c.name;
        }
    }
    // A pipe under a table's name is refused, not waited on.
    const auto piped = folder_ / "piped";
    kit_.writeTranscribeLiteFolder(piped);
    fs::remove(piped / "assets/mel_window.bin");
    // Opening a named pipe for reading normally blocks until a writer appears, so a loader that
    // simply opened it would hang here.
    ASSERT_EQ(mkfifo((piped / "assets/mel_window.bin").c_str(), 0600), 0);
    EXPECT_ANY_THROW(NemotronTranscribeLiteModels::load(piped, coreml::MLComputeUnits::all));
}

TEST_F(TranscribeLiteTest, BeforePlatform15NothingLoadsOrDownloads) {
    const bool wasOffline = ModelHub::offlineMode();
    // With offline mode off, the refusal of downloadAndLoad has to come from the platform version.
    ModelHub::setOfflineMode(false);
    const auto before = coreml::platformVersion();
    coreml::setPlatformVersion({14, 6, 0});
    // The folder holds no model, so a loader that looked at files before the version would report
    // something other than unsupportedPlatform.
    for (const auto& load : {std::function<void()>([&] { NemotronTranscribeLiteModels::load(folder_.path(), {}); }),
                             std::function<void()>([&] { NemotronTranscribeLiteModels::downloadAndLoad({}); })}) {
        const auto error = caught<ASRError>(load);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ASRError::Case::unsupportedPlatform);
        EXPECT_NE(std::string(error->what()).find("Nemotron 3.5 Transcribe Lite needs macOS 15 / iOS 18 or newer"),
                  std::string::npos);
    }
    coreml::setPlatformVersion(before);
    ModelHub::setOfflineMode(wasOffline);
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", folder_.path().string());
    EXPECT_EQ(NemotronTranscribeLiteModels::modelFolder(),
              folder_ / "Vocalith" / "Models" / "nemotron-3.5-transcribe-lite");
}

TEST_F(TranscribeLiteTest, WindowsCoverTheFramesWithContext) {
    using W = Manager::Window;
    // A window holds the range it keeps, then the range it reads with context, ends exclusive and
    // clipped to the input. With 4001 frames the second keeps 4000 to 4001 and reads from 4000 -
    // 400 = 3600. Kept ranges meet without gap or overlap, so no frame is decoded twice or lost.
    EXPECT_EQ(Manager::windows(4000, 4000, 400), (std::vector<W>{{0, 4000, 0, 4000}}));
    EXPECT_EQ(Manager::windows(4001, 4000, 400), (std::vector<W>{{0, 4000, 0, 4001}, {4000, 4001, 3600, 4001}}));
    EXPECT_EQ(Manager::windows(501, 500, 50), (std::vector<W>{{0, 500, 0, 501}, {500, 501, 450, 501}}));
    EXPECT_TRUE(Manager::windows(0, 500, 50).empty());
}

TEST_F(TranscribeLiteTest, ShortAudioIsRefusedAndTwoHopsAreOneFrame) {
    auto m = manager();
    // One sample short of two hops of 160.
    const auto error = caught<ASRError>([&] { m->transcribe(std::vector<float>(319, 0.0f)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::invalidAudioData);
    // The smallest accepted input: one encoder frame of 1280 values, for which the CTC head gives
    // two ids. Hence ids are 0.04 s apart and encoder frames 0.08 s.
    const auto encoded = m->encode(std::vector<float>(320, 0.0f));
    EXPECT_EQ(encoded.frames, 1);
    EXPECT_EQ(encoded.states.size(), 1280u);
    EXPECT_EQ(m->runCtcHead(encoded.states, encoded.frames).size(), 2u);
}

TEST_F(TranscribeLiteTest, NormalisationIsPerBandOverTheValidFrames) {
    // Two bands, four frames of which three are valid.
    const std::vector<float> frameMajor{1, 10, 2, 10, 3, 10, 100, 100};
    // Input runs frame by frame, output band by band, so out[0] to out[3] are band 0. Its valid
    // values 1, 2, 3 have mean 2 and, dividing by n - 1, deviation 1; dividing by n would give
    // about -1.22 for the first. The 1e-5 keeps the constant band from dividing by zero.
    const auto out = Manager::normalizePerFeature(frameMajor, 4, 3, 2);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_NEAR(out[0], -1.0 / (1.0 + 1e-5), 1e-6);
    EXPECT_NEAR(out[1], 0.0, 1e-6);
    EXPECT_NEAR(out[2], 1.0 / (1.0 + 1e-5), 1e-6);
    EXPECT_EQ(out[3], 0.0f);  // beyond the valid frames
    EXPECT_EQ(out[4], 0.0f);  // a constant band
    EXPECT_EQ(out[7], 0.0f);
}

TEST_F(TranscribeLiteTest, GreedyDecodingCollapsesAndBuildsWords) {
    std::vector<std::string> vocabulary(23862, "<unused>");
    vocabulary[1] = "\u2581a";
    vocabulary[2] = "b";
    vocabulary[3] = "<x>";
    vocabulary[4] = "\u2581";
    vocabulary[5] = "";
    // The index just past the last piece. Ids outside 0 to 23861 name no piece, which is why -1,
    // 23863 and 99999 add no text.
    const int blank = 23862;
    using P = Manager::TimedPiece;
    struct Case {
        std::vector<int32_t> ids;
        std::vector<P> words;
    };
    // An id's index times 0.04 s is its time. Equal neighbours collapse unless a blank or the
    // dropped "<x>" lies between them. U+2581 starts a new word, and a piece without it joins the
    // current one. A lone marker or an empty piece already fixes the start, so 4, 2 gives b at 0.0
    // and not at 0.04.
    const Case cases[] = {
        {{1, 1, blank, 1}, {{0.0, "a"}, {0.12, "a"}}},
        {{1, 3, 1}, {{0.0, "a"}, {0.08, "a"}}},
        {{2, 1}, {{0.0, "b"}, {0.04, "a"}}},
        {{4, 2}, {{0.0, "b"}}},
        {{5, 2, 5}, {{0.0, "b"}}},
        {{blank, 1, 2, 2, blank, 2}, {{0.04, "abb"}}},
        {{-1, 23863, 99999, 1}, {{0.12, "a"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Manager::greedyWords(c.ids, vocabulary), c.words);
    std::vector<int32_t> late(30, blank);
    late[25] = 1;
    // This piece has no word marker, so it joins the a across the blank, and the word keeps the
    // start 25 * 0.04 = 1.0 s.
    late[27] = 2;
    EXPECT_EQ(Manager::greedyWords(late, vocabulary), (std::vector<P>{{1.0, "ab"}}));
}

TEST_F(TranscribeLiteTest, ResultRecords) {
    // No total time has been recorded, so the speed factor is 0 instead of a division by zero.
    NemotronTranscribeLiteResult empty;
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(empty.rtfx(), 0.0);
    EXPECT_TRUE(empty.turns().empty());
    // The speaker is optional: unset, it is left out of the JSON, and reading that back must leave
    // it unset.
    const NemotronTranscribeLiteWord plain{"hello", 1.25, {}};
    EXPECT_EQ(plain.jsonText(), "{\"text\":\"hello\",\"start\":1.25}");
    const NemotronTranscribeLiteWord spoken{"hi", 2.0, 3};
    EXPECT_EQ(NemotronTranscribeLiteWord::fromJSON(spoken.jsonText()), spoken);
    EXPECT_EQ(NemotronTranscribeLiteWord::fromJSON(plain.jsonText()), plain);

    NemotronTranscribeLiteResult result;
    // Turns join neighbouring words of one speaker. Speaker 1 returns after c, so d opens a third
    // turn instead of joining a and b.
    result.words = {{"a", 0, 1}, {"b", 1, 1}, {"c", 2, 0}, {"d", 3, 1}};
    result.durationSeconds = 10;
    result.timings.totalSeconds = 2;
    EXPECT_EQ(result.rtfx(), 5.0);
    const auto turns = result.turns();
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].text(), "a b");
    EXPECT_EQ(turns[1].start, 2.0);
    result.words = {{"a", 0, {}}, {"b", 1, {}}};
    EXPECT_EQ(result.turns().size(), 1u);
}

TEST_F(TranscribeLiteTest, AScriptReadsAsOneWordPerTurnOverWindows) {
    // 61 s: two encoder windows and two CTC windows; a turn starts exactly at the 40 s seam. (The
    // kit's encoder reads normalised bands, so every kit speaker talks for a fair share.)
    const std::vector<ToneTurn> script{{0, 1.04, 13.6}, {1, 14.0, 26.0}, {2, 40.0, 52.0}, {3, 52.8, 60.0}};
    // The seam at 40 s is 4000 hops of 10 ms and also 500 encoder frames of 80 ms, so both kinds
    // of window change there. A word kept on both sides or on neither would change the count that
    // expectWords asserts.
    const auto samples = kit_.samples(script, 61.0);
    for (const bool half : {false, true}) {
        auto m = manager({half, false});
        m->warmup();
        const auto result = m->transcribe(samples);
        expectWords(result, script);
        EXPECT_EQ(result.durationSeconds, 61.0);
        // No diarizer runs here, so its time and the speakers stay unset; a speaker of 0 would be
        // a real slot.
        EXPECT_FALSE(result.timings.diarizerSeconds);
        for (const auto& word : result.words) EXPECT_FALSE(word.speaker);
    }
}

TEST_F(TranscribeLiteTest, AFileIsConvertedFirst) {
    // Replaced before samples and manager use it. The kit now has three tones, and the script
    // gives each of them a turn.
    kit_ = DiarizerToneKit({20, 30, 40});
    const std::vector<ToneTurn> script{{2, 0.4, 2.0}, {0, 2.4, 4.0}, {1, 4.8, 6.4}};
    // 48 kHz stereo, 16-bit: each 16 kHz sample three times.
    std::vector<int16_t> interleaved;
    // Six copies are three for the rate, 48000 / 16000, times two for the channels, so the file
    // still lasts 7 s.
    for (float s : kit_.samples(script, 7.0))
        for (int i = 0; i < 6; ++i) interleaved.push_back(static_cast<int16_t>(s * 32767.0f));
    fixtures::writeFile(folder_ / "script.wav", fixtures::pcm16Wav(48000, 2, interleaved));
    auto m = manager();
    expectWords(m->transcribe(folder_ / "script.wav"), script);
    EXPECT_ANY_THROW(m->transcribe(folder_ / "missing.wav"));
}

TEST_F(TranscribeLiteTest, MalformedOutputsFailNamingTheOutput) {
    // Takes the description by value, so the kit's own stays as it is, and replaces the form of
    // its first output along with its executor.
    const auto zeros = [](nlohmann::json description, const std::vector<int64_t>& shape, const char* type) {
        auto& output = description["functions"][0]["outputs"][0];
        output["shape"] = shape;
        output["dataType"] = type;
        description["functions"][0]["executor"] = {{"kind", "zeros"}};
        return description;
    };
    struct Case {
        nlohmann::json encoder, ctc;
        std::string message;
    };
    // In turn: 1279 values a frame instead of 1280, 10 frames instead of 600, a wrong element type
    // under a correct shape, and too few token ids.
    const std::vector<Case> cases{
        {zeros(kit_.transcribeLiteEncoderDescription(false), {1, 1279, 600}, "float32"),
         kit_.transcribeLiteCtcDescription(), "Encoder states of shape [1, 1279, 600]"},
        {zeros(kit_.transcribeLiteEncoderDescription(false), {1, 1280, 10}, "float32"),
         kit_.transcribeLiteCtcDescription(), "Encoder states of shape [1, 1280, 10]"},
        {zeros(kit_.transcribeLiteEncoderDescription(false), {1, 1280, 600}, "int32"),
         kit_.transcribeLiteCtcDescription(), "Encoder states of shape"},
        {kit_.transcribeLiteEncoderDescription(false), zeros(kit_.transcribeLiteCtcDescription(), {1, 20}, "int32"),
         "CTC head token_ids of shape [1, 20]"},
    };
    const auto samples = kit_.samples({{0, 0.4, 2.0}}, 3.0);
    for (const Case& c : cases) {
        const auto path = folder_ / ("bad" + std::to_string(folders_++));
        // A valid folder comes first, then both bundles are overwritten, so one output is the sole
        // difference. Loading accepts it; the error is expected from transcribe.
        kit_.writeTranscribeLiteFolder(path);
        coreml::testing::writeBundle(path / "coreml/lite_encoder_w48.mlmodelc", c.encoder);
        coreml::testing::writeBundle(path / "coreml/lite_ctc_head_w48.mlmodelc", c.ctc);
        Manager m(NemotronTranscribeLiteModels::load(path, coreml::MLComputeUnits::cpuOnly));
        const auto error = caught<ASRError>([&] { m.transcribe(samples); });
        ASSERT_TRUE(error) << c.message;
        EXPECT_NE(std::string(error->what()).find(c.message), std::string::npos) << error->what();
    }
}

TEST(TranscribeLiteSpeakers, PooledAlignedAndDroppedBeforeTheSearch) {
    namespace S = NemotronTranscribeLiteSpeakers;
    // Rows of width 2 are fitted to the wanted count: too few repeat the last row, too many are
    // cut, and no rows at all give zeros.
    EXPECT_EQ(S::align(std::vector<float>{1, 2, 3, 4}, 2, 3), (std::vector<float>{1, 2, 3, 4, 3, 4}));
    EXPECT_EQ(S::align(std::vector<float>{1, 2, 3, 4}, 2, 1), (std::vector<float>{1, 2}));
    EXPECT_EQ(S::align(std::vector<float>{}, 2, 2), (std::vector<float>(4, 0.0f)));

    // Encoder-frame matrices given directly as 8 diarizer frames each (pooling keeps equal values).
    const int E = 80;
    const auto probabilities = [&](const std::vector<std::tuple<int, int, int, float>>& runs) {
        // 80 encoder frames of 8 diarizer frames with 8 slots make 5120 values, the slot running
        // fastest. The end of a run is exclusive, so 0 to 24 is 24 frames.
        std::vector<float> p(static_cast<size_t>(E * 8 * 8), 0.0f);
        for (auto [slot, first, last, value] : runs)
            for (int f = first; f < last; ++f)
                for (int t = 0; t < 8; ++t) p[static_cast<size_t>((f * 8 + t) * 8 + slot)] = value;
        return p;
    };
    const auto word = [](double start) { return NemotronTranscribeLiteWord{"w", start, {}}; };
    struct Case {
        const char* name;
        std::vector<std::tuple<int, int, int, float>> runs;
        std::vector<double> starts;
        std::vector<int> expected;
    };
    // The extra 0.001 s keeps a start clear of the frame edge: 31 * 0.08 + 0.001 lies at frame
    // 31.01. That frame is idle and its neighbours 30 and 32 are equally near; the earlier wins
    // over the higher 0.99. The search reaches 12 frames: from 39 it finds slot 6 at 51, from 38
    // it does not, and the word gets 1, like the word before it.
    const std::vector<Case> cases{
        {"24 frames are dropped", {{3, 0, 24, 0.9f}}, {0.0}, {0}},
        {"25 frames stay", {{3, 0, 25, 0.9f}}, {0.0}, {3}},
        {"0.5 is inactive", {{2, 0, 60, 0.5f}}, {1.0}, {0}},
        {"ties go to the lower slot", {{5, 0, 30, 0.8f}, {4, 0, 30, 0.8f}}, {0.5}, {4}},
        {"the earlier frame decides", {{1, 0, 31, 0.9f}, {2, 32, 60, 0.99f}}, {31 * 0.08 + 0.001}, {1}},
        {"12 frames away", {{6, 51, 80, 0.9f}}, {39 * 0.08 + 0.001}, {6}},
        {"13 frames away falls back", {{6, 51, 80, 0.9f}, {1, 0, 25, 0.9f}}, {0.0, 38 * 0.08 + 0.001}, {1, 1}},
        {"0.5 s looks at frame 6", {{7, 6, 31, 0.9f}, {0, 31, 60, 0.9f}}, {0.5}, {7}},
        {"after the last frame", {{2, 50, 80, 0.9f}}, {100.0}, {2}},
    };
    for (const Case& c : cases) {
        std::vector<NemotronTranscribeLiteWord> words;
        for (double s : c.starts) words.push_back(word(s));
        const auto p = probabilities(c.runs);
        EXPECT_EQ(S::speakers(words, p, E * 8, E, 8), c.expected) << c.name;
    }
    // A short diarizer output repeats its last pooled frame; none leaves every word on 0.
    std::vector<float> shortRun(static_cast<size_t>(30 * 8), 0.0f);
    for (int t = 0; t < 30; ++t) shortRun[static_cast<size_t>(t * 8 + 5)] = 0.9f;
    EXPECT_EQ(S::speakers({word(4.0)}, shortRun, 30, E, 8), std::vector<int>{5});
    EXPECT_EQ(S::speakers({word(1.0), word(2.0)}, {}, 0, E, 8), (std::vector<int>{0, 0}));
    // More frames claimed than the array holds are not read.
    EXPECT_EQ(S::speakers({word(1.0)}, shortRun, 100000, E, 8), std::vector<int>{5});
}

TEST_F(TranscribeLiteTest, SpeakersComeFromTheNemotron3Diarizer) {
    kit_ = DiarizerToneKit({20, 30, 40});  // three speakers, all of them talking
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", folder_.path().string());
    const bool wasOffline = ModelHub::offlineMode();
    // Nothing may be fetched, so the diarizer has to come from the cache folder written below,
    // which XDG_DATA_HOME places inside the temporary folder.
    ModelHub::setOfflineMode(true);
    const auto& offline = Nemotron3Config::offline;
    const auto cache = folder_ / "Vocalith" / "Models" / "nemotron-3-diarization";
    kit_.writeNemotron3Folder(cache, "monolithic/v2/" + offline.modelFileName,
                              {offline.chunkLen, offline.chunkLeftContext, offline.chunkRightContext, offline.fifoLen,
                               offline.spkcacheLen, false, false});
    folder_.write("Vocalith/Models/nemotron-3-diarization/.vocalith-nemotron3-weights", "ga-2026-09-23\n");
    auto m = manager();
    // Speaker 1 talks first, so numbering speakers by first appearance would swap 0 and 1 and fail
    // the comparison below. Neighbouring turns differ in speaker, which makes four turns of one
    // word each.
    const std::vector<ToneTurn> script{{1, 0.4, 4.0}, {0, 5.04, 9.2}, {1, 10.0, 14.0}, {2, 15.2, 19.6}};
    const auto result = m->transcribeWithSpeakers(kit_.samples(script, 20.0), coreml::MLComputeUnits::cpuOnly);
    expectWords(result, script);
    for (size_t i = 0; i < script.size(); ++i) EXPECT_EQ(result.words[i].speaker, script[i].speaker) << i;
    EXPECT_TRUE(result.timings.diarizerSeconds);
    EXPECT_EQ(result.turns().size(), 4u);

    // Too short: the transcription's error, after the diarization stopped.
    const auto error = caught<ASRError>(
        [&] { m->transcribeWithSpeakers(std::vector<float>(100, 0.0f), coreml::MLComputeUnits::cpuOnly); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::invalidAudioData);
    ModelHub::setOfflineMode(wasOffline);
}

}  // namespace
}  // namespace vocalith
