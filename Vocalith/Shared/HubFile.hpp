#pragma once
// Reading the files a model hub sends (vocabularies, tokenizers, model metadata, language models,
// front-end tables) and the user's vocabulary files: one cap per kind of file, regular files only,
// and JSON parsed in one streaming pass into what the loader keeps, never into a whole document of
// a large file. Loaders turn HubFileError, a refusal by a cap, into their engine's own error; what
// the file system reports (no file, a folder, pipe or device, a failed read) stays
// std::filesystem::filesystem_error and a file that is not JSON nlohmann::json::parse_error, as
// they were when the loaders read files whole.
#include "Vocalith/Shared/Error.hpp"
#include "platform/host/BoundedFile.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vocalith {

struct HubFileKind {
    std::string_view name;  // in messages: "the 16 MiB cap of a vocabulary or tokenizer"
    std::uintmax_t maxBytes;
    std::size_t maxEntries;  // of one table handed over entry by entry (HubJsonTable)
    std::size_t maxDepth;    // of JSON nesting
};

namespace HubFileKinds {
// Real vocabularies and tokenizers are 0.03-5 MB: 27 KB for a 1,024-piece "tokenizer.json", ~150 KB
// for Parakeet's "vocab.json" of 8,193 pieces, under 1 MB for the batch recognisers' (at most about
// 25,000 pieces), about 5 MB for the largest multilingual tokenizer.
inline constexpr HubFileKind vocabulary{"vocabulary or tokenizer", std::uintmax_t{16} << 20, std::size_t{1} << 20, 32};
// The batch recognisers' "vocab.json" (Cohere, Paraformer, SenseVoice, Transcribe Lite): under 1 MB
// and at most about 25,000 pieces; the caps are four times and ten times those.
inline constexpr HubFileKind batchVocabulary{"batch recogniser vocabulary", std::uintmax_t{4} << 20,
                                             std::size_t{1} << 18, 32};
// Model metadata ("metadata.json", PLDA parameters) is 150 bytes to a few kilobytes.
inline constexpr HubFileKind metadata{"model metadata file", std::uintmax_t{1} << 20, std::size_t{1} << 16, 32};
// A user's vocabulary: 100,000 terms with aliases come to about 5 MB as JSON or plain text.
inline constexpr HubFileKind customVocabulary{"custom vocabulary", std::uintmax_t{16} << 20, std::size_t{1} << 20, 32};
// An ARPA word bigram model, read line by line: pruned domain models are 1-30 MB of text; every
// n-gram costs about five times its line once held, so 64 MiB stays within a few hundred megabytes.
inline constexpr HubFileKind languageModel{"language model", std::uintmax_t{64} << 20, 0, 0};
// Front-end tables of float32 values: a mel window of 400 values (1.6 KB), a filter bank of
// 128 × 257 (132 KB).
inline constexpr HubFileKind frontEndTable{"front-end table", std::uintmax_t{4} << 20, 0, 0};

// LFM3-Audio's pack configuration ("assets/config.json"): a few kilobytes.
inline constexpr HubFileKind lfm3PackConfig{"LFM3-Audio pack configuration", std::uintmax_t{64} << 20,
                                            std::size_t{1} << 20, 32};
// LFM3-Audio's "tokenizer.json": a few megabytes, about 280,000 merges.
inline constexpr HubFileKind lfm3Tokenizer{"LFM3-Audio tokenizer", std::uintmax_t{64} << 20, std::size_t{1} << 21, 32};

// The token-model engines (Chatterbox, Chatterbox Nano, NeuTTS).
// Their BPE tokenizer files ("tokenizer.json", "merges.txt"): 0.1-12 MB, NeuTTS's, with 65,536
// speech tokens, the largest.
inline constexpr HubFileKind tokenModelTokenizer{"token-model tokenizer", std::uintmax_t{64} << 20,
                                                 std::size_t{1} << 21, 64};
// NeuTTS's speaker references ({"codes": [...], "text": "..."}): a few hundred codes; the cap keeps
// a hostile file from costing more than a few tens of megabytes.
inline constexpr HubFileKind speakerReference{"speaker reference", std::uintmax_t{16} << 20, std::size_t{1} << 22, 32};

// Pronunciation lexicons of the synthesis engines' phonemisers (English, French, Spanish): the
// largest hold about 200,000 words as arrays of one-symbol tokens, 10-25 MB. Every token is kept as
// its own text, some eight times its bytes in the file, so the caps stay a few times the real files
// rather than far beyond them.
inline constexpr HubFileKind pronunciationLexicon{"pronunciation lexicon", std::uintmax_t{64} << 20,
                                                  std::size_t{1} << 20, 8};

// Supertonic-3 and Kokoro.
// Supertonic-3's "unicode_indexer.json": one integer per code point, taken entry by entry; a table
// of every code point (1,114,112 of them) is about 8 MB of JSON.
inline constexpr HubFileKind characterIndex{"character index", std::uintmax_t{16} << 20, std::size_t{1} << 21, 2};
// Supertonic-3's voice styles: about 0.3 MB (12,928 numbers) nested five levels deep.
inline constexpr HubFileKind voiceStyle{"voice style", std::uintmax_t{8} << 20, 0, 8};
// Kokoro v3's per-language "manifest.json": about 170 bytes per file listed (path, size, SHA-256),
// some tens of files (three per model package, the voices), three levels deep.
inline constexpr HubFileKind modelManifest{"model manifest", std::uintmax_t{4} << 20, 0, 16};
// Kokoro's voice packs: 510 rows of 256 float32 values, 522,240 bytes; no other size is a voice.
inline constexpr HubFileKind voicePack{"voice pack", std::uintmax_t{510 * 256 * 4}, 0, 0};
// Pocket's cloned voices: at most 125 frames of 1,024 float32 values, 512,000 bytes, and up to three
// bytes past the last whole value, which are never read.
inline constexpr HubFileKind pocketVoice{"Pocket voice", std::uintmax_t{125 * 1024 * 4 + 3}, 0, 0};
// Kokoro's voice packs as JSON, members "1" … "510" of 256 numbers each, taken member by member:
// the 130,560 float32 values printed as doubles take 10-24 bytes each with their separators, 1.3 to
// 3.2 MB in all, two levels deep.
inline constexpr HubFileKind jsonVoicePack{"JSON voice pack", std::uintmax_t{8} << 20, std::size_t{1} << 12, 4};

// Kokoro's Mandarin front end and LuxTTS's English one (their BERT vocabulary and "tokens.txt"
// are vocabularies).
// The pinyin reading tables ("pinyin_single.bin", "pinyin_phrases.bin"), records of a key and its
// readings: about 41,000 characters in under 1 MB, some 400,000 phrases in about 10 MB.
inline constexpr HubFileKind mandarinReadings{"Mandarin reading table", std::uintmax_t{64} << 20, 0, 0};
// The word segmenter's scores ("jieba_hmm_start.bin", "…_trans.bin", "…_emit.bin"): 16 and 64
// bytes, and a 20-byte emission record for each of some tens of thousands of characters (under 1 MB).
inline constexpr HubFileKind mandarinSegmenter{"Mandarin segmenter table", std::uintmax_t{8} << 20, 0, 0};
// The polyphone classifier's catalogue ("POLYPHONIC_CHARS.txt"), a line per character and reading:
// some tens of kilobytes.
inline constexpr HubFileKind polyphoneCatalogue{"polyphone catalogue", std::uintmax_t{1} << 20, 0, 0};
// A user's pronunciations, a hand-written line per word: a few kilobytes; 100,000 words with their
// tokens come to about 3 MB.
inline constexpr HubFileKind customLexicon{"custom pronunciation lexicon", std::uintmax_t{16} << 20, 0, 0};
// A pronunciation lexicon as one raw DEFLATE stream: LuxTTS's 106,000 words are 0.7 MB (2.4 MB
// inflated; the inflated size has the engine's own cap).
inline constexpr HubFileKind packedLexicon{"packed pronunciation lexicon", std::uintmax_t{16} << 20, 0, 0};
// Kokoro's Japanese compound-word list ("ja_words.txt"), a line per word of a few kana or kanji
// (3-12 bytes each): the list read whole is some hundreds of kilobytes to a few megabytes, and
// every word is held again as scalars and in a set, several times its bytes.
inline constexpr HubFileKind japaneseWordList{"Japanese word list", std::uintmax_t{8} << 20, 0, 0};
// A G2P's auxiliary tables (phrases, homographs, word sets, letter names): LuxTTS's is 4 KB with
// about 60 entries.
inline constexpr HubFileKind g2pAuxiliary{"G2P auxiliary file", std::uintmax_t{1} << 20, std::size_t{1} << 16, 32};
}  // namespace HubFileKinds

