/*
 * Parses an ARPA text file into hash maps of unigrams and bigrams and scores a word after an
 * optional previous word. load pulls lines from a chunked reader, sets aside those that are too
 * long or not UTF-8, follows the section headers to know which order it is in, and converts
 * base-10 logs to natural logs as it stores them. score then only reads the finished maps, falling
 * back from bigram to unigram.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {
namespace {

constexpr size_t chunkSize = 65536;

// Reads a file line by line in chunks, holding only the bytes not yet returned. A line longer than
// maxLineBytes is dropped as it streams past and reported as over-long.
class ARPALineReader {
public:
    struct Line {
        std::string bytes;
        bool tooLong = false;
    };

    explicit ARPALineReader(HubFileReader& file) : file_(file) {}

    // Each pass first looks for a newline in the unread bytes, then checks the length limit, then
    // the end of the file, and only then reads another chunk. The result is absent once nothing is
    // left.
    std::optional<Line> readLine() {
        bool dropping = false;
        for (;;) {
            const size_t newline = buffer_.find('\n', start_);
            if (newline != std::string::npos) {
                Line line{dropping ? std::string() : buffer_.substr(start_, newline - start_), dropping};
                start_ = newline + 1;
                // A line over the limit can be complete in the buffer, because its newline may
                // arrive in the very chunk that takes it past the limit. The check below never
                // sees that case.
                if (!dropping && line.bytes.size() > ARPALanguageModel::maxLineBytes) {
                    line.bytes.clear();
                    line.tooLong = true;
                }
                return line;
            }
            // No newline yet and already too long: the bytes are forgotten, and `dropping` stays
            // set until the newline or the end of the file, so the line is still reported once.
            if (buffer_.size() - start_ > ARPALanguageModel::maxLineBytes) {
                dropping = true;
                buffer_.clear();
                start_ = 0;
            }
            if (endOfFile_) {
                // A last line without a newline is still returned; the next call then finds an
                // empty buffer and ends.
                if (buffer_.size() == start_ && !dropping) return std::nullopt;
                Line line{dropping ? std::string() : buffer_.substr(start_), dropping};
                buffer_.clear();
                start_ = 0;
                return line;
            }
            // Returned bytes are discarded only before a read, so short lines do not each shift
            // the buffer.
            if (start_ > 0) {
                buffer_.erase(0, start_);
                start_ = 0;
            }
            const size_t old = buffer_.size();
            buffer_.resize(old + chunkSize);
            // The buffer is enlarged for a full chunk and then cut to what arrived. Zero bytes
            // mark the end, and the loop goes round once more to hand out the remainder.
            const size_t got = file_.read(std::span<char>(buffer_).subspan(old, chunkSize));
            buffer_.resize(old + got);
            if (got == 0) endOfFile_ = true;
        }
    }

private:
    // Held by reference, so the file must outlive this reader.
    HubFileReader& file_;
    std::string buffer_;
    size_t start_ = 0;
    bool endOfFile_ = false;
};

// Without white space and line breaks (Unicode) at both ends.
std::string_view trimmed(std::string_view text) {
    text = trimmingASCIIWhitespace(text);
    if (text.empty() ||
        (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80))
        return text;
    // Only a non-ASCII byte at an end gets this far. The kept scalars are encoded again to count
    // their bytes, which matches the input only for valid UTF-8. For U+00A0 followed by "ab", the
    // prefix is 2 bytes and the kept part 2.
    const std::u32string scalars = platform::unicode::scalars(text);
    size_t first = 0;
    size_t last = scalars.size();
    const auto blank = [](char32_t c) { return platform::unicode::isWhiteSpace(c) || platform::unicode::isNewline(c); };
    while (first < last && blank(scalars[first])) ++first;
    while (last > first && blank(scalars[last - 1])) --last;
    // Byte offsets of the kept scalars.
    const size_t prefixBytes = platform::unicode::utf8(std::u32string_view(scalars).substr(0, first)).size();
    const size_t keptBytes = platform::unicode::utf8(std::u32string_view(scalars).substr(first, last - first)).size();
    return text.substr(prefixBytes, keptBytes);
}

// The whole field as a C-locale float ("+", hex and "inf" included); absent otherwise.
std::optional<float> parsedFloat(std::string_view field) { return decimalFloat(field); }

// Empty fields are kept and at least one field is returned, so load may read fields[0] unchecked.
// "a", two tabs and "b" give "a", "" and "b".
std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

std::string ARPAErrorCases::describe(const Payload& payload) {
    if (const auto* tooLarge = std::get_if<TooLarge>(&payload)) return "ARPA file too large: " + tooLarge->reason;
    return "Cannot open ARPA file: " + std::get<CannotOpen>(payload).path;
}

const AppLogger& ARPALanguageModel::logger() {
    static const AppLogger instance{"ARPALanguageModel"};
    return instance;
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& from) {
    // A regular file only, read no further than the cap: a device or pipe under the name would
    // never end.
    std::optional<HubFileReader> file;
    try {
        file.emplace(from, HubFileKinds::languageModel);
    } catch (const HubFileError& error) {
        throw ARPAError(ARPAErrorCases::TooLarge{from.string(), error.what()});
    } catch (const std::filesystem::filesystem_error&) {
        throw ARPAError(ARPAErrorCases::CannotOpen{from.string()});
    }
    ARPALineReader reader(*file);
    ARPALanguageModel model;
    std::string section;
    while (const auto read = reader.readLine()) {
        if (read->tooLong) {
            logger().warning("Skipping ARPA line longer than " + std::to_string(maxLineBytes) + " bytes");
            continue;
        }
        // Must come before trimming, which decodes scalars.
        if (!isValidUTF8(read->bytes)) {
            logger().warning("Skipping malformed ARPA line: " + repairedUTF8(read->bytes));
            continue;
        }
        const std::string_view line = trimmed(read->bytes);
        if (line.empty() || line.starts_with("\\data\\")) continue;
        // Tested ahead of the general backslash case, which would otherwise take it for a section
        // name and read on.
        if (line == "\\end\\") break;
        if (line.starts_with("\\")) {
            section = std::string(line);
            continue;
        }
        // The declared counts are not used; without this line each would be warned about as
        // malformed, since its first field is no number.
        if (line.starts_with("ngram ")) continue;
        const auto fields = tabFields(line);
        const auto logProb = parsedFloat(fields[0]);
        // "nan" and "inf" parse, but a score that is not a number would drop every hypothesis
        // that meets it, and an infinite one forbids or forces a word. The words themselves ("nan"
        // is one) are not numbers.
        const size_t backoffField = section == "\\1-grams:" ? 2 : section == "\\2-grams:" ? 3 : 0;
        const auto nonFinite = [&](size_t index) {
            if (index >= fields.size()) return false;
            const auto value = parsedFloat(fields[index]);
            return value && !std::isfinite(*value);
        };
        if (!logProb || nonFinite(0) || (backoffField > 0 && nonFinite(backoffField))) {
            logger().warning("Skipping malformed ARPA line: " + std::string(line));
            continue;
        }
        // A missing or unreadable backoff counts as 0, which leaves the score unchanged. A field
        // of -0.30103 becomes about -0.693.
        const auto backoffAt = [&](size_t index) {
            if (fields.size() <= index) return 0.0f;
            const auto value = parsedFloat(fields[index]);
            return value ? *value * log10ToNat : 0.0f;
        };
        // A repeated entry overwrites the earlier one. Lines under other sections, or with too few
        // fields, are stored nowhere.
        if (section == "\\1-grams:" && fields.size() >= 2) {
            model.unigrams[std::string(fields[1])] = {*logProb * log10ToNat, backoffAt(2)};
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            model.bigrams[std::string(fields[1])][std::string(fields[2])] = {*logProb * log10ToNat, backoffAt(3)};
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, const std::optional<std::string>& prev) const {
    const std::string key(word);
    if (prev) {
        const auto first = bigrams.find(*prev);
        if (first != bigrams.end()) {
            const auto hit = first->second.find(key);
            if (hit != first->second.end()) return hit->second.logProb;
        }
    }
    // An unknown previous word adds no penalty. With a backoff of -1.15 and a unigram of -4.61, an
    // unseen pair scores -5.76.
    float backoff = 0;
    if (prev) {
        const auto p = unigrams.find(*prev);
        if (p != unigrams.end()) backoff = p->second.backoff;
    }
    const auto w = unigrams.find(key);
    return backoff + (w != unigrams.end() ? w->second.logProb : unkLogProb);
}

}  // namespace vocalith
