#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"

#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vocalith {
namespace {

constexpr std::int64_t mecabHeaderSize = 72;
constexpr std::uint32_t mecabVersion = 102;
constexpr std::int64_t mecabCharMapWords = 65535;
// Real dictionary words are tens of bytes; 1 KiB is far beyond any.
constexpr std::int64_t longestMecabKey = 1024;

// The caps of the four files, mapped in place. A compiled lexicon ("sys.dic", "unk.dic") holds a
// trie, a token table and feature texts: tens of megabytes for the IPA dictionary's 400,000 words.
constexpr std::uintmax_t mecabLexiconBytes = std::uintmax_t{2} << 30;
// "char.bin": 32 bytes a category (a few tens) and 4 a BMP code point, about 262 KB.
constexpr std::uintmax_t mecabCharCategoryBytes = std::uintmax_t{16} << 20;
// "matrix.bin": 2 bytes for each pair of left and right contexts, 3.5 MB for the IPA dictionary's
// 1,316 × 1,316; a 16-bit context count allows 8 GiB, far beyond any real dictionary.
constexpr std::uintmax_t mecabMatrixBytes = std::uintmax_t{2} << 30;

// The word list beside the dictionary ("ja_words.txt") is checked here too, under the cap it is read with.
std::uintmax_t assetCap(std::string_view name) {
    if (name == "sys.dic" || name == "unk.dic") return mecabLexiconBytes;
    if (name == "char.bin") return mecabCharCategoryBytes;
    if (name == "matrix.bin") return mecabMatrixBytes;
    return HubFileKinds::japaneseWordList.maxBytes;
}

std::uint32_t mecabU32(std::string_view bytes, std::int64_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t mecabU16(std::string_view bytes, std::int64_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return std::uint16_t(p[0] | p[1] << 8);
}

// A link to a device or a FIFO would block or map nothing useful; only a regular file is an asset.
// A file beyond its name's cap throws std::system_error (EFBIG) unmapped.
platform::MappedFile mapAsset(const std::filesystem::path& file, std::string_view name) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw KokoroAneError::modelNotLoaded("Japanese G2P asset " + std::string(name) + " is not a regular file");
    return platform::MappedFile(file, assetCap(name));
}

void validateLexicon(std::string_view bytes, const std::string& name) {
    const std::string prefix = "MeCab dictionary " + name;
    const auto length = std::int64_t(bytes.size());
    if (length < mecabHeaderSize) throw KokoroAneError::modelNotLoaded(prefix + " is truncated");
    const std::uint32_t version = mecabU32(bytes, 4);
    if (version != mecabVersion)
        throw KokoroAneError::modelNotLoaded(prefix + " has version " + std::to_string(version) + ", expected " +
                                             std::to_string(mecabVersion));
    const std::uint32_t entries = mecabU32(bytes, 12), left = mecabU32(bytes, 16), right = mecabU32(bytes, 20);
    const std::uint32_t d = mecabU32(bytes, 24), t = mecabU32(bytes, 28), f = mecabU32(bytes, 32);
    if (entries == 0 || left == 0 || right == 0 || d == 0 || t == 0 || f == 0 || d % 8 != 0 || t % 16 != 0)
        throw KokoroAneError::modelNotLoaded(prefix + " has an empty section");
    // Summed in 64 bits so that huge sizes cannot wrap into a match.
    const std::int64_t implied = mecabHeaderSize + std::int64_t(d) + std::int64_t(t) + std::int64_t(f);
    if (length != implied)
        throw KokoroAneError::modelNotLoaded(prefix + " is " + std::to_string(length) + " bytes, header implies " +
                                             std::to_string(implied));
}

void validateCharCategories(std::string_view bytes) {
    if (bytes.size() < 4) throw KokoroAneError::modelNotLoaded("MeCab char.bin is truncated");
    const std::uint32_t count = mecabU32(bytes, 0);
    if (count == 0 || std::int64_t(bytes.size()) != 32 * std::int64_t(count) + 4 + 4 * mecabCharMapWords)
        throw KokoroAneError::modelNotLoaded("MeCab char.bin is " + std::to_string(bytes.size()) + " bytes with " +
                                             std::to_string(count) + " categories");
}

void validateConnectionMatrix(std::string_view bytes) {
    if (bytes.size() < 4) throw KokoroAneError::modelNotLoaded("MeCab matrix.bin is truncated");
    const std::int64_t l = mecabU16(bytes, 0), r = mecabU16(bytes, 2);
    if (l == 0 || r == 0 || std::int64_t(bytes.size()) != 4 + 2 * l * r)
        throw KokoroAneError::modelNotLoaded("MeCab matrix.bin is " + std::to_string(bytes.size()) + " bytes for " +
                                             std::to_string(l) + "×" + std::to_string(r) + " contexts");
}

platform::MappedFile validated(platform::MappedFile file, void (*check)(std::string_view)) {
    check(file.text());
    return file;
}

std::string mecabDecode(std::string_view bytes) { return platform::unicode::utf8(platform::unicode::scalars(bytes)); }

}  // namespace