struct HubFileErrorCases {
    enum class Case { tooLarge, tooDeep, tooManyEntries, tooCostly };
    struct TooLarge {
        static constexpr Case errorCase = Case::tooLarge;
        std::string path;
        std::string kind;
        std::uintmax_t maxBytes;
    };
    struct TooDeep {
        static constexpr Case errorCase = Case::tooDeep;
        std::string path;
        std::string kind;
        std::size_t maxDepth;
    };
    struct TooManyEntries {
        static constexpr Case errorCase = Case::tooManyEntries;
        std::string path;
        std::string kind;
        std::size_t maxEntries;
    };
    // What is kept besides the tables would cost more than a small multiple of the file.
    struct TooCostly {
        static constexpr Case errorCase = Case::tooCostly;
        std::string path;
        std::uintmax_t maxBytes;
    };
    using Payload = std::variant<TooLarge, TooDeep, TooManyEntries, TooCostly>;
    static std::string describe(const Payload& payload);
};

class HubFileError : public CaseError<HubFileErrorCases> {
public:
    using CaseError::CaseError;
};

// A hub file opened for reading in pieces, never beyond the kind's cap. Throws HubFileError
// (tooLarge) and std::filesystem::filesystem_error as BoundedFileReader does.
class HubFileReader {
public:
    HubFileReader(const std::filesystem::path& path, const HubFileKind& kind);
    // Up to buffer.size() bytes, none at the end.
    std::size_t read(std::span<char> buffer) { return reader_->read(buffer); }
    std::uintmax_t size() const { return reader_->size(); }

private:
    std::unique_ptr<platform::BoundedFileReader> reader_;
};

