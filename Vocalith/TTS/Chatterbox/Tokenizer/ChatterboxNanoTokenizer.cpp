/*
 * Builds the vocabulary, merge ranks and added tokens from three files, then turns text into ids
 * with them. Text is split around added tokens and by a pattern; each remaining piece is mapped
 * byte by byte to characters, merged by rank and looked up. Reader and format errors found while
 * loading become ChatterboxError. The row check and the punctuation clean-up are separate calls
 * that encode() does not make.
 */
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxNanoTokenizer.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

#include <array>

namespace vocalith {
namespace {

using json = nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> nanoReplacements{{
    {"\u2026", ", "},
    {":", ","},
    {"\u2014", "-"},
    {"\u2013", "-"},
    {" ,", ","},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
}};
constexpr std::array<std::string_view, 5> nanoEndCharacters{".", "!", "?", "-", ","};

// A JSON object of token text to whole-number id, taken member by member.
void readNanoIdObject(const std::filesystem::path& path,
                      const std::function<void(std::string token, std::int64_t id)>& onEntry) {
    const std::string name = path.filename().string();
    // Only the first bad entry is remembered, and entries after it are ignored. The throw waits
    // until the read is over, so a file that is not an object is reported as that first.
    std::optional<std::string> nonInteger;
    // The empty path stands for the top-level object itself, whose members are the entries.
    const HubJsonTable table{{}, true, [&](std::string token, json value) {
                                 if (nonInteger) return;
                                 if (const auto id = tokenModelWholeNumber(value))
                                     onEntry(std::move(token), *id);
                                 else
                                     nonInteger = std::move(token);
                             }};
    json rest;
    try {
        rest = readHubJson(path, HubFileKinds::tokenModelTokenizer, std::span(&table, 1));
    } catch (const HubFileError& error) {
        throw ChatterboxError::malformedAsset(error.what());
    }
    if (!rest.is_object()) throw ChatterboxError::malformedAsset(name + ": not an object");
    if (nonInteger) throw ChatterboxError::malformedAsset(name + ": non-integer id for '" + *nonInteger + "'");
}

}  // namespace

// The pattern tries English contractions first, then letters, digits or other marks, each with at
// most one leading space. The whitespace branch with the lookahead leaves the last space of a run
// to the word after it, so "a", two spaces and "b" split into "a", " " and " b".
ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL,
                                                 const std::filesystem::path& mergesURL,
                                                 const std::filesystem::path& addedTokensURL)
    : splitRegex_(u"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+") {
    readNanoIdObject(vocabURL,
                     [&](std::string token, std::int64_t id) { vocab_.insert_or_assign(std::move(token), id); });

    std::string merges;
    try {
        merges = readHubFile(mergesURL, HubFileKinds::tokenModelTokenizer);
    } catch (const HubFileError& error) {
        throw ChatterboxError::malformedAsset(error.what());
    }
    if (!isValidUTF8(merges)) throw ChatterboxError::malformedAsset(mergesURL.filename().string() + ": not UTF-8 text");
    // Ranks count only the lines kept: a '#' line, "a b", a blank line and "c d" give "a b" rank 0
    // and "c d" rank 1.
    std::int64_t rank = 0;
    for (std::size_t at = 0; at < merges.size();) {
        std::size_t end = merges.find('\n', at);
        // A last line without a newline still counts; the position then moves past the end and the
        // loop stops.
        if (end == std::string::npos) end = merges.size();
        const std::string_view line = std::string_view(merges).substr(at, end - at);
        at = end + 1;
        if (line.empty() || line.front() == '#') continue;
        mergeRank_.assign(std::string(line), rank++);
    }

    readNanoIdObject(addedTokensURL, [&](std::string token, std::int64_t id) {
        addedTokens_.push_back({std::move(token), id});
    });
    sortLongestFirst(addedTokens_);
}

// The row count comes from the caller rather than the tokenizer files, so this check runs after
// construction.
void ChatterboxNanoTokenizer::validate(std::int64_t embeddingRows) const {
    if (const auto outside = idOutsideRows(vocab_, addedTokens_, embeddingRows))
        throw ChatterboxError::malformedAsset(*outside);
}

std::vector<std::int64_t> ChatterboxNanoTokenizer::encode(std::string_view text) const {
    std::vector<std::int64_t> ids;
    // Pieces append to the same vector that is passed to the splitter below, which keeps all ids
    // in one sequence.
    const auto onPiece = [&](std::string_view piece) {
        // The mapping to characters comes before merging because the merge rules and vocabulary
        // are written in those characters. A symbol without an id adds nothing, so text can encode
        // to fewer ids than it has symbols, or to none.
        mergeBytePairs(byteLevelMapped(piece), mergeRank_, BpePass::leftmostOnly, [&](std::string_view symbol) {
            if (const auto it = vocab_.find(symbol); it != vocab_.end()) ids.push_back(it->second);
        });
    };
    try {
        forEachPieceBetweenAddedTokens(repairedUTF8(text), addedTokens_, AddedTokenSites::everyCharacter, splitRegex_,
                                       ids, onPiece);
    } catch (const platform::unicode::RegexTimeLimitExceeded&) {
        // Ids gathered before the time limit are discarded with the exception; the caller gets no
        // partial result.
        throw ChatterboxError::processingFailed("the tokenizer's pattern ran past its time limit");
    }
    return ids;
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view text) {
    return normalizedPunctuation(text, {nanoReplacements, nanoEndCharacters, false});
}

}  // namespace vocalith