JapaneseMecabDictionary::Lexicon::Lexicon(const std::filesystem::path& file)
    : file_(mapAsset(file, file.filename().string())) {
    const auto bytes = file_.text();
    validateLexicon(bytes, file.filename().string());
    const std::int64_t d = mecabU32(bytes, 24), t = mecabU32(bytes, 28), f = mecabU32(bytes, 32);
    dartsUnits_ = d / 8;
    // The longest key a walk may spell. A walk spells a key one unit per byte: unit p = b + byte + 1
    // is checked against its parent b, so it lies above it and is never unit 0 (the root's) nor a
    // terminal unit (whose check names itself). In a trie, which has no loops, the units of one walk
    // are all distinct, and the key needs its own terminal unit besides: a key is at most units - 2
    // bytes long. That stops a small looping array, but a large one (or an honest one whose keys are
    // long chains) would still let every start walk megabytes; so a walk is also held to
    // longestMecabKey, which no word of a real dictionary comes near, and the work per start is
    // bounded whatever the array. The walk past the bound refuses the dictionary.
    longestKey_ = std::clamp<std::int64_t>(dartsUnits_ - 2, 0, longestMecabKey);
    name_ = file.filename().string();
    tokensOffset_ = mecabHeaderSize + d;
    tokenCount_ = t / 16;
    featuresOffset_ = mecabHeaderSize + d + t;
    featuresLength_ = f;
    leftSize_ = mecabU32(bytes, 16);
    rightSize_ = mecabU32(bytes, 20);
}

template <typename OnMatch>
void JapaneseMecabDictionary::Lexicon::walk(std::string_view bytes, std::size_t from, OnMatch match) const {
    if (dartsUnits_ < 1 || from > bytes.size()) return;
    const auto data = file_.text();
    const auto base = [&](std::int64_t unit) {
        return std::int64_t(std::int32_t(mecabU32(data, mecabHeaderSize + 8 * unit)));
    };
    const auto check = [&](std::int64_t unit) { return std::int64_t(mecabU32(data, mecabHeaderSize + 8 * unit + 4)); };
    // A crafted base can point anywhere: every unit index is range-checked in 64 bits, negative ones
    // included, before the unit is read. Once `match` wants no more, the walk only follows the bytes.
    bool matching = true;
    const auto terminal = [&](std::int64_t b, std::size_t i) {
        if (!matching || b < 0 || b >= dartsUnits_) return;
        const std::int64_t v = base(b);
        if (check(b) == b && v < 0) matching = match(Match{-v - 1, std::int64_t(i - from)});
    };
    std::int64_t b = base(0);
    std::size_t i = from;
    while (i < bytes.size()) {
        terminal(b, i);
        const std::int64_t p = b + std::int64_t(static_cast<unsigned char>(bytes[i])) + 1;
        if (b < 0 || p < 0 || p >= dartsUnits_ || check(p) != b) return;
        // Found here rather than at load: proving there that nothing loops means visiting every node
        // of the array, all of its pages, on every start and every check of a download; here it is one
        // comparison per byte.
        if (std::int64_t(i - from) >= longestKey_)
            // The text is what gave the loop away: the refusal names the dictionary's fault, since the
            // model's "not loaded" message would send the caller to initialise what is loaded.
            throw KokoroAneError::inputProcessingFailed("MeCab dictionary " + name_ + " loops: a walk goes past the " +
                                                        std::to_string(longestKey_) +
                                                        " bytes its longest key can have");
        b = base(p);
        ++i;
    }
    terminal(b, bytes.size());
}

std::vector<JapaneseMecabDictionary::Lexicon::Match> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    std::string_view bytes, std::size_t from) const {
    std::vector<Match> found;
    walk(bytes, from, [&](const Match& match) {
        found.push_back(match);
        return true;
    });
    return found;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::string_view bytes,
                                                                                      std::size_t from,
                                                                                      std::size_t most) const {
    std::vector<Entry> result;
    entries(bytes, from, most, result);
    return result;
}

