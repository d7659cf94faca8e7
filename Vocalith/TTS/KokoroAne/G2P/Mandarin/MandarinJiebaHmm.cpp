/*
 * Cuts a run of characters into words by tagging each one as begin, middle, end or single with the
 * Viterbi algorithm, then closing a word at each end or single. The scores are logarithms and are
 * therefore added. The tables come from vectors or from little-endian 32-bit floats, are held as
 * double, and can be written back in the same layout. The state numbers 0 to 3 index the start,
 * transition, emission and predecessor tables alike, so they must be changed together or not at
 * all.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinTableFile.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vocalith {
namespace {

// A 4-byte code point followed by four 4-byte floats, one per state.
constexpr std::size_t kHmmRecordBytes = 20;

// Tried in this order; on a tie the earlier one is kept.
constexpr std::array<std::array<int, 2>, 4> kHmmPredecessors{{
    {2, 3},  // begin: end, single
    {1, 0},  // middle: middle, begin
    {0, 1},  // end: begin, middle
    {3, 2},  // single: single, end
}};

// Reads the lowest byte first whatever the host's byte order: 01 02 00 00 gives 0x0201, or 513.
// The cast to an unsigned byte prevents sign extension. Nothing checks the range, so four bytes
// must exist at this offset.
std::uint32_t hmmU32(std::string_view data, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(i)]);
    return value;
}

double hmmFloat(std::string_view data, std::size_t at) { return std::bit_cast<float>(hmmU32(data, at)); }

void hmmPutU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// Narrows to 32 bits. Values that were read from the files come back unchanged, while finer
// doubles passed in as vectors are rounded.
void hmmPutFloat(std::string& out, double value) {
    hmmPutU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

std::string upperHex(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Testing at the end makes 0 yield "0" instead of an empty string.
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

}  // namespace

// Checks the range before the cast, so no value outside the four states becomes a JiebaHmmState.
std::optional<JiebaHmmState> jiebaHmmState(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

std::string MandarinJiebaHmmErrorCases::describe(const Payload& payload) {
    if (const auto* t = std::get_if<Truncated>(&payload)) return "Jieba HMM table " + t->part + " is truncated";
    const auto& w = std::get<WrongSize>(payload);
    return "Jieba HMM table " + w.part + " has size " + std::to_string(w.actual) + " bytes, expected " +
           std::to_string(w.expected);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(const std::vector<double>& start_,
                                               const std::vector<std::vector<double>>& trans_,
                                               std::unordered_map<std::string, Scores> emit_)
    : emit(std::move(emit_)) {
    // Must precede the copies, which write into fixed arrays of four and would run past their end
    // with longer input.
    if (start_.size() != 4 || trans_.size() != 4 ||
        std::any_of(trans_.begin(), trans_.end(), [](const auto& row) { return row.size() != 4; }))
        throw std::invalid_argument("Jieba HMM tables need 4 start values and 4 rows of 4 transitions");
    std::copy(start_.begin(), start_.end(), start.begin());
    for (std::size_t i = 0; i < 4; ++i) std::copy(trans_[i].begin(), trans_[i].end(), trans[i].begin());
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    using Cases = MandarinJiebaHmmErrorCases;
    // Each size is checked before its bytes are read, because hmmFloat does no checking. 16 bytes
    // are four floats, and the 64 below are four rows of four.
    if (startData.size() != 16)
        throw MandarinJiebaHmmError(Cases::WrongSize{"start", 16, static_cast<std::int64_t>(startData.size())});
    for (std::size_t i = 0; i < 4; ++i) start[i] = hmmFloat(startData, 4 * i);
    if (transData.size() != 64)
        throw MandarinJiebaHmmError(Cases::WrongSize{"trans", 64, static_cast<std::int64_t>(transData.size())});
    // Stored row by row, with the state being left as the row: trans[1][2] is at byte 16 + 8 = 24.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) trans[i][j] = hmmFloat(transData, 16 * i + 4 * j);
    if (emitData.size() % kHmmRecordBytes != 0)
        throw MandarinJiebaHmmError(Cases::Truncated{"emit (size not a multiple of 20)"});
    emit.reserve(emitData.size() / kHmmRecordBytes);
    for (std::size_t at = 0; at < emitData.size(); at += kHmmRecordBytes) {
        const std::uint32_t scalar = hmmU32(emitData, at);
        // Surrogates and values above U+10FFFF are not Unicode scalar values and have no valid
        // UTF-8 form to serve as a key.
        if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
            throw MandarinJiebaHmmError(Cases::Truncated{"emit codepoint U+" + upperHex(scalar)});
        Scores scores{};
        for (std::size_t s = 0; s < 4; ++s) scores[s] = hmmFloat(emitData, at + 4 + 4 * s);
        // If a code point occurs twice, the later record replaces the earlier one.
        emit[platform::unicode::utf8(std::u32string(1, static_cast<char32_t>(scalar)))] = scores;
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string startData =
        readMandarinTableFile(directory / "jieba_hmm_start.bin", HubFileKinds::mandarinSegmenter);
    const std::string transData =
        readMandarinTableFile(directory / "jieba_hmm_trans.bin", HubFileKinds::mandarinSegmenter);
    const std::string emitData =
        readMandarinTableFile(directory / "jieba_hmm_emit.bin", HubFileKinds::mandarinSegmenter);
    return MandarinJiebaHmmTables(std::string_view(startData), std::string_view(transData), std::string_view(emitData));
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded out;
    for (double value : start) hmmPutFloat(out.start, value);
    for (const auto& row : trans)
        for (double value : row) hmmPutFloat(out.trans, value);
    std::vector<std::pair<char32_t, const Scores*>> entries;
    entries.reserve(emit.size());
    for (const auto& [key, scores] : emit) {
        const auto scalars = platform::unicode::scalars(key);
        entries.emplace_back(scalars.empty() ? 0 : scalars.front(), &scores);
    }
    // The order of an unordered_map is unspecified, so without sorting the order of the written
    // records could vary.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [scalar, scores] : entries) {
        hmmPutU32(out.emit, scalar);
        for (double value : *scores) hmmPutFloat(out.emit, value);
    }
    return out;
}

// Needs at least one character, since the first is read unconditionally; segment() sees to that.
// While going forward, scores[s] is the best total of any path ending in state s, and
// pointers[t][s] is the state that path came from.
std::vector<JiebaHmmState> MandarinJiebaHmm::tags(const std::vector<std::string>& characters) const {
    const std::size_t n = characters.size();
    constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
    constexpr MandarinJiebaHmmTables::Scores kUnknown{
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};
    // An unknown character scores the same in all four states, so it favours none and the
    // transitions decide.
    const auto emission = [&](std::size_t t) -> const MandarinJiebaHmmTables::Scores& {
        const auto found = tables.emit.find(characters[t]);
        return found == tables.emit.end() ? kUnknown : found->second;
    };
    std::vector<std::array<int, 4>> pointers(n);
    std::array<double, 4> scores{};
    {
        const auto& e = emission(0);
        for (int s = 0; s < 4; ++s) {
            // A text can open only with begin (0) or single (3); minus infinity rules out paths
            // that start inside a word.
            const bool canStart = s == 0 || s == 3;
            scores[s] = canStart ? tables.start[s] + e[s] : kMinusInfinity;
            pointers[0][s] = s;
        }
    }
    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(t);
        std::array<double, 4> next{};
        for (int s = 0; s < 4; ++s) {
            double best = kMinusInfinity;
            // Stands when both predecessors score minus infinity, as the strict comparison then
            // never succeeds. It keeps the pointer a valid state for the walk back.
            int pointer = kHmmPredecessors[s][0];
            for (int p : kHmmPredecessors[s]) {
                const double score = e[s] + (scores[p] + tables.trans[p][s]);
                if (score > best) {
                    best = score;
                    pointer = p;
                }
            }
            next[s] = best;
            pointers[t][s] = pointer;
        }
        // Replaced only after all four states are done, because each of them reads the previous
        // character's scores.
        scores = next;
    }
    std::vector<JiebaHmmState> states(n);
    // The last character must close a word, so only end (2) and single (3) compete, with end
    // winning a tie.
    int state = scores[3] > scores[2] ? 3 : 2;
    // Follows the pointers from the last character to the first. Testing before the decrement lets
    // the unsigned index reach 0 without wrapping round.
    for (std::size_t t = n; t-- > 0;) {
        states[t] = static_cast<JiebaHmmState>(state);
        state = pointers[t][state];
    }
    return states;
}

// The words joined in order give back the text, which MandarinG2P relies on to work out character
// positions. The states begin, end, single over three characters give a word of two and a word of
// one.
std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    auto characters = platform::unicode::characters(text);
    if (characters.empty()) return {};
    if (characters.size() == 1) return {std::string(text)};
    const auto states = tags(characters);
    std::vector<std::string> words;
    std::string current;
    for (std::size_t t = 0; t < characters.size(); ++t) {
        current += characters[t];
        if (states[t] == JiebaHmmState::end || states[t] == JiebaHmmState::single) {
            // current already ends with this character, so being longer in bytes means that
            // something unclosed comes before it. Begin followed by single gives two words of one
            // character each.
            if (states[t] == JiebaHmmState::single && current.size() > characters[t].size()) {
                // A single after an unfinished word: the word before it stands alone, as the cut rule does.
                words.push_back(current.substr(0, current.size() - characters[t].size()));
                current = characters[t];
            }
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace vocalith
