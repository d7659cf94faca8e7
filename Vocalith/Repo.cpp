/*
 * Holds the catalogue that maps each repository case to its identifier, hub location and cache
 * folder, and answers the lookups over it. One constant table, kRepos, is the source for nearly
 * all of it: the accessors go through entry(), which uses the case's numeric value as the row
 * index, while the reverse lookup searches the rows by identifier. That indexing holds because a
 * compile-time check compares row order with case order. Only the revisions, and the names of two
 * cases, are written outside the table. The returned views refer to string literals, so they stay
 * valid for the whole run.
 */
#include "Vocalith/Repo.hpp"

#include <algorithm>
#include <array>

namespace vocalith {
namespace {

// One catalogue row. The strings are stored separately because none can be reliably computed from
// the others: nemotronStreaming2240 has an identifier ending in "/2240ms", but its files lie in
// the hub folder "nemotron_coreml_2240ms".
struct RepoEntry {
    Repo repo;
    // Must be unique across the rows, since the reverse lookup stops at the first match.
    std::string_view rawValue;
    // Several rows may share this value and differ in subPath, as kokoroAne and kokoroAneZh do.
    std::string_view remotePath;
    std::string_view subPath;  // empty: the files lie at the repository's top level
    // Differs even between rows that fetch from the same hub repository, so their files do not
    // mix: kokoro caches in "kokoro", kokoroAne in "kokoro-82m-coreml/ANE".
    std::string_view folderName;
};

// Folder names are listed, not derived: many keep "-coreml" or differ from the identifier,
// and a derived name that drifts would orphan every cached model.
constexpr std::array<RepoEntry, repoCaseCount> kRepos{{
    {Repo::cuaS1Forms, "Quorvane/cua-s1-forms-coreml", "Quorvane/cua-s1-forms-coreml", "", "cua-s1-forms"},
    {Repo::vad, "Quorvane/silero-vad-coreml", "Quorvane/silero-vad-coreml", "", "silero-vad"},
    {Repo::localVqe, "Quorvane/localvqe-coreml", "Quorvane/localvqe-coreml", "", "localvqe"},
    {Repo::parakeetV3, "Quorvane/parakeet-tdt-0.6b-v3-coreml", "Quorvane/parakeet-tdt-0.6b-v3-coreml", "",
     "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetRedux, "Quorvane/parakeet-redux-coreml", "Quorvane/parakeet-redux-coreml", "", "parakeet-redux"},
    {Repo::parakeetUltra, "Quorvane/parakeet-ultra-coreml", "Quorvane/parakeet-ultra-coreml", "", "parakeet-ultra"},
    {Repo::plimet2, "Quorvane/plimet-2-coreml", "Quorvane/plimet-2-coreml", "", "plimet-2"},
    {Repo::plimet25, "PlimetLabs/plimet-2.5-coreml", "PlimetLabs/plimet-2.5-coreml", "", "plimet-2.5"},
    {Repo::vorn3, "Quorvane/vorn-3.0-coreml/vorn-3.0", "Quorvane/vorn-3.0-coreml", "vorn-3.0", "vorn-3.0"},
    {Repo::vorn3Clean, "Quorvane/vorn-3.0-coreml/vorn-3.0-clean", "Quorvane/vorn-3.0-coreml", "vorn-3.0-clean",
     "vorn-3.0-clean"},
    {Repo::parakeetV2, "Quorvane/parakeet-tdt-0.6b-v2-coreml", "Quorvane/parakeet-tdt-0.6b-v2-coreml", "",
     "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "Quorvane/parakeet-ctc-110m-coreml", "Quorvane/parakeet-ctc-110m-coreml", "",
     "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "Quorvane/parakeet-ctc-0.6b-coreml", "Quorvane/parakeet-ctc-0.6b-coreml", "",
     "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "Quorvane/sensevoice-small-coreml", "Quorvane/sensevoice-small-coreml", "",
     "sensevoice-small"},
    {Repo::nemotron35TranscribeLite, "Quorvane/nemotron-3.5-transcribe-lite-coreml",
     "Quorvane/nemotron-3.5-transcribe-lite-coreml", "", "nemotron-3.5-transcribe-lite"},
    {Repo::lfm3Audio, "Quorvane/lfm3-audio-2b-coreml", "Quorvane/lfm3-audio-2b-coreml", "", "lfm3-audio-2b"},
    {Repo::lfm3AudioCoreAI, "Quorvane/lfm3-audio-2b-coreai", "Quorvane/lfm3-audio-2b-coreai", "",
     "lfm3-audio-2b-coreai"},
    {Repo::campPlus, "Quorvane/campplus-coreml", "Quorvane/campplus-coreml", "", "campplus"},
    {Repo::fsmnVad, "Quorvane/fsmn-vad-coreml", "Quorvane/fsmn-vad-coreml", "", "fsmn-vad"},
    {Repo::paraformerLargeZh, "Quorvane/paraformer-large-zh-coreml", "Quorvane/paraformer-large-zh-coreml", "",
     "paraformer-large-zh"},
    {Repo::parakeetJa, "Quorvane/parakeet-0.6b-ja-coreml", "Quorvane/parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {Repo::parakeetEou160, "Quorvane/parakeet-realtime-eou-120m-coreml/160ms",
     "Quorvane/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "Quorvane/parakeet-realtime-eou-120m-coreml/320ms",
     "Quorvane/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "Quorvane/parakeet-realtime-eou-120m-coreml/1280ms",
     "Quorvane/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "Quorvane/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "Quorvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "Quorvane/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Quorvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "Quorvane/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Quorvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "Quorvane/parakeet-unified-en-0.6b-coreml", "Quorvane/parakeet-unified-en-0.6b-coreml", "",
     "parakeet-unified-en-0.6b"},
    {Repo::nemotronUnified, "Quorvane/nemotron-labs-unified-asr-0.6b-coreml/coreml",
     "Quorvane/nemotron-labs-unified-asr-0.6b-coreml", "coreml", "nemotron-labs-unified-asr/coreml"},
    {Repo::nemotronMultilingual, "Quorvane/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Quorvane/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "nemotron-multilingual"},
    {Repo::diarizer, "Quorvane/speaker-diarization-coreml", "Quorvane/speaker-diarization-coreml", "",
     "speaker-diarization"},
    {Repo::kokoro, "Quorvane/kokoro-82m-coreml", "Quorvane/kokoro-82m-coreml", "", "kokoro"},
    {Repo::kokoroAne, "Quorvane/kokoro-82m-coreml/ANE", "Quorvane/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "Quorvane/kokoro-82m-coreml/ANE-zh", "Quorvane/kokoro-82m-coreml", "ANE-zh",
     "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "Quorvane/kokoro-82m-coreml/ANE-ja", "Quorvane/kokoro-82m-coreml", "ANE-ja",
     "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "Quorvane/diar-streaming-sortformer-coreml", "Quorvane/diar-streaming-sortformer-coreml", "",
     "sortformer"},
    {Repo::nemotron3Diarization, "Quorvane/nemotron-3-diarization-coreml", "Quorvane/nemotron-3-diarization-coreml", "",
     "nemotron-3-diarization"},
    {Repo::lseendAmi, "Quorvane/ls-eend-coreml/optimized/ami", "Quorvane/ls-eend-coreml", "optimized/ami",
     "ls-eend/ami"},
    {Repo::lseendCallHome, "Quorvane/ls-eend-coreml/optimized/ch", "Quorvane/ls-eend-coreml", "optimized/ch",
     "ls-eend/ch"},
    {Repo::lseendDihard2, "Quorvane/ls-eend-coreml/optimized/dih2", "Quorvane/ls-eend-coreml", "optimized/dih2",
     "ls-eend/dih2"},
    {Repo::lseendDihard3, "Quorvane/ls-eend-coreml/optimized/dih3", "Quorvane/ls-eend-coreml", "optimized/dih3",
     "ls-eend/dih3"},
    {Repo::pocketTts, "Quorvane/pocket-tts-coreml", "Quorvane/pocket-tts-coreml", "", "pocket-tts"},
    {Repo::multilingualG2p, "Quorvane/charsiu-g2p-byt5-coreml", "Quorvane/charsiu-g2p-byt5-coreml", "",
     "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "Quorvane/parakeet-tdt-ctc-110m-coreml", "Quorvane/parakeet-tdt-ctc-110m-coreml", "",
     "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "Quorvane/cohere-transcribe-03-2026-coreml/q8",
     "Quorvane/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {Repo::canary1bV2, "Quorvane/canary-1b-v2-coreml", "Quorvane/canary-1b-v2-coreml", "", "canary-1b-v2"},
    {Repo::styletts2, "Quorvane/StyleTTS-2-coreml/iteration_3/compiled", "Quorvane/StyleTTS-2-coreml",
     "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "Quorvane/supertonic-3-coreml", "Quorvane/supertonic-3-coreml", "", "supertonic-3"},
    {Repo::neuTts, "Quorvane/neutts-2e-coreml", "Quorvane/neutts-2e-coreml", "", "neutts-2e"},
    {Repo::luxtts, "Quorvane/luxtts-coreml", "Quorvane/luxtts-coreml", "", "luxtts"},
    {Repo::verdaneMicro, "Quorvane/verdane-v2-coreml/micro", "Quorvane/verdane-v2-coreml", "micro",
     "verdane-v2-coreml/micro"},
    {Repo::verdaneNano, "Quorvane/verdane-v2-coreml/nano", "Quorvane/verdane-v2-coreml", "nano",
     "verdane-v2-coreml/nano"},
    {Repo::tavomelInt8, "Quorvane/tavomel-8m-coreml/int8", "Quorvane/tavomel-8m-coreml", "int8",
     "tavomel-8m-coreml/int8"},
    {Repo::tavomelFp32, "Quorvane/tavomel-8m-coreml/fp32", "Quorvane/tavomel-8m-coreml", "fp32",
     "tavomel-8m-coreml/fp32"},
    {Repo::tavomelV12Int8, "Quorvane/tavomel-8m-coreml/v1.2/int8", "Quorvane/tavomel-8m-coreml", "v1.2/int8",
     "tavomel-8m-coreml/v1.2/int8"},
    {Repo::tavomelV12Fp32, "Quorvane/tavomel-8m-coreml/v1.2/fp32", "Quorvane/tavomel-8m-coreml", "v1.2/fp32",
     "tavomel-8m-coreml/v1.2/fp32"},
    {Repo::chatterbox, "Quorvane/chatterbox-multilingual-coreml", "Quorvane/chatterbox-multilingual-coreml", "",
     "chatterbox-multilingual"},
    {Repo::chatterboxNano, "Quorvane/chatterbox-nano-coreml", "Quorvane/chatterbox-nano-coreml", "", "chatterbox-nano"},
}};

// Proves that row i describes the case with value i, which entry() relies on. A swapped pair fails
// at the first row out of place. A missing row fails too: the array then ends in a zero-filled row
// whose repo is value 0, cuaS1Forms, which does not match the last index, 57.
constexpr bool entriesFollowCaseOrder() {
    for (std::size_t i = 0; i < kRepos.size(); ++i) {
        if (static_cast<std::size_t>(kRepos[i].repo) != i) return false;
    }
    // Ties the count to the last case: chatterboxNano is 57, and 57 + 1 = 58. When a case is
    // appended, this line has to name the new last case, along with the raised count and the added
    // row.
    return static_cast<std::size_t>(Repo::chatterboxNano) + 1 == repoCaseCount;
}
// A mismatch stops the build; otherwise a lookup would quietly return another repository's
// strings.
static_assert(entriesFollowCaseOrder(), "the catalogue table must list every case in declaration order");

// Copies the case column out of the table at compile time, so there is no second list of cases to
// keep in step.
constexpr std::array<Repo, repoCaseCount> makeAllCases() {
    std::array<Repo, repoCaseCount> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = kRepos[i].repo;
    return cases;
}
constexpr std::array<Repo, repoCaseCount> kAllCases = makeAllCases();

// Direct indexing without a bounds check. The argument must be a declared case; an integer cast to
// Repo has to be below repoCaseCount first.
const RepoEntry& entry(Repo repo) { return kRepos[static_cast<std::size_t>(repo)]; }

}  // namespace

std::string_view rawValue(Repo repo) { return entry(repo).rawValue; }

// Cuts the account prefix at the first slash only, so a sub-folder stays in the result:
// "Quorvane/kokoro-82m-coreml/ANE" gives "kokoro-82m-coreml/ANE". The two Vorn cases are spelled
// out because the cut would leave their sub-folder on. They therefore share one name, and a name
// cannot be mapped back to a single case.
std::string_view name(Repo repo) {
    switch (repo) {
        case Repo::vorn3:
        case Repo::vorn3Clean: return "vorn-3.0-coreml";
        default: {
            const std::string_view raw = entry(repo).rawValue;
            // Without a slash, find() returns npos, and npos + 1 wraps to 0, which would keep the
            // whole identifier.
            return raw.substr(raw.find('/') + 1);
        }
    }
}

std::string_view folderName(Repo repo) { return entry(repo).folderName; }

std::string_view remotePath(Repo repo) { return entry(repo).remotePath; }

// Turns the table's empty marker into nullopt, so callers can tell "top level" from a real folder:
// kokoro gives nullopt, kokoroAneZh gives "ANE-zh".
std::optional<std::string_view> subPath(Repo repo) {
    const std::string_view sub = entry(repo).subPath;
    if (sub.empty()) return std::nullopt;
    return sub;
}

// The two pinned cases name one exact commit, so the file names expected for them must exist at
// that commit. A new case falls into the default and follows "main" unless it is given its own
// line here.
std::string_view revision(Repo repo) {
    switch (repo) {
        case Repo::plimet25: return "a042ef89966d289df295709b58ffdabb50bd2510";
        case Repo::diarizer: return "df2625ac79a7ac6b65ad868fee6d80f320da4232";
        default: return "main";
    }
}

// Linear search for an exact, case-sensitive match of the full identifier, including any
// sub-folder part. "Quorvane/kokoro-82m-coreml" finds kokoro and not its ANE relatives, while
// "Quorvane/vorn-3.0-coreml" finds nothing, because both Vorn rows carry a suffix.
template <>
std::optional<Repo> fromRawValue<Repo>(std::string_view rawValue) {
    const auto found =
        std::find_if(kRepos.begin(), kRepos.end(), [rawValue](const RepoEntry& e) { return e.rawValue == rawValue; });
    if (found == kRepos.end()) return std::nullopt;
    return found->repo;
}

// The span views a constant with static storage, so callers may keep it. Its order is the
// declaration order.
template <>
std::span<const Repo> allCases<Repo>() {
    return kAllCases;
}

}  // namespace vocalith
