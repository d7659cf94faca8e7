/*
 * Pins the catalogue of model repositories against a hand-written table and against rules that
 * hold across its cases. The table is indexed by case position, so its order must match the enum
 * exactly. One test compares each property with its row, and the others go through the live enum
 * to check uniqueness, exact lookup, folder naming, sub folders and pinned revisions. The last
 * ties the streaming chunk sizes to their repositories. A change to a folder or a raw value has to
 * be made here as well, which keeps it from happening by accident.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/Repo.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace vocalith {
namespace {

// One expected row of the catalogue. The strings are written out rather than computed from the
// functions under test, so an error there cannot cancel itself out.
struct ExpectedRepo {
    Repo repo;
    // The text that fromRawValue must turn back into the case, so no two rows may share it.
    std::string rawValue;
    // Usually the raw value without its owner, including any sub folder. The two vorn rows differ:
    // their name stops at the repository.
    std::string name;
    std::string folderName;
    // Owner and repository only. A sub folder is never part of it and is held in subPath instead.
    std::string remotePath;
    // Empty for a repository used from its root, which is different from an empty string.
    std::optional<std::string> subPath;
    std::string revision;
};

const std::string kMain = "main";

// Index in the vector = the case's position in allCases.
const std::vector<ExpectedRepo>& expectedCatalogue() {
    // Built once, on the first call from a test, and then shared by reference. By that time kMain,
    // which the rows copy, has already been constructed.
    static const std::vector<ExpectedRepo> rows = [] {
        const std::string q = "Quorvane/";
        // Builds a row for a repository without a sub folder, where the raw value and the remote
        // path are the same. For vad, silero-vad-coreml gives Quorvane/silero-vad-coreml for both
        // and silero-vad-coreml as the name. The folder is passed separately because it does not
        // always follow from the name.
        auto top = [&](Repo r, std::string repoName, std::string folder, std::string rev = kMain) {
            return ExpectedRepo{
                r, q + repoName, repoName, std::move(folder), q + repoName, std::nullopt, std::move(rev)};
        };
        // Builds a row for a case that lives in a sub folder. The raw tail and the sub path are
        // separate arguments because they can differ: nemotronStreaming2240 ends in 2240ms, but
        // its files are under nemotron_coreml_2240ms.
        auto sub = [&](Repo r, std::string rawTail, std::string repoName, std::string subPath, std::string folder) {
            return ExpectedRepo{r, q + rawTail, rawTail, std::move(folder), q + repoName, std::move(subPath), kMain};
        };
        // A new case needs its row at the same position as in the enum, since every later row is
        // matched by index. Three rows are spelled out because the helpers cannot express them:
        // plimet25 has another owner, and the vorn cases have a name without their sub folder.
        std::vector<ExpectedRepo> v{
            top(Repo::cuaS1Forms, "cua-s1-forms-coreml", "cua-s1-forms"),
            top(Repo::vad, "silero-vad-coreml", "silero-vad"),
            top(Repo::localVqe, "localvqe-coreml", "localvqe"),
            top(Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3"),
            top(Repo::parakeetRedux, "parakeet-redux-coreml", "parakeet-redux"),
            top(Repo::parakeetUltra, "parakeet-ultra-coreml", "parakeet-ultra"),
            top(Repo::plimet2, "plimet-2-coreml", "plimet-2"),
            ExpectedRepo{Repo::plimet25, "PlimetLabs/plimet-2.5-coreml", "plimet-2.5-coreml", "plimet-2.5",
                         "PlimetLabs/plimet-2.5-coreml", std::nullopt, "a042ef89966d289df295709b58ffdabb50bd2510"},
            ExpectedRepo{Repo::vorn3, q + "vorn-3.0-coreml/vorn-3.0", "vorn-3.0-coreml", "vorn-3.0",
                         q + "vorn-3.0-coreml", "vorn-3.0", kMain},
            ExpectedRepo{Repo::vorn3Clean, q + "vorn-3.0-coreml/vorn-3.0-clean", "vorn-3.0-coreml", "vorn-3.0-clean",
                         q + "vorn-3.0-coreml", "vorn-3.0-clean", kMain},
            top(Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2"),
            top(Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml"),
            top(Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml"),
            top(Repo::senseVoiceSmall, "sensevoice-small-coreml", "sensevoice-small"),
            top(Repo::nemotron35TranscribeLite, "nemotron-3.5-transcribe-lite-coreml", "nemotron-3.5-transcribe-lite"),
            top(Repo::lfm3Audio, "lfm3-audio-2b-coreml", "lfm3-audio-2b"),
            top(Repo::lfm3AudioCoreAI, "lfm3-audio-2b-coreai", "lfm3-audio-2b-coreai"),
            top(Repo::campPlus, "campplus-coreml", "campplus"),
            top(Repo::fsmnVad, "fsmn-vad-coreml", "fsmn-vad"),
            top(Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "paraformer-large-zh"),
            top(Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "parakeet-ja"),
            sub(Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "parakeet-realtime-eou-120m-coreml",
                "160ms", "parakeet-eou-streaming/160ms"),
            sub(Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "parakeet-realtime-eou-120m-coreml",
                "320ms", "parakeet-eou-streaming/320ms"),
            sub(Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-realtime-eou-120m-coreml",
                "1280ms", "parakeet-eou-streaming/1280ms"),
            sub(Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms",
                "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"),
            sub(Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
                "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"),
            sub(Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms",
                "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"),
            top(Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "parakeet-unified-en-0.6b"),
            sub(Repo::nemotronUnified, "nemotron-labs-unified-asr-0.6b-coreml/coreml",
                "nemotron-labs-unified-asr-0.6b-coreml", "coreml", "nemotron-labs-unified-asr/coreml"),
            top(Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
                "nemotron-multilingual"),
            top(Repo::diarizer, "speaker-diarization-coreml", "speaker-diarization",
                "df2625ac79a7ac6b65ad868fee6d80f320da4232"),
            top(Repo::kokoro, "kokoro-82m-coreml", "kokoro"),
            sub(Repo::kokoroAne, "kokoro-82m-coreml/ANE", "kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"),
            sub(Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml", "ANE-zh",
                "kokoro-82m-coreml/ANE-zh"),
            sub(Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml", "ANE-ja",
                "kokoro-82m-coreml/ANE-ja"),
            top(Repo::sortformer, "diar-streaming-sortformer-coreml", "sortformer"),
            top(Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", "nemotron-3-diarization"),
            sub(Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "ls-eend-coreml", "optimized/ami", "ls-eend/ami"),
            sub(Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "ls-eend-coreml", "optimized/ch", "ls-eend/ch"),
            sub(Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "ls-eend-coreml", "optimized/dih2",
                "ls-eend/dih2"),
            sub(Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "ls-eend-coreml", "optimized/dih3",
                "ls-eend/dih3"),
            top(Repo::pocketTts, "pocket-tts-coreml", "pocket-tts"),
            top(Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5"),
            top(Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m"),
            sub(Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe-03-2026-coreml",
                "q8", "cohere-transcribe/q8"),
            top(Repo::canary1bV2, "canary-1b-v2-coreml", "canary-1b-v2"),
            sub(Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml", "iteration_3/compiled",
                "styletts2"),
            top(Repo::supertonic3, "supertonic-3-coreml", "supertonic-3"),
            top(Repo::neuTts, "neutts-2e-coreml", "neutts-2e"),
            top(Repo::luxtts, "luxtts-coreml", "luxtts"),
            sub(Repo::verdaneMicro, "verdane-v2-coreml/micro", "verdane-v2-coreml", "micro", "verdane-v2-coreml/micro"),
            sub(Repo::verdaneNano, "verdane-v2-coreml/nano", "verdane-v2-coreml", "nano", "verdane-v2-coreml/nano"),
            sub(Repo::tavomelInt8, "tavomel-8m-coreml/int8", "tavomel-8m-coreml", "int8", "tavomel-8m-coreml/int8"),
            sub(Repo::tavomelFp32, "tavomel-8m-coreml/fp32", "tavomel-8m-coreml", "fp32", "tavomel-8m-coreml/fp32"),
            sub(Repo::tavomelV12Int8, "tavomel-8m-coreml/v1.2/int8", "tavomel-8m-coreml", "v1.2/int8",
                "tavomel-8m-coreml/v1.2/int8"),
            sub(Repo::tavomelV12Fp32, "tavomel-8m-coreml/v1.2/fp32", "tavomel-8m-coreml", "v1.2/fp32",
                "tavomel-8m-coreml/v1.2/fp32"),
            top(Repo::chatterbox, "chatterbox-multilingual-coreml", "chatterbox-multilingual"),
            top(Repo::chatterboxNano, "chatterbox-nano-coreml", "chatterbox-nano"),
        };
        return v;
    }();
    return rows;
}

TEST(RepoCatalogue, EveryCaseHasItsIndexAndProperties) {
    const auto& expected = expectedCatalogue();
    const auto cases = allCases<Repo>();
    // Both sizes are asserted against the same number, so a case added on one side only stops the
    // test before the loop reads past the shorter list. Adding a repository means raising both
    // numbers.
    ASSERT_EQ(cases.size(), 58u);
    ASSERT_EQ(expected.size(), 58u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ExpectedRepo& row = expected[i];
        // Adds the index and raw value to every failure in this pass. After a misplaced row, the
        // first index reported is where the order went wrong.
        SCOPED_TRACE("index " + std::to_string(i) + ", " + row.rawValue);
        EXPECT_EQ(cases[i], row.repo);
        // Together with the line above this requires the enum's numeric values to run from 0
        // without gaps, in the order allCases returns them.
        EXPECT_EQ(static_cast<std::size_t>(row.repo), i);
        EXPECT_EQ(rawValue(row.repo), row.rawValue);
        EXPECT_EQ(name(row.repo), row.name);
        EXPECT_EQ(folderName(row.repo), row.folderName);
        EXPECT_EQ(remotePath(row.repo), row.remotePath);
        EXPECT_EQ(subPath(row.repo), row.subPath);
        EXPECT_EQ(revision(row.repo), row.revision);
        // Closes the round trip: the text must lead back to this case and not to another one with
        // a similar name.
        EXPECT_EQ(fromRawValue<Repo>(row.rawValue), row.repo);
    }
}

TEST(RepoCatalogue, RawValuesAreUniqueAndAllButOneCarryTheOwnPrefix) {
    std::set<std::string_view> seen;
    for (Repo repo : allCases<Repo>()) {
        // The second member of the result is false when the text was already in the set, so a
        // duplicate is reported at its second occurrence.
        EXPECT_TRUE(seen.insert(rawValue(repo)).second) << rawValue(repo);
        // Comparing two conditions checks both directions: every other case must have the prefix,
        // and plimet25 must not have it.
        EXPECT_EQ(rawValue(repo).starts_with("Quorvane/"), repo != Repo::plimet25) << rawValue(repo);
        EXPECT_EQ(remotePath(repo).starts_with("Quorvane/"), repo != Repo::plimet25) << rawValue(repo);
    }
}

TEST(RepoCatalogue, RawValueLookupIsExact) {
    EXPECT_EQ(fromRawValue<Repo>("Quorvane/silero-vad-coreml"), Repo::vad);
    // Each text is a near miss of the valid one above: changed case, a trailing slash or space, a
    // missing owner, the prefix alone, or the folder name in place of the repository. None of them
    // is trimmed, completed or matched by prefix.
    for (const char* text :
         {"Quorvane/Silero-vad-coreml", "quorvane/silero-vad-coreml", "Quorvane/silero-vad-coreml/",
          "Quorvane/silero-vad-coreml ", "silero-vad-coreml", "Quorvane/", "", "Quorvane/silero-vad"}) {
        EXPECT_EQ(fromRawValue<Repo>(text), std::nullopt) << '"' << text << '"';
    }
}

// The folder table must agree with the naming rule wherever a case is not a listed exception:
// a case whose folder drifted from the rule would orphan its cached files.
TEST(RepoCatalogue, FoldersFollowTheRuleOutsideTheExceptions) {
    // Cases listed here are only skipped; the test does not claim that their folders differ from
    // the rule. They are still covered, because the index test compares every folder with the
    // table. Some of them shorten the name, as kokoro does for kokoro-82m-coreml, and some keep
    // the suffix, as parakeetCtc110m does.
    const std::set<Repo> exceptions{Repo::vorn3,
                                    Repo::vorn3Clean,
                                    Repo::parakeetCtc110m,
                                    Repo::parakeetCtc06b,
                                    Repo::parakeetJa,
                                    Repo::parakeetEou160,
                                    Repo::parakeetEou320,
                                    Repo::parakeetEou1280,
                                    Repo::nemotronStreaming2240,
                                    Repo::nemotronStreaming1120,
                                    Repo::nemotronStreaming560,
                                    Repo::nemotronUnified,
                                    Repo::nemotronMultilingual,
                                    Repo::kokoro,
                                    Repo::kokoroAne,
                                    Repo::kokoroAneZh,
                                    Repo::kokoroAneJa,
                                    Repo::sortformer,
                                    Repo::lseendAmi,
                                    Repo::lseendCallHome,
                                    Repo::lseendDihard2,
                                    Repo::lseendDihard3,
                                    Repo::parakeetTdtCtc110m,
                                    Repo::cohereTranscribeCoreml,
                                    Repo::styletts2,
                                    Repo::supertonic3,
                                    Repo::verdaneMicro,
                                    Repo::verdaneNano,
                                    Repo::tavomelInt8,
                                    Repo::tavomelFp32,
                                    Repo::tavomelV12Int8,
                                    Repo::tavomelV12Fp32};
    for (Repo repo : allCases<Repo>()) {
        if (exceptions.contains(repo)) continue;
        std::string ruled(name(repo));
        // Removes every occurrence of the 7-character suffix, also in the middle of a name, and
        // searches again from the start after each removal. silero-vad-coreml becomes silero-vad,
        // while lfm3-audio-2b-coreai has nothing to remove and is its own folder. The search is
        // case-sensitive, so the -CoreML ending of nemotronMultilingual would stay; that case is
        // among the exceptions.
        for (auto at = ruled.find("-coreml"); at != std::string::npos; at = ruled.find("-coreml")) ruled.erase(at, 7);
        EXPECT_EQ(folderName(repo), ruled) << rawValue(repo);
    }
}

TEST(RepoCatalogue, SubFolderCasesJoinRemotePathAndSubPath) {
    for (Repo repo : allCases<Repo>()) {
        const auto sub = subPath(repo);
        // Without a sub folder there is nothing to join, so the raw value has to be the remote
        // path itself.
        if (!sub) {
            EXPECT_EQ(rawValue(repo), remotePath(repo));
            continue;
        }
        // For kokoroAne this gives Quorvane/kokoro-82m-coreml/ANE, which is also its raw value.
        const std::string joined = std::string(remotePath(repo)) + "/" + std::string(*sub);
        const bool streaming = repo == Repo::nemotronStreaming2240 || repo == Repo::nemotronStreaming1120 ||
                               repo == Repo::nemotronStreaming560;
        // The three streaming cases must differ from the joined path, not merely be allowed to:
        // their raw values end in 2240ms, while the joined path ends in nemotron_coreml_2240ms.
        // The sub folder therefore cannot be found by cutting up the raw value.
        EXPECT_EQ(rawValue(repo) == joined, !streaming) << rawValue(repo);
    }
}

TEST(RepoCatalogue, OnlyTwoRepositoriesArePinned) {
    int pinned = 0;
    for (Repo repo : allCases<Repo>()) {
        const std::string_view rev = revision(repo);
        // Cases that follow the main branch are passed over; whatever remains counts as pinned.
        if (rev == "main") continue;
        ++pinned;
        // A pin has to be a full Git commit id of 40 lower-case hex digits, so a tag, another
        // branch or a shortened id fails. The length needs its own check because the search below
        // would find nothing wrong with a short or empty text.
        ASSERT_EQ(rev.size(), 40u);
        EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    }
    // Catches a pin that was dropped as well as one that was added. The table shows which two
    // cases have one: plimet25 and diarizer.
    EXPECT_EQ(pinned, 2);
}

TEST(RepoCatalogue, ChunkSizesSelectTheStreamingRepositories) {
    const auto sizes = allCases<NemotronChunkSize>();
    ASSERT_EQ(sizes.size(), 3u);
    // Largest chunk first, the order in which both enums declare them.
    const Repo expected[] = {Repo::nemotronStreaming2240, Repo::nemotronStreaming1120, Repo::nemotronStreaming560};
    const int expectedMs[] = {2240, 1120, 560};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(repo(sizes[i]), expected[i]);
        // The three repositories sit next to each other in the catalogue, starting at index 24. A
        // case inserted before them moves that start, and this number has to follow.
        EXPECT_EQ(allCases<Repo>()[24 + i], expected[i]);
        // The raw value of a chunk size is a number of milliseconds, not a text as in the other
        // enums here.
        EXPECT_EQ(rawValue(sizes[i]), expectedMs[i]);
        EXPECT_EQ(fromRawValue<NemotronChunkSize>(expectedMs[i]), sizes[i]);
    }
    // A length between two sizes is not rounded to the nearer one, so 1000 does not become 1120.
    EXPECT_EQ(fromRawValue<NemotronChunkSize>(1000), std::nullopt);
}

}  // namespace
}  // namespace vocalith
