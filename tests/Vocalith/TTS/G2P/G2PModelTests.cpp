/*
 * Drives G2PModel from files on disk to phonemes. A test writes a JSON vocabulary and an encoder
 * and decoder bundle into a temporary kokoro folder, builds the model on its parent folder and
 * calls loadIfNeeded or phonemize. Building the model needs no files, so they may be added, broken
 * or replaced until a load succeeds; afterwards the model runs without them. The decoder follows a
 * script that maps an input id to the id it answers, so a test can choose the phonemes. Load
 * failures throw only while CI is unset, hence the care taken with that variable.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using g2p_tests::catScript;
using g2p_tests::englishVocabulary;
using nlohmann::json;
using testsupport::caught;
using testsupport::G2PDecoderScript;
using testsupport::LogCapture;
using harness::ScopedEnvironmentVariable;
using harness::TempFolder;
using Phonemes = std::optional<std::vector<std::string>>;

class G2PModelTest : public ::testing::Test {
protected:
    // Writes a complete set of files. The vocabulary goes through folder_ and the bundles through
    // models_, which name the same place, so both land in the one kokoro folder the model reads.
    void writeModels(const json& vocabulary, const G2PDecoderScript& script,
                     const json& encoder = testsupport::g2pEncoderBundle()) {
        folder_.write("Models/kokoro/g2p_vocab.json", vocabulary.dump());
        testsupport::writeG2PBundles(models_, encoder, testsupport::g2pDecoderBundle(script));
    }

    fs::path kokoro() const { return models_ / "kokoro"; }

    // Unset, because with CI in the environment a failed load makes phonemize answer nothing, and
    // the tests that expect an exception would fail on such a machine.
    ScopedEnvironmentVariable ci_{"CI", nullptr};
    TempFolder folder_{"g2p-model"};
    // Built from folder_, so it must stay declared after it: members are initialised in
    // declaration order.
    const fs::path models_ = folder_ / "Models";
};

struct G2PWordCase {
    const char* name;
    std::string word;
    // Edits fresh copies of the standard vocabulary and script, so no case sees the changes of
    // another.
    std::function<void(json& vocabulary, G2PDecoderScript& script)> change;
    Phonemes expected;
};

// The kit's stand-ins, or their twins of ML programs that the runtime runs.
class G2PWordBackendTest : public ::testing::TestWithParam<const char*> {
protected:
    ScopedEnvironmentVariable ci_{"CI", nullptr};
};

// The parameter doubles as the test name's suffix, so a new backend name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, G2PWordBackendTest, ::testing::Values("standins", "programs"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(G2PWordBackendTest, PhonemizesWordsThroughTheKit) {
    const auto none = [](json&, G2PDecoderScript&) {};
    const std::vector<G2PWordCase> cases{
        {"cat", "cat", none, std::vector<std::string>{"k", "\u00e6", "t"}},
        {"an unknown character is unk", "c\u2603t", [](json&, G2PDecoderScript& s) { s.table[3] = 23; },
         std::vector<std::string>{"k", "?", "t"}},
        {"only unknown characters are still decoded", "\u2603!", [](json&, G2PDecoderScript& s) { s.table[3] = 23; },
         std::vector<std::string>{"?", "?"}},
        {"the input closes with eos", "cat", [](json&, G2PDecoderScript& s) { s.table[2] = 30; },
         std::vector<std::string>{"k", "\u00e6", "t", "$"}},
        {"an empty word is bos and eos", "", [](json&, G2PDecoderScript& s) { s.table[2] = 30; },
         std::vector<std::string>{"$"}},
        {"eos first gives none", "", none, std::nullopt},
        {"ids without phonemes give none", "cat",
         [](json&, G2PDecoderScript& s) {
             // The decoder answers ids that the vocabulary has no phoneme for. They are dropped,
             // and a word left with no phonemes gives nullopt, not an empty list.
             s.table = {{10, 50}, {11, 51}, {12, 52}};
         },
         std::nullopt},
        {"0, bos, eos and unk are skipped", "cat\u00e9",
         [](json& v, G2PDecoderScript& s) {
             // Gives the special ids phonemes of their own, so that one which is not skipped would
             // show up in the result as "#0", "#1" and so on.
             for (const char* id : {"0", "1", "2", "3"}) v["id_to_phoneme"][id] = std::string("#") + id;
             s.table = {{10, 0}, {11, 3}, {12, 22}, {13, 1}};
         },
         std::vector<std::string>{"t"}},
        {"a decoder that never ends yields 64 ids", "cat", [](json&, G2PDecoderScript& s) { s.stuck = 21; },
         std::vector<std::string>(64, "\u00e6")},
        {"keys of two characters are dropped", "cat",
         [](json& v, G2PDecoderScript& s) {
             // "ca" and the empty key are dropped, not matched as prefixes. The letter c then has
             // no id, goes in as unk (3) and comes back as 23, the "?".
             v["grapheme_to_id"] = {{"ca", 10}, {"a", 11}, {"t", 12}, {"", 13}};
             s.table[3] = 23;
         },
         std::vector<std::string>{"?", "\u00e6", "t"}},
        {"bos, eos and unk overrides", "c\u2603t",
         [](json& v, G2PDecoderScript& s) {
             // The vocabulary and the script have to agree on the new bos and eos. The unknown
             // character now goes in as 7, and the closing eos as 6, which the table turns into
             // "$".
             v["bos_token_id"] = 5;
             v["eos_token_id"] = 6;
             v["unk_token_id"] = 7;
             for (const char* id : {"1", "2", "3"}) v["id_to_phoneme"][id] = std::string("#") + id;
             s.bos = 5;
             s.eos = 6;
             s.table[7] = 23;
             s.table[6] = 30;
         },
         std::vector<std::string>{"k", "?", "t", "$"}},
        {"overrides that are no integers are ignored", "cat",
         [](json& v, G2PDecoderScript&) {
             // A string, a fraction and null each leave the default in place, so the word still
             // works with a script that keeps the usual bos and eos. An integer out of the 32-bit
             // range is refused instead.
             v["bos_token_id"] = "5";
             v["eos_token_id"] = 6.5;
             v["unk_token_id"] = nullptr;
         },
         std::vector<std::string>{"k", "\u00e6", "t"}},
        {"the word is taken as given", "Cat ", [](json&, G2PDecoderScript& s) { s.table[3] = 23; },
         std::vector<std::string>{"?", "\u00e6", "t", "?"}},
        {"a decomposed letter finds its composed key", "e\u0301", none, std::vector<std::string>{"e"}},
        {"a decomposed key finds the composed letter", "\u00e9",
         [](json& v, G2PDecoderScript&) {
             // The vocabulary holds the letter as e plus a combining accent while the word holds
             // the single code point. They match only if keys are normalised as well as words.
             v["grapheme_to_id"] = {{"e\u0301", 13}};
         },
         std::vector<std::string>{"e"}},
        {"bytes that are no UTF-8 are unknown characters", "c\xfft",
         [](json&, G2PDecoderScript& s) { s.table[3] = 23; }, std::vector<std::string>{"k", "?", "t"}},
        {"a cluster is one character", "c\u0327", [](json&, G2PDecoderScript& s) { s.table[3] = 23; },
         std::vector<std::string>{"?"}},
        {"a decoder without phoneme ids answers 0", "cat", [](json&, G2PDecoderScript& s) { s.vocabulary = 0; },
         std::nullopt},
        {"a longer logits output is read at the step's row", "cat",
         [](json&, G2PDecoderScript& s) {
             // The four rows are just enough for "cat": three phonemes and the closing eos take
             // four steps, which read rows 0 to 3. Reading a fixed row, such as the last, would
             // give wrong ids.
             s.fixedLogits = std::vector<int64_t>{1, 4, 128};
         },
         std::vector<std::string>{"k", "\u00e6", "t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json vocabulary = englishVocabulary();
        G2PDecoderScript script = catScript();
        c.change(vocabulary, script);
        // A backend that cannot express this script skips the case, so a case may run on one
        // backend only.
        if (!g2p_tests::backendDeclares(GetParam(), script)) continue;
        const TempFolder folder("g2p-word");
        folder.write("Models/kokoro/g2p_vocab.json", vocabulary.dump());
        g2p_tests::writeEnglishModels(folder / "Models", GetParam(), script);
        G2PModel model(folder / "Models");
        EXPECT_EQ(model.phonemize(c.word), c.expected);
    }
}

TEST_F(G2PModelTest, LoadsOnceAndLogsWhatItLoaded) {
    json vocabulary = englishVocabulary();
    // Keys of other lengths and ids that are no decimal numbers are not counted.
    vocabulary["grapheme_to_id"]["ch"] = 40;
    // Together with "ch", "x1" and " 1" this makes four entries that must not change the logged
    // counts of 4 graphemes and 7 phonemes.
    vocabulary["grapheme_to_id"][""] = 41;
    vocabulary["id_to_phoneme"]["x1"] = "y";
    vocabulary["id_to_phoneme"][" 1"] = "y";
    writeModels(vocabulary, catScript());
    // The capture has to exist before the load, whose messages it collects.
    const testsupport::LogCapture log;
    G2PModel model(models_);
    model.loadIfNeeded();
    // The second call must do nothing: a repeated load would add its messages to the two expected
    // below.
    model.loadIfNeeded();
    std::vector<std::string> messages;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.subsystem, "com.vocalith.tts");
        EXPECT_EQ(record.category, "G2PModel");
        messages.push_back(record.message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Loaded G2P vocab (4 graphemes, 7 phonemes)", "Loaded G2P CoreML models"}));
    // Loaded, it no longer needs its files.
    fs::remove_all(kokoro());
    EXPECT_EQ(model.phonemize("cat"), (std::vector<std::string>{"k", "\u00e6", "t"}));
}

TEST_F(G2PModelTest, ShapelessVocabulariesAreRefused) {
    // Values are checked even under keys that would be dropped, such as "ab" and "x". The numbers
    // sit just outside the signed 32-bit range or far beyond it; 4294967298 is 2^32 + 2, which cut
    // to 32 bits would pass for the id 2.
    const std::vector<std::string> documents{
        R"([])",
        R"({"id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}})",
        R"({"grapheme_to_id": [], "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": []})",
        R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"ab": null}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": {"x": 5}})",
        // Ids the models' 32-bit arrays cannot hold.
        R"({"grapheme_to_id": {"a": 2147483648}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": -2147483649}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 18446744073709551615}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": {"2147483648": "x"}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": {"-2147483649": "x"}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": {"99999999999999999999999": "x"}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "eos_token_id": 4294967298})",
    };
    // No bundles are written here, so the vocabulary error also shows that the vocabulary is
    // checked before the models are looked for.
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        folder_.write("Models/kokoro/g2p_vocab.json", document);
        G2PModel model(models_);
        const auto error = caught<G2PModelError>([&] { model.loadIfNeeded(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), G2PModelError::Case::vocabLoadFailed);
        EXPECT_STREQ(error->what(), "Failed to load G2P g2p_vocab.json: invalid JSON structure");
    }
}

TEST_F(G2PModelTest, IdsAtThe32BitEdgesAndOtherKeysAreTaken) {
    json vocabulary = englishVocabulary();
    // The largest and smallest 32-bit ids, each one step inside the values that
    // ShapelessVocabulariesAreRefused rejects.
    vocabulary["grapheme_to_id"]["x"] = 2147483647;
    vocabulary["grapheme_to_id"]["y"] = -2147483648;
    vocabulary["id_to_phoneme"]["-2147483648"] = "lowest";
    vocabulary["id_to_phoneme"]["+21"] = "plus";
    vocabulary["id_to_phoneme"]["twenty"] = "ignored";
    writeModels(vocabulary, catScript());
    G2PModel model(models_);
    // "+21" names the id 21 too; the later key in the file wins.
    EXPECT_EQ(model.phonemize("cat"), (std::vector<std::string>{"k", "\u00e6", "t"}));
}

struct G2PLoadCase {
    const char* name;
    // Puts the files of the case in place before the model is built; models is the Models folder
    // inside folder.
    std::function<void(const TempFolder& folder, const fs::path& models)> arrange;
    std::string expected;  // "@" stands for the kokoro folder
};

TEST_F(G2PModelTest, MissingFilesAreNamedBeforeAnyModelLoads) {
    const auto vocabulary = [](const TempFolder& f) {
        f.write("Models/kokoro/g2p_vocab.json", englishVocabulary().dump());
    };
    json broken = testsupport::g2pEncoderBundle();
    // Makes the encoder fail when it is loaded. In the last case this error would hide the missing
    // decoder if the encoder were loaded before both bundles had been looked for.
    broken["failures"] = {{"load", "broken encoder"}};
    const std::vector<G2PLoadCase> cases{
        {"no vocabulary", [](const TempFolder&, const fs::path&) {},
         "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at @/g2p_vocab.json"},
        {"no vocabulary but both models",
         [](const TempFolder&, const fs::path& m) {
             testsupport::writeG2PBundles(m, testsupport::g2pEncoderBundle(), testsupport::g2pDecoderBundle());
         },
         "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at @/g2p_vocab.json"},
        {"no encoder",
         [&](const TempFolder& f, const fs::path& m) {
             vocabulary(f);
             // The null bundle leaves the encoder out, so only the decoder is on disk.
             testsupport::writeG2PBundles(m, nullptr, testsupport::g2pDecoderBundle());
         },
         "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at @/G2PEncoder.mlmodelc"},
        {"no decoder beside an encoder that cannot load",
         [&](const TempFolder& f, const fs::path& m) {
             vocabulary(f);
             testsupport::writeG2PBundles(m, broken, nullptr);
         },
         "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at @/G2PDecoder.mlmodelc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder("g2p-load");
        c.arrange(folder, folder / "Models");
        G2PModel model(folder / "Models");
        const auto error = caught<G2PModelError>([&] { model.loadIfNeeded(); });
        ASSERT_TRUE(error);
        std::string expected = c.expected;
        // The folder's path is known only at run time. Each expected text must hold an "@", since
        // replace throws when find returns npos.
        expected.replace(expected.find('@'), 1, (folder / "Models" / "kokoro").string());
        EXPECT_EQ(error->what(), expected);
    }
}

// One model goes through every stage, which works because a failed load leaves it ready to try
// again. Each stage has to clear the path of the one before. Errors of the JSON parser, the file
// system and the model runtime arrive with their own types, while content the model itself refuses
// becomes a G2PModelError.
TEST_F(G2PModelTest, PlatformErrorsPassUnchangedAndHostileFilesAreRefusedAtOnce) {
    G2PModel model(models_);
    folder_.write("Models/kokoro/g2p_vocab.json", "{\"grapheme_to_id\": ");
    EXPECT_THROW(model.loadIfNeeded(), nlohmann::json::parse_error);

    fs::remove(kokoro() / "g2p_vocab.json");
    // A directory in the file's place: the path exists, so the refusal has to look at the kind of
    // file and not only at its presence.
    fs::create_directories(kokoro() / "g2p_vocab.json");
    EXPECT_THROW(model.loadIfNeeded(), fs::filesystem_error);
    fs::remove(kokoro() / "g2p_vocab.json");

    // Opening a pipe for reading waits until something opens it for writing, and nothing here
    // does. A plain open would hang the test.
    ASSERT_EQ(mkfifo((kokoro() / "g2p_vocab.json").c_str(), 0600), 0);
    EXPECT_THROW(model.loadIfNeeded(), fs::filesystem_error);  // never blocks on the pipe
    fs::remove(kokoro() / "g2p_vocab.json");

    // The link leads to a device that never reaches an end of file, so the kind of the target has
    // to be checked, not that of the link. The remove below deletes only the link.
    fs::create_symlink("/dev/zero", kokoro() / "g2p_vocab.json");
    EXPECT_THROW(model.loadIfNeeded(), fs::filesystem_error);
    fs::remove(kokoro() / "g2p_vocab.json");

    // Far beyond any real vocabulary (a few kilobytes): refused before it is read.
    {
        std::ofstream huge(kokoro() / "g2p_vocab.json");
        // Seeking to the last byte and writing it gives a file of exactly 64 MiB without writing
        // the rest. The enclosing block closes the stream, so the full size is on disk before the
        // load.
        huge.seekp((std::streamoff{64} << 20) - 1);
        huge.put(' ');
    }
    const auto tooLarge = caught<G2PModelError>([&] { model.loadIfNeeded(); });
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->errorCase(), G2PModelError::Case::vocabLoadFailed);
    // Nesting no vocabulary has is refused before it costs a deep parse.
    folder_.write("Models/kokoro/g2p_vocab.json", R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "x": )" +
                                                      std::string(100000, '[') + std::string(100000, ']') + "}");
    // The document is valid JSON with both required maps, so its 100,000 nested arrays are the
    // only reason to refuse it.
    const auto tooDeep = caught<G2PModelError>([&] { model.loadIfNeeded(); });
    ASSERT_TRUE(tooDeep);
    EXPECT_EQ(tooDeep->errorCase(), G2PModelError::Case::vocabLoadFailed);

    json broken = testsupport::g2pEncoderBundle();
    broken["failures"] = {{"load", "broken encoder"}};
    writeModels(englishVocabulary(), catScript(), broken);
    // The vocabulary and both bundles are now in place, so the load gets as far as the encoder,
    // whose own error comes through without being wrapped.
    EXPECT_THROW(model.loadIfNeeded(), coreml::MLModelError);
}

// Adds the files step by step under one model. Neither failure may be remembered, or the last call
// would fail although all files are there.
TEST_F(G2PModelTest, AFailedLoadIsTriedAgainOnTheNextCall) {
    G2PModel model(models_);
    EXPECT_THROW(model.phonemize("cat"), G2PModelError);
    folder_.write("Models/kokoro/g2p_vocab.json", englishVocabulary().dump());
    EXPECT_THROW(model.phonemize("cat"), G2PModelError);  // the vocabulary is in, the models are not
    testsupport::writeG2PBundles(models_, testsupport::g2pEncoderBundle(), testsupport::g2pDecoderBundle(catScript()));
    EXPECT_EQ(model.phonemize("cat"), (std::vector<std::string>{"k", "\u00e6", "t"}));
}

TEST_F(G2PModelTest, UnderCIALoadFailureAnswersNothingAndNamesTheWord) {
    struct CICase {
        const char* value;  // null: unset
        bool throws;
    };
    // Being set is what counts, not the value: an empty CI silences the error just as "1" does.
    for (const CICase c : {CICase{"", false}, CICase{"1", false}, CICase{nullptr, true}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const ScopedEnvironmentVariable ci("CI", c.value);
        const testsupport::LogCapture log;
        G2PModel model(models_);
        if (c.throws) {
            // No files exist in any case, so the load always fails. The line break in the word
            // tests the escaping in the log message below, where it must appear as \\x0A.
            const auto error = caught<G2PModelError>([&] { model.phonemize("ca\nt"); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), G2PModelError::Case::vocabLoadFailed);
            // A failure that is thrown is not logged as well.
            EXPECT_TRUE(log.records().empty());
            continue;
        }
        EXPECT_EQ(model.phonemize("ca\nt"), std::nullopt);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "G2P unavailable in CI, returning nil for word: ca\\x0At");
        EXPECT_EQ(records[0].category, "G2PModel");
    }
}

// The decoder's output must have rank 3 and a row for the current step. {1, 1, 128} passes the
// first step, which reads row 0, and fails at the second, which needs row 1; the other two shapes
// have the wrong rank.
TEST_F(G2PModelTest, ALogitsOutputTooSmallOrOfAnotherRankFailsTheDecoder) {
    struct ShapeCase {
        const char* name;
        std::vector<int64_t> logits;
        std::string word;
    };
    const std::vector<ShapeCase> cases{
        {"rank 2", {1, 128}, "cat"},
        {"rank 4", {1, 1, 1, 128}, "cat"},
        {"one row at the second step", {1, 1, 128}, "cat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        G2PDecoderScript script = catScript();
        script.fixedLogits = c.logits;
        writeModels(englishVocabulary(), script);
        G2PModel model(models_);
        const auto error = caught<G2PModelError>([&] { model.phonemize(c.word); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), G2PModelError::Case::decoderPredictionFailed);
        EXPECT_STREQ(error->what(), "G2P decoder prediction failed.");
    }
}

TEST_F(G2PModelTest, FailedPredictionsAreTheModelsOwnErrors) {
    json encoder = testsupport::g2pEncoderBundle();
    encoder["failures"] = {{"prediction", 1}};
    writeModels(englishVocabulary(), catScript(), encoder);
    G2PModel first(models_);
    const auto encoderError = caught<G2PModelError>([&] { first.phonemize("cat"); });
    ASSERT_TRUE(encoderError);
    EXPECT_STREQ(encoderError->what(), "G2P encoder prediction failed.");

    json decoder = testsupport::g2pDecoderBundle(catScript());
    // The second decoder call fails, so the error comes in the middle of "cat", after one id has
    // already been decoded.
    decoder["failures"] = {{"prediction", 2}};
    testsupport::writeG2PBundles(models_, testsupport::g2pEncoderBundle(), decoder);
    // A new model is needed, because the first has loaded its bundles and would not see the
    // replaced ones.
    G2PModel second(models_);
    const auto decoderError = caught<G2PModelError>([&] { second.phonemize("cat"); });
    ASSERT_TRUE(decoderError);
    EXPECT_EQ(decoderError->errorCase(), G2PModelError::Case::decoderPredictionFailed);
    // The failure ends the word only: the next one runs.
    EXPECT_EQ(second.phonemize("at"), (std::vector<std::string>{"\u00e6", "t"}));
}

// A prediction that succeeds but lacks the expected output must end in the same error case as one
// that fails, first for the encoder and then for the decoder.
TEST_F(G2PModelTest, MissingOutputsAreFailedPredictions) {
    writeModels(englishVocabulary(), catScript(), g2p_tests::withoutItsOutput(testsupport::g2pEncoderBundle()));
    G2PModel first(models_);
    const auto encoderError = caught<G2PModelError>([&] { first.phonemize("cat"); });
    ASSERT_TRUE(encoderError);
    EXPECT_EQ(encoderError->errorCase(), G2PModelError::Case::encoderPredictionFailed);

    testsupport::writeG2PBundles(models_, testsupport::g2pEncoderBundle(),
                                 g2p_tests::withoutItsOutput(testsupport::g2pDecoderBundle()));
    G2PModel second(models_);
    const auto decoderError = caught<G2PModelError>([&] { second.phonemize("cat"); });
    ASSERT_TRUE(decoderError);
    EXPECT_EQ(decoderError->errorCase(), G2PModelError::Case::decoderPredictionFailed);
}

TEST_F(G2PModelTest, AHugeWordIsQuotedShortInTheWarning) {
    const ScopedEnvironmentVariable ci("CI", "true");
    const testsupport::LogCapture log;
    G2PModel model(models_);
    // There are no files, so the load fails and the warning has to quote the word; 60,000 letters
    // must be cut to keep the message under 400 bytes.
    EXPECT_EQ(model.phonemize(std::string(60000, 'a')), std::nullopt);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& message = records[0].message;
    EXPECT_LT(message.size(), 400u);
    // The ellipsis takes three bytes in UTF-8, so the last three bytes show that the message ends
    // with the cut.
    EXPECT_EQ(message.substr(message.size() - 3), "\u2026");
}

TEST_F(G2PModelTest, ConcurrentCallersShareOneModel) {
    writeModels(englishVocabulary(), catScript());
    // Held for the whole test, so the instance stays alive between the threads' calls. It is not
    // loaded yet, which leaves the threads to race for the first load.
    const auto model = G2PModel::shared(models_);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const auto shared = G2PModel::shared(models_);
                const auto phonemes = shared->phonemize(t % 2 ? "cat" : "at");
                // Adds 1 when the thread got the same instance and a result of the right length:
                // three phonemes for "cat" in odd threads, two for "at" in even ones. Four threads
                // with ten rounds give 40.
                right += shared == model && phonemes->size() == (t % 2 ? 3u : 2u);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), 40);
}

}  // namespace
}  // namespace vocalith