void JapaneseMecabDictionary::Lexicon::entries(std::string_view bytes, std::size_t from, std::size_t most,
                                               std::vector<Entry>& into) const {
    const auto data = file_.text();
    std::size_t taken = 0;
    // The walk goes on past the last entry taken: a looping array is refused whatever its keys carry.
    walk(bytes, from, [&](const Match& match) {
        const std::int64_t count = match.value & 0xFF, first = match.value >> 8;
        for (std::int64_t k = 0; k < count && taken < most; ++k) {
            const std::int64_t index = first + k;
            if (index < 0 || index >= tokenCount_) continue;
            const std::int64_t at = tokensOffset_ + 16 * index;
            into.push_back({match.length, mecabU16(data, at), mecabU16(data, at + 2),
                            std::int16_t(mecabU16(data, at + 6)), mecabU32(data, at + 8)});
            ++taken;
        }
        return taken < most;
    });
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::string_view exactKey) const {
    std::vector<Entry> result;
    for (const auto& entry : entries(exactKey, 0))
        if (entry.byteLength == std::int64_t(exactKey.size())) result.push_back(entry);
    return result;
}

JapaneseMecabDictionary::Lexicon::Feature JapaneseMecabDictionary::Lexicon::feature(std::int64_t offset) const {
    Feature feature;
    if (offset < 0 || offset >= featuresLength_) return feature;
    const auto section =
        file_.text().substr(std::size_t(featuresOffset_ + offset), std::size_t(featuresLength_ - offset));
    const auto text = mecabDecode(section.substr(0, section.find('\0')));
    std::string* fields[] = {&feature.first, &feature.second, &feature.third};
    std::size_t start = 0;
    for (auto* field : fields) {
        const auto comma = text.find(',', start);
        *field = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (*field == "*") field->clear();
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return feature;
}

JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory)
    : system_(std::make_unique<Lexicon>(directory / "sys.dic")),
      unknown_(std::make_unique<Lexicon>(directory / "unk.dic")),
      charData_(validated(mapAsset(directory / "char.bin", "char.bin"), validateCharCategories)),
      matrix_(validated(mapAsset(directory / "matrix.bin", "matrix.bin"), validateConnectionMatrix)) {
    const std::int64_t count = mecabU32(charData_.text(), 0);
    for (std::int64_t k = 0; k < count; ++k) {
        const auto slot = charData_.text().substr(std::size_t(4 + 32 * k), 32);
        categoryNames_.push_back(mecabDecode(slot.substr(0, slot.find('\0'))));
    }
    charMapOffset_ = 4 + 32 * count;
    leftSize_ = mecabU16(matrix_.text(), 0);
    rightSize_ = mecabU16(matrix_.text(), 2);
    for (const Lexicon* lexicon : {system_.get(), unknown_.get()})
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_)
            throw KokoroAneError::modelNotLoaded("MeCab dictionary contexts " + std::to_string(lexicon->leftSize()) +
                                                 "×" + std::to_string(lexicon->rightSize()) +
                                                 " do not match matrix.bin " + std::to_string(leftSize_) + "×" +
                                                 std::to_string(rightSize_));
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const {
    const std::int64_t point = scalar < 0xFFFF ? std::int64_t(scalar) : 0;
    const std::uint32_t word = mecabU32(charData_.text(), charMapOffset_ + 4 * point);
    return {word & 0x3FFFFu, (word >> 18) & 0xFFu, (word >> 26) & 0xFu, ((word >> 30) & 1u) != 0,
            ((word >> 31) & 1u) != 0};
}

std::int64_t JapaneseMecabDictionary::connectionCost(std::int64_t previousRightID, std::int64_t nextLeftID) const {
    if (previousRightID < 0 || nextLeftID < 0 || previousRightID >= leftSize_ || nextLeftID >= rightSize_) return 0;
    return std::int16_t(mecabU16(matrix_.text(), 4 + 2 * (previousRightID + leftSize_ * nextLeftID)));
}

void JapaneseMecabDictionary::validateAsset(std::string_view name, const std::filesystem::path& file) {
    const auto mapped = mapAsset(file, name);
    const std::string named(name);
    if (named == "sys.dic" || named == "unk.dic")
        validateLexicon(mapped.text(), named);
    else if (named == "char.bin")
        validateCharCategories(mapped.text());
    else if (named == "matrix.bin")
        validateConnectionMatrix(mapped.text());
    else if (mapped.empty())
        throw KokoroAneError::modelNotLoaded("Japanese G2P asset " + named + " is empty");
}

}  // namespace vocalith
