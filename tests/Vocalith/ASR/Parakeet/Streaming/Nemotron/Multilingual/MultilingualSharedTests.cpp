/*
 * Tests how model folders are found, downloaded, checked and loaded, and how one loaded set serves
 * several recognisers. A language code selects a folder, downloadVariant fills or reuses the local
 * copy, preloadShared turns it into a set of models, and loadFromShared attaches a recogniser to
 * that set without loading or warming anything. The hub tests run against a loopback server whose
 * request count shows whether the cache was used. A cached tokenizer with a blank entry in the
 * wrong place is fetched again, and the old one is kept if that fails.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualFixture.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"

#include <thread>

namespace vocalith::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using testsupport::MultilingualFolderOptions;
using testsupport::TonePiece;
using Manager = StreamingNemotronMultilingualAsrManager;

TEST(MultilingualLanguageDirectoryTest, LatinCodesShareAFolder) {
    // The match ignores case and accepts a region suffix or the full word "english", but a lone
    // "d" is too short to stand for "de". The folder does not simply follow the script: "nl" goes
    // to the multilingual one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"en", "latin"},        {"EN-us", "latin"},     {"english", "latin"},   {"de-DE", "latin"},
        {"pt-BR", "latin"},     {"es", "latin"},        {"fr", "latin"},        {"it", "latin"},
        {"ja", "multilingual"}, {"zh", "multilingual"}, {"nl", "multilingual"}, {"d", "multilingual"},
        {"", "multilingual"}};
    for (const auto& [code, folder] : cases) EXPECT_EQ(Manager::languageDirectory(code), folder) << code;
}

// Paths are relative to the folder, so a listing says what is in it and not where it lies.
std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.push_back(fs::relative(entry.path(), folder));
    // Directory iteration has no defined order; without sorting, two listings of an unchanged
    // folder could differ.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(MultilingualTest, PreloadRefusesFoldersItCannotDecodeWith) {
    struct Case {
        std::string label;
        MultilingualFolderOptions options;
        std::string message;  // after "ASR processing failed: "; "" = loads
    };
    const std::string speculativeAssetMessage =
        "Speculative-decoding asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs "
        "both. "
        "Either add them or remove the speculative-decoding asset.";
    // The second row has a fused decoder and is refused all the same, because the batched joint
    // needs both bare models beside it. The last row has neither bare model and loads, since the
    // fused decoder alone is a complete decode path.
    const std::vector<Case> cases = {
        {"encoder only",
         {.decoder = false, .joint = false},
         "No decode path in <folder>: provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
         "joint.mlmodelc."},
        {"batched and B2 without joint", {.joint = false, .b2 = true, .batched = true}, speculativeAssetMessage},
        {"no metadata", {.metadata = std::nullopt}, "metadata.json not found at <folder>/metadata.json."},
        {"lean B1", {.decoder = false, .joint = false, .b1 = true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        log_->clear();
        const auto path = folder(c.options);
        // The one row that loads is also expected to say in the log that it runs without the bare
        // models.
        if (c.message.empty()) {
            const auto set = Manager::preloadShared(path);
            EXPECT_TRUE(set.decoderJoint);
            EXPECT_EQ(linesStartingWith("Lean B1 ship: bare decoder/joint omitted; using fused decode path only."), 1);
            continue;
        }
        const auto error = caught<ASRError>([&] { Manager::preloadShared(path); });
        // Must stop the test here, because the error is dereferenced below.
        ASSERT_TRUE(error);
        std::string expected = c.message;
        // The folder is known only once it has been made, so its path is put in now. The 8 is the
        // length of the placeholder, and just the first occurrence is replaced, as no message
        // holds more than one.
        if (const auto at = expected.find("<folder>"); at != std::string::npos) expected.replace(at, 8, path.string());
        EXPECT_EQ(std::string(error->what()), "ASR processing failed: " + expected);
    }
}

TEST_F(MultilingualTest, PreloadKeepsOneFusedDecoderAndLeavesPackagesAlone) {
    // When B1 comes with B2 or B3, the other fused decoder is kept and the B1 model is dropped
    // from the set. A recogniser attached to such a set therefore has no decoder that yields
    // logits.
    const auto argmax = Manager::preloadShared(folder({.b1 = true, .b2 = true}));
    EXPECT_TRUE(argmax.decoderJointArgmax);
    EXPECT_FALSE(argmax.decoderJoint);
    const auto noEncProj = Manager::preloadShared(folder({.b1 = true, .b3 = true}));
    EXPECT_TRUE(noEncProj.decoderJointNoEncProj);
    EXPECT_FALSE(noEncProj.decoderJoint);
    const auto packages = folder({.b3 = true, .packages = true});
    // Loading packages means compiling them. The listing before and after shows that the compiled
    // results are not written into the model folder.
    const auto before = listing(packages);
    const auto set = Manager::preloadShared(packages);
    EXPECT_TRUE(set.encoder && set.decoderJointNoEncProj);
    EXPECT_EQ(listing(packages), before);
    EXPECT_EQ(linesStartingWith("Compiled + loaded shared decoder_joint_noencproj.mlpackage"), 1);
}

TEST_F(MultilingualTest, RecognisersOnOneSetTranscribeIndependentlyInParallel) {
    const std::vector<std::vector<float>> audio = {samples({{0, 0.08}, {1, 0.72}, {2, 1.20}}, 1.68),
                                                   samples({{5, 0.30}, {6, 1.00}}, 1.68)};
    for (const auto& options :
         {MultilingualFolderOptions{.b3 = true, .batched = true}, MultilingualFolderOptions{.stateful = true}}) {
        const auto path = folder(options);
        // The reference texts come from managers that each load the folder themselves, so a
        // difference further down can only come from sharing the set or from running in parallel.
        std::vector<std::string> single;
        for (const auto& a : audio) {
            Manager m;
            m.loadModels(path);
            m.process(a);
            single.push_back(m.finish());
        }
        EXPECT_EQ(single, (std::vector<std::string>{"alpha bravo charlie", "foxtrot golf"}));
        const auto set = Manager::preloadShared(path);
        log_->clear();
        std::vector<std::unique_ptr<Manager>> attached;
        // Two recognisers get each recording, so equal and different streams run side by side on
        // the same models.
        for (std::size_t i = 0; i < 4; ++i) {
            attached.push_back(std::make_unique<Manager>());
            attached.back()->loadFromShared(set);
        }
        // Attaching loads and warms nothing.
        EXPECT_EQ(linesStartingWith("Model warm-up complete"), 0);
        EXPECT_EQ(linesStartingWith("Nemotron multilingual manager initialized from shared models (560ms chunks)."), 4);
        // Sized before the threads start, so each thread writes to an element of its own and the
        // vector never moves while they run.
        std::vector<std::string> texts(attached.size());
        {
            // The jthreads join when this block ends, which is what makes it right to read the
            // texts after it.
            std::vector<std::jthread> threads;
            // The index is captured by value, because the loop goes on changing its own i while
            // the threads run.
            for (std::size_t i = 0; i < attached.size(); ++i)
                threads.emplace_back([&, i] {
                    // Fed in small buffers so that the streams interleave.
                    const auto& a = audio[i % 2];
                    // 3001 does not divide the 8960 samples of a chunk, so buffers cross chunk
                    // borders: the third one brings the total to 9003, which completes the first
                    // chunk and leaves 43 samples over.
                    for (std::size_t at = 0; at < a.size(); at += 3001)
                        attached[i]->process(
                            std::span<const float>(a).subspan(at, std::min<std::size_t>(3001, a.size() - at)));
                    texts[i] = attached[i]->finish();
                });
        }
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], single[i % 2]) << i;
        // 4 comes from the batched joint in the set; a set without one leaves the value at 8.
        EXPECT_EQ(attached[0]->jointNoEncProjBatchedK(), options.batched ? 4 : 8);
        EXPECT_EQ(attached[0]->hasEncoderState(), options.stateful);
        // An attached recogniser has no folder, and so nowhere to load a further model from later
        // on.
        EXPECT_FALSE(attached[0]->modelDirectory());
    }
}

TEST_F(MultilingualTest, AnAttachedRecogniserCannotLoadALogitsDecoderForAVocabulary) {
    // With both present the set keeps the B2 decoder, which returns chosen tokens instead of
    // logits, and the bare pair is left out as well. Nothing remains that a vocabulary could bias.
    const auto set = Manager::preloadShared(folder({.decoder = false, .joint = false, .b1 = true, .b2 = true}));
    Manager m;
    m.loadFromShared(set);
    // Does not throw: the vocabulary is refused with a log line, and the recogniser goes on to
    // transcribe without bias.
    m.setCustomVocabulary({CustomVocabularyTerm("bravo")});
    EXPECT_FALSE(m.hasVocabularyBias());
    EXPECT_FALSE(m.hasDecoderJoint());
    EXPECT_EQ(linesStartingWith("Custom vocabulary requires a logits-producing step decoder"), 1);
    m.process(samples({{0, 0.16}}, 0.56));
    EXPECT_EQ(m.finish(), "alpha");
}

class MultilingualHubTest : public MultilingualTest {
protected:
    // Publishes a stand-in variant under latin/1120ms.
    void publish(const nlohmann::json& vocabulary = Kit::vocabulary()) {
        const auto staging = temp_ / "staging";
        // Clears what an earlier call left, so the published folder holds exactly what is written
        // below.
        fs::remove_all(staging);
        testsupport::writeMultilingualToneFolder(staging / "latin/1120ms");
        temp_.write("staging/latin/1120ms/tokenizer.json", vocabulary.dump());
        // Gives the download something to leave out; a test later checks that it did not arrive.
        temp_.write("staging/latin/1120ms/extra.mlpackage/skip.bin", "never fetched");
        hub_.addFolder(std::string(remotePath(Repo::nemotronMultilingual)), "main", staging);
    }
    fs::path variant() const { return temp_ / "root/nemotron-multilingual/latin/1120ms"; }

    // Must be declared before hub_, which is a reference taken from it: members are initialised in
    // the order of their declaration.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
};

TEST_F(MultilingualHubTest, AVariantIsFetchedOnceAndThenServedFromTheCache) {
    publish();
    // Counts progress callbacks, so that a real download, with at least one, can be told from a
    // cache hit, with none.
    int progress = 0;
    const auto path =
        Manager::downloadVariant("it", 1120, temp_ / "root", [&](const DownloadProgress&) { ++progress; });
    EXPECT_EQ(path, variant());
    EXPECT_TRUE(fs::exists(path / "encoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(path / "metadata.json"));
    EXPECT_FALSE(fs::exists(path / "extra.mlpackage"));
    EXPECT_GT(progress, 0);
    const auto set = Manager::preloadShared(path);
    EXPECT_TRUE(set.decoder && set.joint);

    // The baseline for the checks below: an equal count means the cache answered, a higher one
    // that the hub was asked again.
    const auto requests = hub_.requests().size();
    progress = 0;
    // A different language on purpose: "pt-BR" and "it" share the latin folder, so the variant
    // fetched for one serves the other.
    EXPECT_EQ(Manager::downloadVariant("pt-BR", 1120, temp_ / "root", [&](const DownloadProgress&) { ++progress; }),
              path);
    EXPECT_EQ(hub_.requests().size(), requests);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(linesStartingWith("Using cached multilingual variant at " + path.string()), 1);

    // A folder an interrupted download left without its tokenizer is fetched again.
    fs::remove(path / "tokenizer.json");
    Manager::downloadVariant("en", 1120, temp_ / "root");
    EXPECT_TRUE(fs::exists(path / "tokenizer.json"));
    EXPECT_GT(hub_.requests().size(), requests);
}

TEST_F(MultilingualHubTest, ACachedTokenizerWithASecondBlankIsFetchedAgain) {
    publish();
    Manager::downloadVariant("en", 1120, temp_ / "root");
    auto corrupt = Kit::vocabulary();
    // Puts the blank text under key 5, where it does not belong; this is the defect the cache
    // check looks for.
    corrupt["5"] = "<blank>";
    const auto tokenizer = variant() / "tokenizer.json";
    const auto copy = variant() / "tokenizer.json.corrupt";
    struct Case {
        std::string label;
        bool hubFails;
        std::string expected;  // the tokenizer afterwards
    };
    // The order matters. The failing row installs an interceptor that nothing in the loop removes,
    // so it has to come last.
    const std::vector<Case> cases = {{"refetched", false, Kit::vocabulary().dump()},
                                     {"hub fails: put back", true, corrupt.dump()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        temp_.write(fs::relative(tokenizer, temp_.path()), corrupt.dump());
        // A copy left by an earlier attempt must neither block the repair nor be taken for the
        // current file; it is gone after both rows.
        temp_.write(fs::relative(copy, temp_.path()), "stale copy");
        EXPECT_TRUE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, variant() / "metadata.json"));
        if (c.hubFails)
            hub_.intercept([](const testsupport::RecordedRequest&) {
                return std::optional(testsupport::CannedResponse::json(404, "{}"));
            });
        // Returns the folder even when the hub answers 404. A failed repair is no error for the
        // caller, who gets the old tokenizer back instead of none.
        EXPECT_EQ(Manager::downloadVariant("en", 1120, temp_ / "root"), variant());
        EXPECT_EQ(harness::TempFolder::read(tokenizer), c.expected);
        EXPECT_FALSE(fs::exists(copy));
    }
    // The log is not emptied between the rows, so each message appears once: the repair from the
    // first row, the failure from the second.
    EXPECT_EQ(linesStartingWith("Repaired tokenizer.json for latin/1120ms"), 1);
    EXPECT_EQ(linesStartingWith("Could not re-download tokenizer.json ("), 1);
}

TEST_F(MultilingualHubTest, OnlyABlankUnderAnotherDecimalKeyIsADefect) {
    struct Case {
        std::string label;
        nlohmann::json vocabulary;
        bool defective;
    };
    // Starts from a fresh copy each time, so the entries of one row do not leak into another. An
    // existing key is overwritten, a new one is added.
    auto with = [](std::initializer_list<std::pair<const char*, nlohmann::json>> entries) {
        auto v = Kit::vocabulary();
        for (const auto& [k, value] : entries) v[k] = value;
        return v;
    };
    // A key counts when it is a decimal number with an optional sign that fits into int64, so "+5"
    // and "-7" count but "x5" and the 20-digit key do not. The last row has a blank under key 5
    // and is still not reported, because the value 7 is not a string.
    const std::vector<Case> cases = {
        {"sound", Kit::vocabulary(), false},
        {"key 5", with({{"5", "<blank>"}}), true},
        {"key +5", with({{"+5", "<blank>"}}), true},
        {"key -7", with({{"-7", "<blank>"}}), true},
        {"key x5", with({{"x5", "<blank>"}}), false},
        {"key beyond int64", with({{"99999999999999999999", "<blank>"}}), false},
        {"a value not a string", with({{"5", "<blank>"}, {"6", 7}}), false},
    };
    // The download supplies the metadata.json that the checks below are given together with the
    // changed vocabularies.
    publish();
    Manager::downloadVariant("en", 1120, temp_ / "root");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        temp_.write("t.json", c.vocabulary.dump());
        EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(temp_ / "t.json", variant() / "metadata.json"), c.defective);
    }
    // The closing brace is left off, so this is not valid JSON. The answer is false and not an
    // exception, even though the text names a blank under key 5.
    temp_.write("t.json", "{\"5\": \"<blank>\"");
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(temp_ / "t.json", variant() / "metadata.json"));
}

}  // namespace
}  // namespace vocalith::testing
