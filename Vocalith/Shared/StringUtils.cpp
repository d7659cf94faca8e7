#include "Vocalith/Shared/StringUtils.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace vocalith {
namespace {

// The grapheme clusters of a UTF-8 text, each in NFC so that canonically equivalent clusters
// compare equal. Invalid UTF-8 decodes to U+FFFD.
std::vector<std::u16string> nfcGraphemeClusters(std::string_view text) {
    std::vector<std::u16string> clusters;
    if (text.empty()) return clusters;
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !breaks || nfc == nullptr) {
        // Without ICU data, fall back to code units; never fails towards the caller.
        for (int32_t i = 0; i < unicode.length(); ++i) clusters.emplace_back(1, unicode.charAt(i));
        return clusters;
    }
    breaks->setText(unicode);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        icu::UnicodeString cluster(unicode, start, end - start);
        UErrorCode normalizeStatus = U_ZERO_ERROR;
        icu::UnicodeString normalized = nfc->normalize(cluster, normalizeStatus);
        const icu::UnicodeString& chosen = U_SUCCESS(normalizeStatus) ? normalized : cluster;
        clusters.emplace_back(reinterpret_cast<const char16_t*>(chosen.getBuffer()),
                              static_cast<size_t>(chosen.length()));
    }
    return clusters;
}

// Every byte is one cluster of its own: ASCII without CR, which is the only ASCII scalar that
// joins its successor (CR LF) into one cluster.
bool isPlainASCII(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
    return true;
}

// The scalars of a text in which every scalar is a cluster of its own and already composed:
// scalars below U+0300 (no combining marks, and no decompositions that composition does not undo)
// other than CR. Absent for any other text, and for text that is not well-formed UTF-8.
std::optional<std::u32string> simpleScalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead == '\r') return std::nullopt;
            out.push_back(lead);
            continue;
        }
        if (lead < 0xC2 || lead > 0xDF || i + 1 == text.size()) return std::nullopt;
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        const char32_t scalar = (char32_t{lead & 0x1Fu} << 6) | (next & 0x3Fu);
        if (scalar >= 0x300) return std::nullopt;
        out.push_back(scalar);
        ++i;
    }
    return out;
}

}  // namespace

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) { return graphemeDistance(a, b).distance; }

StringUtils::GraphemeDistance StringUtils::graphemeDistance(std::string_view a, std::string_view b) {
    if (isPlainASCII(a) && isPlainASCII(b)) {
        return {
            levenshteinDistance(std::span<const char>(a.data(), a.size()), std::span<const char>(b.data(), b.size())),
            static_cast<int>(a.size()), static_cast<int>(b.size())};
    }
    if (auto simpleA = simpleScalars(a)) {
        if (auto simpleB = simpleScalars(b))
            return {levenshteinDistance(std::span<const char32_t>(*simpleA), std::span<const char32_t>(*simpleB)),
                    static_cast<int>(simpleA->size()), static_cast<int>(simpleB->size())};
    }
    const auto left = nfcGraphemeClusters(a);
    const auto right = nfcGraphemeClusters(b);
    return {levenshteinDistance(left, right), static_cast<int>(left.size()), static_cast<int>(right.size())};
}

std::vector<std::u16string> StringUtils::graphemeClusters(std::string_view text) { return nfcGraphemeClusters(text); }

}  // namespace vocalith
