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

// A tensor floatValues can read: its bytes whole values (of 4 for F32, else 2; checked before the
// type), F32 or F16. Throws malformedAsset otherwise.
void checkFloatTensor(const SafetensorsFile::Entry& e) {
    const std::uint64_t bytes = e.bytes();
    const std::uint64_t k = e.dtype == "F32" ? 4 : 2;
    if (bytes % k != 0)
        throw ChatterboxError::malformedAsset(
            safetensorsTensorMessage(e.name, std::to_string(bytes) + " bytes not " + std::to_string(k) + "-aligned"));
    if (e.dtype != "F32" && e.dtype != "F16")
        throw ChatterboxError::malformedAsset(safetensorsTensorMessage(e.name, "unsupported dtype " + e.dtype));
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
    checkFloatTensor(e);
    const std::uint64_t bytes = e.bytes();
    if (e.dtype == "F32") {
        std::vector<float> values(static_cast<std::size_t>(bytes / 4));
        file_.readFloat32(e, 0, values);
        return values;
    }
    // F16, read through a small block, never a copy of the whole tensor.
    const auto count = static_cast<std::size_t>(bytes / 2);
    std::vector<float> values(count);
    std::array<std::uint16_t, 4096> block;
    for (std::size_t done = 0; done < count; done += block.size()) {
        const std::size_t n = std::min(block.size(), count - done);
        file_.read(e, 2 * done, std::as_writable_bytes(std::span(block.data(), n)));
        platform::vimage::convertPlanar16FtoPlanarF(block.data(), values.data() + done, n);
    }
    return values;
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
    // With a count held to the limit, so are the rows when there are columns; with none, the count is 0
    // whatever the rows.
    const auto rowsOf = [&](std::int64_t count) {
        if (cols > 0) return count / cols;
        return checkedSize(dimensions.first(dimensions.empty() ? 0 : dimensions.size() - 1), maxTableElements,
                           overflow);
    };
    // The shape and the span are judged before anything is allocated, the refusals given in the order
    // tables have always given them: the shape, then what floatValues says of the span and the type,
    // then the mismatch.
    std::int64_t count = 0;
    try {
        count = file_.elements(e);
    } catch (const TensorFileError& error) {
        if (error.errorCase() == TensorFileError::Case::badShape) throw overflow();
        // An unknown dtype or a span that is not the shape's: elements refuses the dtype before it
        // counts the shape, which is judged first here.
        (void)rowsOf(checkedSize(std::span<const std::int64_t>(e.shape), maxTableElements, overflow));
        checkFloatTensor(e);
        throw ChatterboxError::malformedAsset("tensor '" + name + "' shape/data mismatch");
    }
    const std::int64_t rows = rowsOf(count);
    return {rows, cols, floatValues(name)};
}

}  // namespace vocalith
