#include "Vocalith/TTS/Chatterbox/Assets/SafetensorsFile.hpp"

#include "Vocalith/Shared/BoundedFile.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/TokenModelText.hpp"
#include "platform/accel/VImage.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

static_assert(std::endian::native == std::endian::little, "tensors are copied as they are stored");

namespace vocalith {
namespace {

using json = nlohmann::json;

struct SafetensorsTooDeep {};

std::uint64_t safetensorsHeaderLength(const char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The whole numbers of `value` when it is an array of them, each at least 0.
std::optional<std::vector<std::int64_t>> safetensorsNaturals(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::int64_t> numbers;
    for (const json& element : value) {
        const auto number = tokenModelWholeNumber(element);
        if (!number || *number < 0) return std::nullopt;
        numbers.push_back(*number);
    }
    return numbers;
}

std::string safetensorsTensorMessage(const std::string& name, const std::string& reason) {
    return "tensor '" + name + "': " + reason;
}

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path, std::uintmax_t maxFileBytes)
    : data_(readBoundedFile(path, maxFileBytes)) {
    const std::string name = path.filename().string();
    const auto fail = [&](const std::string& reason) { return ChatterboxError::malformedAsset(name + ": " + reason); };
    if (data_.size() < 8) throw fail("truncated header");
    const auto length = static_cast<std::int64_t>(safetensorsHeaderLength(data_.data()));
    if (length < 0 || static_cast<std::uint64_t>(length) > data_.size() - 8 || length > maxHeaderBytes)
        throw fail("bad JSON header");
    const char* begin = data_.data() + 8;
    json header;
    try {
        header = json::parse(begin, begin + length, [](int depth, json::parse_event_t, json&) {
            if (depth > static_cast<int>(maxHeaderDepth)) throw SafetensorsTooDeep{};
            return true;
        });
    } catch (const SafetensorsTooDeep&) {
        throw fail("bad JSON header");
    }
    if (!header.is_object()) throw fail("bad JSON header");
    dataStart_ = 8 + static_cast<std::size_t>(length);
    const std::size_t dataSize = data_.size() - dataStart_;
    for (const auto& [key, value] : header.items()) {
        if (key == "__metadata__") continue;
        const auto bad = [&] { return fail("entry " + key); };
        if (!value.is_object()) throw bad();
        const auto dtype = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        if (dtype == value.end() || !dtype->is_string() || shape == value.end() || offsets == value.end()) throw bad();
        auto dims = safetensorsNaturals(*shape);
        const auto range = safetensorsNaturals(*offsets);
        if (!dims || !range || range->size() != 2) throw bad();
        const auto first = static_cast<std::uint64_t>((*range)[0]);
        const auto last = static_cast<std::uint64_t>((*range)[1]);
        if (last < first || last > dataSize) throw bad();
        entries_.insert_or_assign(key, Entry{dtype->get<std::string>(), std::move(*dims),
                                             static_cast<std::size_t>(first), static_cast<std::size_t>(last)});
    }
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) throw ChatterboxError::malformedAsset("missing tensor '" + name + "'");
    return it->second;
}

std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
    const Entry& e = entry(name);
    const std::size_t bytes = e.end - e.begin;
    const std::size_t k = e.dtype == "F32" ? 4 : 2;
    if (bytes % k != 0)
        throw ChatterboxError::malformedAsset(
            safetensorsTensorMessage(name, std::to_string(bytes) + " bytes not " + std::to_string(k) + "-aligned"));
    const char* source = data_.data() + dataStart_ + e.begin;
    if (e.dtype == "F32") {
        std::vector<float> values(bytes / 4);
        if (bytes != 0) std::memcpy(values.data(), source, bytes);  // the file's little-endian order is the machine's
        return values;
    }
    if (e.dtype == "F16") {
        const std::size_t count = bytes / 2;
        std::vector<float> values(count);
        if (reinterpret_cast<std::uintptr_t>(source) % alignof(std::uint16_t) == 0) {
            platform::vimage::convertPlanar16FtoPlanarF(reinterpret_cast<const std::uint16_t*>(source), values.data(),
                                                        count);
            return values;
        }
        // A tensor at an odd offset is staged through a small aligned block, never a copy of the whole.
        std::array<std::uint16_t, 4096> block;
        for (std::size_t done = 0; done < count; done += block.size()) {
            const std::size_t n = std::min(block.size(), count - done);
            std::memcpy(block.data(), source + 2 * done, 2 * n);
            platform::vimage::convertPlanar16FtoPlanarF(block.data(), values.data() + done, n);
        }
        return values;
    }
    throw ChatterboxError::malformedAsset(safetensorsTensorMessage(name, "unsupported dtype " + e.dtype));
}

std::vector<std::int32_t> SafetensorsFile::int32Values(const std::string& name) const {
    const Entry& e = entry(name);
    if (e.dtype != "I32")
        throw ChatterboxError::malformedAsset(safetensorsTensorMessage(name, "expected I32, got " + e.dtype));
    const std::size_t bytes = e.end - e.begin;
    if (bytes % 4 != 0)
        throw ChatterboxError::malformedAsset(
            safetensorsTensorMessage(name, std::to_string(bytes) + " bytes not 4-aligned"));
    std::vector<std::int32_t> values(bytes / 4);
    if (bytes != 0) std::memcpy(values.data(), data_.data() + dataStart_ + e.begin, bytes);
    return values;
}

ChatterboxTables::Table SafetensorsFile::table(const std::string& name) const {
    const Entry& e = entry(name);
    std::size_t first = 0;
    while (first < e.shape.size() && e.shape[first] == 1) ++first;
    const std::int64_t cols = first < e.shape.size() ? e.shape.back() : 1;
    std::int64_t rows = 1;
    const auto overflow = [&] {
        return ChatterboxError::malformedAsset(safetensorsTensorMessage(name, "shape overflow"));
    };
    for (std::size_t d = first; d + 1 < e.shape.size(); ++d)
        if (__builtin_mul_overflow(rows, e.shape[d], &rows)) throw overflow();
    std::int64_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count)) throw overflow();
    std::vector<float> values = floatValues(name);
    if (static_cast<std::uint64_t>(count) != values.size())
        throw ChatterboxError::malformedAsset("tensor '" + name + "' shape/data mismatch");
    return {rows, cols, std::move(values)};
}

}  // namespace vocalith
