#include "Vocalith/TTS/Chatterbox/Assets/SafetensorsFile.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "platform/accel/VImage.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

static_assert(std::endian::native == std::endian::little, "tensors are copied as they are stored");

namespace vocalith {
namespace {

std::string safetensorsTensorMessage(const std::string& name, const std::string& reason) {
    return "tensor '" + name + "': " + reason;
}

// The file with its header checked; the reader's refusals as the messages the tables have always given.
TensorFile openSafetensors(const std::filesystem::path& path, std::uintmax_t maxFileBytes) {
    const TensorFileLimits limits{maxFileBytes, SafetensorsFile::maxHeaderBytes, SafetensorsFile::maxHeaderDepth,
                                  SafetensorsFile::maxTableElements, TensorHeaderReading::exact};
    try {
        return TensorFile(path, limits);
    } catch (const TensorFileError& error) {
        const std::string name = path.filename().string();
        const auto entry = [&](const std::string& tensor) {
            return ChatterboxError::malformedAsset(name + ": entry " + tensor);
        };
        if (const auto* bad = error.as<TensorFileError::BadEntry>()) throw entry(bad->tensor);
        if (const auto* reversed = error.as<TensorFileError::ReversedRange>()) throw entry(reversed->tensor);
        if (const auto* outside = error.as<TensorFileError::OutOfRange>()) throw entry(outside->tensor);
        if (error.errorCase() == TensorFileError::Case::tooShort)
            throw ChatterboxError::malformedAsset(name + ": truncated header");
        throw ChatterboxError::malformedAsset(name + ": bad JSON header");
    }
}

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path, std::uintmax_t maxFileBytes)
    : file_(openSafetensors(path, maxFileBytes)) {}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
    const Entry* found = file_.find(name);
    if (!found) throw ChatterboxError::malformedAsset("missing tensor '" + name + "'");
    return *found;
}

std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
    const Entry& e = entry(name);
    const std::uint64_t bytes = e.bytes();
    const std::uint64_t k = e.dtype == "F32" ? 4 : 2;
    if (bytes % k != 0)
        throw ChatterboxError::malformedAsset(
            safetensorsTensorMessage(name, std::to_string(bytes) + " bytes not " + std::to_string(k) + "-aligned"));
    if (e.dtype == "F32") {
        std::vector<float> values(static_cast<std::size_t>(bytes / 4));
        file_.readFloat32(e, 0, values);
        return values;
    }
    if (e.dtype == "F16") {
        const auto count = static_cast<std::size_t>(bytes / 2);
        std::vector<float> values(count);
        // Read through a small block, never a copy of the whole tensor.
        std::array<std::uint16_t, 4096> block;
        for (std::size_t done = 0; done < count; done += block.size()) {
            const std::size_t n = std::min(block.size(), count - done);
            file_.read(e, 2 * done, std::as_writable_bytes(std::span(block.data(), n)));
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
    const std::uint64_t bytes = e.bytes();
    if (bytes % 4 != 0)
        throw ChatterboxError::malformedAsset(
            safetensorsTensorMessage(name, std::to_string(bytes) + " bytes not 4-aligned"));
    std::vector<std::int32_t> values(static_cast<std::size_t>(bytes / 4));
    file_.read(e, 0, std::as_writable_bytes(std::span(values)));
    return values;
}

ChatterboxTables::Table SafetensorsFile::table(const std::string& name) const {
    const Entry& e = entry(name);
    std::size_t first = 0;
    while (first < e.shape.size() && e.shape[first] == 1) ++first;
    const auto dimensions = std::span<const std::int64_t>(e.shape).subspan(first);
    const std::int64_t cols = dimensions.empty() ? 1 : dimensions.back();
    const auto overflow = [&] {
        return ChatterboxError::malformedAsset(safetensorsTensorMessage(name, "shape overflow"));
    };
    const std::int64_t rows =
        checkedSize(dimensions.first(dimensions.empty() ? 0 : dimensions.size() - 1), maxTableElements, overflow);
    const std::int64_t count = checkedSize(dimensions, maxTableElements, overflow);
    std::vector<float> values = floatValues(name);
    if (static_cast<std::uint64_t>(count) != values.size())
        throw ChatterboxError::malformedAsset("tensor '" + name + "' shape/data mismatch");
    return {rows, cols, std::move(values)};
}

}  // namespace vocalith