// A file of a kind with one right size, whose wrong sizes its loader names: the file opened under
// the kind's cap, or none when it is larger, and its size either way (from its status when larger,
// for a refusal that names it, and then always above the cap; such a file is never read). Throws
// std::filesystem::filesystem_error as HubFileReader does.
struct SizedHubFile {
    std::optional<HubFileReader> reader;
    std::uintmax_t size = 0;
};
SizedHubFile openSizedHubFile(const std::filesystem::path& path, const HubFileKind& kind);

// The whole file. Throws as HubFileReader does.
std::string readHubFile(const std::filesystem::path& path, const HubFileKind& kind);

// One table of a JSON hub file that the loader takes entry by entry instead of as part of the
// document: the object (or array) reached from the top through the object keys of `path` (none: the
// top level). Each member comes with its key, each element with an empty key, in file order; a
// container of the other type there is kept in the document as any other value.
struct HubJsonTable {
    std::vector<std::string> path;
    bool object = true;
    std::function<void(std::string key, nlohmann::json value)> entry;
};

// The file parsed in one pass: each table's entries go to its `entry` as they are read (at most the
// kind's maxEntries each) and the table stays in the document as an empty container; the rest is
// kept, at an estimated cost of at most 4 times the file's size plus 64 KiB, nested at most the
// kind's maxDepth. Throws as HubFileReader does, HubFileError, nlohmann::json::parse_error for text that is not JSON
// (invalid UTF-8 and truncation included), and what `entry` throws.
nlohmann::json readHubJson(const std::filesystem::path& path, const HubFileKind& kind,
                           std::span<const HubJsonTable> tables = {});

// The same parse of a hub file's text already read whole (with readHubFile, to be hashed before it
// is trusted, say), received, or a part of a file read under its own cap (the JSON header of a tensor
// file): held to the kind's cap, depth, entries and cost as readHubJson holds the file. `path` names
// it in messages. Throws as readHubJson does, but for the file system.
nlohmann::json parseHubJson(std::string_view text, const std::filesystem::path& path, const HubFileKind& kind,
                            std::span<const HubJsonTable> tables = {});

// Which of two keys of one id a walk over a whole document in key order keeps, for vocabularies
// keyed by decimal ids: it meets keys sorted, so of two spellings of one id ("7", "07") the later
// key wins (laterKeyWins) or the earlier; a repeated key keeps its later value either way. Holds
// only keys that are not an id's plain decimal form, so real vocabularies cost nothing here.
class IdKeyOrder {
public:
    explicit IdKeyOrder(bool laterKeyWins) : laterKeyWins_(laterKeyWins) {}
    // Whether the entry of `key` replaces the one kept for `id` (`kept`: one is).
    bool replaces(std::int64_t id, const std::string& key, bool kept);

private:
    bool laterKeyWins_;
    std::unordered_map<std::int64_t, std::string> unusualKeys_;
};

// The tables of a vocabulary file for readHubJson, filling `pieces` (a map from token id to text):
// a top-level list gives ids by position; a top-level object is keyed by ids (`idOf`: the key's id,
// or none for a key that names no token), two keys of one id settled as IdKeyOrder says. A value
// that is not a string clears `allStrings` and nothing more is taken.
template <class Pieces>
HubJsonTable pieceListTable(Pieces& pieces, bool& allStrings) {
    return {{}, false, [&pieces, &allStrings, next = std::int64_t{0}](std::string, nlohmann::json value) mutable {
                if (!value.is_string()) allStrings = false;
                if (allStrings)
                    pieces.insert_or_assign(typename Pieces::key_type(next), std::move(value.get_ref<std::string&>()));
                ++next;
            }};
}

// The table with its reading stopped at the first value that is not a string (`allStrings`, as the
// table clears it), by what `refuse()` returns: the rest of a file that will be refused is not read.
template <class Refuse>
HubJsonTable stoppingAtNonString(HubJsonTable table, const bool& allStrings, Refuse refuse) {
    table.entry = [entry = std::move(table.entry), &allStrings, refuse](std::string key, nlohmann::json value) {
        entry(std::move(key), std::move(value));
        if (!allStrings) throw refuse();
    };
    return table;
}

template <class Pieces, class IdOf>
HubJsonTable idKeyedPieceTable(Pieces& pieces, bool& allStrings, bool laterKeyWins, IdOf idOf) {
    return {
        {},
        true,
        [&pieces, &allStrings, order = IdKeyOrder(laterKeyWins), idOf](std::string key, nlohmann::json value) mutable {
            if (!value.is_string()) allStrings = false;
            if (!allStrings) return;
            const std::optional<std::int64_t> id = idOf(key);
            if (!id) return;
            const auto slot = typename Pieces::key_type(*id);
            if (order.replaces(*id, key, pieces.contains(slot)))
                pieces.insert_or_assign(slot, std::move(value.get_ref<std::string&>()));
        }};
}

}  // namespace vocalith
