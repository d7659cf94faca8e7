#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"

#include "Vocalith/Shared/BoundedFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

namespace vocalith {
namespace {

static_assert(std::endian::native == std::endian::little, "voice packs are stored as little-endian floats");

constexpr std::int64_t kVoicePackValues = KokoroAneConstants::voicePackRows * KokoroAneConstants::voicePackCols;
constexpr std::int64_t kVoiceStyleHalf = KokoroAneConstants::voicePackCols / 2;

KokoroAneError voicePackCountError(std::uintmax_t count) {
    return KokoroAneError::invalidVoicePack("expected " + std::to_string(kVoicePackValues) + " fp32 elements, got " +
                                            std::to_string(count));
}

}  // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (static_cast<std::int64_t>(storage_.size()) != kVoicePackValues) throw voicePackCountError(storage_.size());
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw KokoroAneError::voicePackMissing(file);
    BoundedFileReader reader(file, std::numeric_limits<std::uintmax_t>::max());
    const std::uintmax_t size = reader.size();
    if (size % sizeof(float) != 0)
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(size) +
                                               " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
    if (size / sizeof(float) != static_cast<std::uintmax_t>(kVoicePackValues))
        throw voicePackCountError(size / sizeof(float));
    std::vector<float> storage(static_cast<std::size_t>(kVoicePackValues));
    const std::span<char> bytes(reinterpret_cast<char*>(storage.data()), storage.size() * sizeof(float));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const std::size_t got = reader.read(bytes.subspan(filled));
        if (got == 0) break;
        filled += got;
    }
    // A file cut short while it was read holds fewer values than its size promised.
    if (filled != bytes.size()) throw voicePackCountError(filled / sizeof(float));
    return KokoroAneVoicePack(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::loadJSON(std::string_view bytes) {
    const nlohmann::json top = nlohmann::json::parse(bytes);
    if (!top.is_object()) throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");
    std::vector<float> storage;
    storage.reserve(static_cast<std::size_t>(kVoicePackValues));
    for (std::int64_t k = 1; k <= KokoroAneConstants::voicePackRows; ++k) {
        const auto row = top.find(std::to_string(k));
        const bool fits = row != top.end() && row->is_array() &&
                          static_cast<std::int64_t>(row->size()) == KokoroAneConstants::voicePackCols &&
                          std::all_of(row->begin(), row->end(), [](const nlohmann::json& v) { return v.is_number(); });
        if (!fits)
            throw KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(k) + " missing or not " +
                                                   std::to_string(KokoroAneConstants::voicePackCols) + " numbers");
        for (const auto& value : *row) storage.push_back(coreml::narrowToFloat(value.get<double>()));
    }
    return KokoroAneVoicePack(std::move(storage));
}

std::string KokoroAneVoicePack::binaryData() const {
    std::string bytes(storage_.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), storage_.data(), bytes.size());
    return bytes;
}

KokoroAneStyle KokoroAneVoicePack::slice(std::int64_t phonemeCount) const {
    const std::int64_t row = std::clamp<std::int64_t>(phonemeCount, 1, KokoroAneConstants::voicePackRows) - 1;
    const auto first = storage_.begin() + static_cast<std::ptrdiff_t>(row * KokoroAneConstants::voicePackCols);
    KokoroAneStyle style;
    style.styleTimbre.assign(first, first + kVoiceStyleHalf);
    style.styleS.assign(first + kVoiceStyleHalf, first + 2 * kVoiceStyleHalf);
    return style;
}

}  // namespace vocalith
