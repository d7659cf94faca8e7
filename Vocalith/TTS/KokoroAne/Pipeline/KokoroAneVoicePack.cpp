/*
 * Reads a voice pack, either raw floats or a JSON object of numbered rows, into one flat table
 * stored row after row, and cuts the style for a phoneme count out of it. Both loaders check their
 * input in their own way and end in the constructor, which checks the number of values again. The
 * slicing relies on that count and does no bounds check beyond clamping the row.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"

#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

namespace vocalith {
namespace {

// File bytes are read straight into float memory and copied straight out again, with no byte
// swapping on either path.
static_assert(std::endian::native == std::endian::little, "voice packs are stored as little-endian floats");

constexpr std::int64_t kVoicePackValues = KokoroAneConstants::voicePackRows * KokoroAneConstants::voicePackCols;
constexpr std::int64_t kVoiceStyleHalf = KokoroAneConstants::voicePackCols / 2;
// Ties the size limit of the file kind to the table, so a change to the row or column count does
// not compile until the limit follows.
static_assert(HubFileKinds::voicePack.maxBytes == kVoicePackValues * sizeof(float));

KokoroAneError voicePackCountError(std::uintmax_t count) {
    return KokoroAneError::invalidVoicePack("expected " + std::to_string(kVoicePackValues) + " fp32 elements, got " +
                                            std::to_string(count));
}

// The row a member's key names: "1" … "510" as written by the pack's maker, no other spelling.
std::optional<std::size_t> kokoroJsonRowIndex(const std::string& key) {
    std::int64_t row = 0;
    const char* end = key.data() + key.size();
    const auto [stop, error] = std::from_chars(key.data(), end, row);
    // Printing the number again and comparing refuses other spellings: "07" parses as 7 but prints
    // as "7". "12a" stops before its end, "511" is out of range, and "510" gives index 509.
    if (error != std::errc() || stop != end || row < 1 || row > KokoroAneConstants::voicePackRows ||
        std::to_string(row) != key)
        return std::nullopt;
    return static_cast<std::size_t>(row - 1);
}

}  // namespace

std::optional<std::vector<nlohmann::json>> kokoroJsonVoiceRows(
    std::string_view bytes, const std::function<void(const std::string& key, const nlohmann::json& value)>& member) {
    // Rows start as JSON null, so a row that never arrives can be told from one that did.
    std::vector<nlohmann::json> rows(static_cast<std::size_t>(KokoroAneConstants::voicePackRows));
    const HubJsonTable members{{}, true, [&rows, &member](std::string key, nlohmann::json value) {
                                   if (member) member(key, value);
                                   // The callback above has to see the value before it is moved
                                   // into the table here. Members whose key names no row reach the
                                   // callback but are not kept, and if a key arrives twice the
                                   // later value stands.
                                   if (const auto row = kokoroJsonRowIndex(key)) rows[*row] = std::move(value);
                               }};
    nlohmann::json top;
    try {
        top = parseHubJson(bytes, "voice.json", HubFileKinds::jsonVoicePack, {&members, 1});
    } catch (const HubFileError& refused) {
        throw KokoroAneError::invalidVoicePack(refused.what());
    }
    // A document that is not an object gives nullopt, while an object without usable rows gives a
    // table of nulls.
    if (!top.is_object()) return std::nullopt;
    return rows;
}

// The count is taken from the member because the parameter has already been moved from.
KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (static_cast<std::int64_t>(storage_.size()) != kVoicePackValues) throw voicePackCountError(storage_.size());
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& file) {
    std::error_code error;
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing a filesystem error.
    if (!std::filesystem::exists(file, error)) throw KokoroAneError::voicePackMissing(file);
    // A file of another size is refused below, naming its size, and never read.
    auto [reader, size] = openSizedHubFile(file, HubFileKinds::voicePack);
    // The remainder is tested before the count because the division below drops it: two stray
    // bytes after a full table would still divide to the right number of values.
    if (size % sizeof(float) != 0)
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(size) +
                                               " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
    if (size / sizeof(float) != static_cast<std::uintmax_t>(kVoicePackValues))
        throw voicePackCountError(size / sizeof(float));
    std::vector<float> storage(static_cast<std::size_t>(kVoicePackValues));
    const std::span<char> bytes(reinterpret_cast<char*>(storage.data()), storage.size() * sizeof(float));
    std::size_t filled = 0;
    // One read may deliver less than was asked for, so reading goes on until the buffer is full or
    // a read returns 0.
    while (filled < bytes.size()) {
        const std::size_t got = reader->read(bytes.subspan(filled));
        if (got == 0) break;
        filled += got;
    }
    // A file cut short while it was read holds fewer values than its size promised.
    if (filled != bytes.size()) throw voicePackCountError(filled / sizeof(float));
    return KokoroAneVoicePack(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::loadJSON(std::string_view bytes) {
    const std::optional<std::vector<nlohmann::json>> rows = kokoroJsonVoiceRows(bytes);
    if (!rows) throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");
    std::vector<float> storage;
    storage.reserve(static_cast<std::size_t>(kVoicePackValues));
    // Counting from 1 lets the error message name the row by its key; row k sits at index k - 1.
    for (std::int64_t k = 1; k <= KokoroAneConstants::voicePackRows; ++k) {
        const nlohmann::json& row = (*rows)[static_cast<std::size_t>(k - 1)];
        // A missing row is still null and fails the array test; a string, boolean or null among
        // the values fails the number test.
        const bool fits = row.is_array() &&
                          static_cast<std::int64_t>(row.size()) == KokoroAneConstants::voicePackCols &&
                          std::all_of(row.begin(), row.end(), [](const nlohmann::json& v) { return v.is_number(); });
        if (!fits)
            throw KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(k) + " missing or not " +
                                                   std::to_string(KokoroAneConstants::voicePackCols) + " numbers");
        for (const auto& value : row) storage.push_back(coreml::narrowToFloat(value.get<double>()));
    }
    return KokoroAneVoicePack(std::move(storage));
}

// Gives the same layout load() reads, so a pack that came from JSON can be stored as a raw file.
std::string KokoroAneVoicePack::binaryData() const {
    std::string bytes(storage_.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), storage_.data(), bytes.size());
    return bytes;
}

KokoroAneStyle KokoroAneVoicePack::slice(std::int64_t phonemeCount) const {
    // Row n - 1 serves n phonemes, and counts outside the table use the nearest row: 0 takes row
    // 0, 510 and 900 both take row 509.
    const std::int64_t row = std::clamp<std::int64_t>(phonemeCount, 1, KokoroAneConstants::voicePackRows) - 1;
    const auto first = storage_.begin() + static_cast<std::ptrdiff_t>(row * KokoroAneConstants::voicePackCols);
    KokoroAneStyle style;
    // The timbre is the first half of the row and the other style half follows. Both have the same
    // length, so swapping them would not be caught by a length check.
    style.styleTimbre.assign(first, first + kVoiceStyleHalf);
    style.styleS.assign(first + kVoiceStyleHalf, first + 2 * kVoiceStyleHalf);
    return style;
}

}  // namespace vocalith
