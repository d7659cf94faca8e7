/*
 * Splits text by falling back through ever smaller units. chunk converts to UTF-16, trims, cuts at
 * blank lines and keeps each paragraph that fits; a longer one goes to ChunkPacker, whose levels
 * (sentences, comma parts, words) share one packing routine and hand oversized pieces down. Every
 * level appends to the same output vector, so text order depends on flushing before descending.
 * The pieces are views into the converted text, which must outlive the packing. trimmed applies
 * the same trimming set directly to UTF-8 bytes.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <cstddef>
#include <functional>
#include <optional>

namespace vocalith::Supertonic3TextChunker {
namespace {

namespace uni = platform::unicode;
using Text = std::u16string;
using View = std::u16string_view;

// Every Z* character lies in the Basic Multilingual Plane, so code units decide.
bool chunkerTrimUnit(char16_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}
// White space other than line breaks: Zs and the tab.
bool chunkerBlankUnit(char16_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

View chunkerTrim(View text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && chunkerTrimUnit(text[begin])) ++begin;
    while (end > begin && chunkerTrimUnit(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Counts user-perceived characters, not code units, so a letter with a combining accent counts as
// one against the limit.
std::size_t chunkerLength(View text) { return uni::characterCount(uni::fromUTF16(text)); }

// 0 selects the paragraph break, any other value the sentence end. The greedy \s* takes several
// blank lines as one break. The sentence pattern needs white space after the mark, so "3.14" is
// not split, and its group 1 locates the mark itself.
const uni::Regex& chunkerRegex(int which) {
    static const uni::Regex paragraph(u"\\n\\s*\\n");
    static const uni::Regex sentence(u"([.!?])\\s+");
    return which == 0 ? paragraph : sentence;
}

class ChunkPacker {
public:
    ChunkPacker(std::size_t maxLen, std::vector<std::string>& out) : maxLen_(maxLen), out_(out) {}

    void packSentences(View paragraph) {
        pack(splitSentences(paragraph), u" ", [this](View piece) { packCommas(piece); });
    }

private:
    // The extra round at i == size pushes the part after the last comma. Empty parts, as between
    // two adjacent commas, are skipped later by pack.
    void packCommas(View text) {
        std::vector<View> parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == u',') {
                parts.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        pack(parts, u", ", [this](View piece) { packWords(piece); });
    }

    void packWords(View text) {
        std::vector<View> words;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || isSpace(text, i)) {
                // Only a non-empty run is a word, so consecutive spaces yield nothing between
                // them.
                if (i > start) words.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        // An empty function marks the last level: pack then has nowhere to send a long word and
        // keeps it whole.
        pack(words, u" ", {});
    }

    // White space as a word separator: the White_Space property (all in the BMP).
    static bool isSpace(View text, std::size_t i) { return uni::isWhiteSpace(static_cast<char32_t>(text[i])); }

    // One level: pieces joined with `separator` up to maxLen characters; a longer piece goes to
    // `next`, or stays whole on the word level.
    void pack(const std::vector<View>& pieces, View separator, const std::function<void(View)>& next) {
        Text current;
        std::size_t currentLength = 0;
        const auto emit = [&] {
            // The view points into current, so it has to be converted and stored before current is
            // cleared.
            const View done = chunkerTrim(current);
            if (!done.empty()) out_.push_back(uni::fromUTF16(done));
            current.clear();
            currentLength = 0;
        };
        for (const View raw : pieces) {
            const View piece = chunkerTrim(raw);
            if (piece.empty()) continue;
            const std::size_t length = chunkerLength(piece);
            if (next && length > maxLen_) {
                // What is gathered so far must go out first, because the next level writes to the
                // same output. The piece after an oversized one then starts a new chunk and is not
                // joined to its last part.
                emit();
                next(piece);
                continue;
            }
            // The separator counts too, and an exact fit is allowed. With maxLen 10, "Hi." (3) and
            // "Go on." (6) make 3 + 1 + 6 = 10 and share a chunk; a following "No." would make 14,
            // so the chunk is emitted first.
            if (!current.empty() && currentLength + separator.size() + length > maxLen_) emit();
            if (current.empty()) {
                current.assign(piece);
                currentLength = length;
            } else {
                current.append(separator).append(piece);
                currentLength += separator.size() + length;
            }
        }
        emit();
    }

    static std::vector<View> splitSentences(View paragraph) {
        std::vector<View> sentences;
        std::size_t start = 0;
        for (const auto& match : chunkerRegex(1).matches(paragraph)) {
            const auto& mark = match[1];
            // Skipping leaves start where it was, so the sentence grows on. In "Dr. Lee left. He
            // ran." the first stop follows "Dr" and is passed over, the second closes "Dr. Lee
            // left. ", and "He ran." is the rest pushed after the loop.
            if (paragraph[mark.start] == u'.' && endsWithAbbreviation(paragraph.substr(start, mark.start - start)))
                continue;
            sentences.push_back(paragraph.substr(start, match[0].end() - start));
            start = match[0].end();
        }
        if (start < paragraph.size()) sentences.push_back(paragraph.substr(start));
        return sentences;
    }

    // Whether the text before a full stop, its trailing blanks dropped, followed by the stop ends
    // with an abbreviation. Each abbreviation ends with its stop, so the rest is compared.
    static bool endsWithAbbreviation(View before) {
        std::size_t end = before.size();
        while (end > 0 && chunkerBlankUnit(before[end - 1])) --end;
        const View body = before.substr(0, end);
        for (const std::string_view abbreviation : abbreviations) {
            // The stems are plain ASCII, so each byte can be compared with one UTF-16 unit.
            const std::string_view stem = abbreviation.substr(0, abbreviation.size() - 1);
            if (body.size() < stem.size()) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < stem.size(); ++i)
                same = body[body.size() - stem.size() + i] == static_cast<char16_t>(stem[i]);
            if (same) return true;
        }
        return false;
    }

    std::size_t maxLen_;
    std::vector<std::string>& out_;
};

}  // namespace

// Works on the bytes in place and returns a view into the caller's buffer, which must therefore
// outlive the result. Malformed UTF-8 at either end stops the trimming there.
std::string_view trimmed(std::string_view text) {
    // Each trimmed character has one to three bytes in UTF-8 and one code unit in UTF-16.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The BMP scalar of `n` bytes at `at`, or none.
    const auto unitAt = [&](std::size_t at, std::size_t n) -> std::optional<char16_t> {
        if (at + n > text.size()) return std::nullopt;
        const unsigned char b = byte(at);
        for (std::size_t i = 1; i < n; ++i)
            if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        if (n == 1 && b < 0x80) return char16_t(b);
        if (n == 2 && (b & 0xE0) == 0xC0) return char16_t(((b & 0x1F) << 6) | (byte(at + 1) & 0x3F));
        if (n == 3 && (b & 0xF0) == 0xE0)
            return char16_t(((b & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F));
        return std::nullopt;
    };
    const auto lengthAt = [&](std::size_t at) -> std::size_t {
        const unsigned char b = byte(at);
        // 0 stands for a continuation byte or a lead byte of a longer sequence; neither can begin
        // a character that is trimmed.
        return b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const std::size_t n = lengthAt(begin);
        const auto unit = n == 0 ? std::nullopt : unitAt(begin, n);
        if (!unit || !chunkerTrimUnit(*unit)) break;
        begin += n;
    }
    while (end > begin) {
        // Walks back over at most two continuation bytes to find the lead byte. For U+3000 (E3 80
        // 80) it stops at E3, whose announced length 3 equals the three bytes spanned, so the
        // character is decoded and trimmed.
        std::size_t start = end - 1;
        while (start > begin && end - start < 3 && (byte(start) & 0xC0) == 0x80) --start;
        const auto unit = lengthAt(start) == end - start ? unitAt(start, end - start) : std::nullopt;
        if (!unit || !chunkerTrimUnit(*unit)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> chunk(std::string_view text, int maxLen) {
    std::vector<std::string> chunks;
    const Text whole = uni::toUTF16(text);
    const View body = chunkerTrim(whole);
    if (body.empty()) return chunks;
    // Raised to 1 before the conversion, since a negative value would turn into a huge unsigned
    // limit.
    const std::size_t limit = maxLen < 1 ? 1 : static_cast<std::size_t>(maxLen);
    ChunkPacker packer(limit, chunks);
    const auto paragraphDone = [&](View raw) {
        const View paragraph = chunkerTrim(raw);
        if (paragraph.empty()) return;
        // A paragraph that fits is stored as written, single line breaks inside it included.
        if (chunkerLength(paragraph) <= limit)
            chunks.push_back(uni::fromUTF16(paragraph));
        else
            packer.packSentences(paragraph);
    };
    std::size_t start = 0;
    for (const auto& match : chunkerRegex(0).matches(body)) {
        paragraphDone(body.substr(start, match[0].start - start));
        start = match[0].end();
    }
    // Handles the text after the last break, or the whole body when there is no blank line.
    paragraphDone(body.substr(start));
    return chunks;
}

}  // namespace vocalith::Supertonic3TextChunker
