/*
 * Builds the arrays, named inputs and prediction options that Core ML models run on, and reads
 * binary tables from the model folder. Shapes and types come from a model's description:
 * function() makes one set of input arrays and two sets of output backings, then wraps the inputs
 * in one provider per set. Maps, providers and options hold shared pointers to the same arrays, so
 * a value written through one is seen through the others. The table half accepts a file only at
 * its exact expected size, and float32 decodes such a mapping into a vector the caller owns.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioArrays.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

namespace vocalith {

LFM3AudioInputs::LFM3AudioInputs(const LFM3AudioArrayMap& arrays) {
    for (const auto& [name, array] : arrays) {
        values_[name] =
            std::make_unique<const coreml::MLFeatureValue>(coreml::MLFeatureValue::featureValueWithMultiArray(array));
        featureNames_.insert(name);
    }
}

std::optional<coreml::MLFeatureValue> LFM3AudioInputs::featureValue(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return *it->second;
}

void LFM3AudioInputs::set(std::shared_ptr<coreml::MLMultiArray> array, const std::string& name) {
    auto& slot = values_[name];
    // Arrays are compared by pointer, not by contents: new numbers written into the same array
    // need no rebinding, while another array with equal contents does replace the stored value.
    if (slot && slot->multiArrayValue() == array) return;
    slot = std::make_unique<const coreml::MLFeatureValue>(
        coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array)));
}

const coreml::MLFeatureValue* LFM3AudioInputs::storedValue(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? nullptr : it->second.get();
}

namespace LFM3AudioArrays {
namespace {

// The size check runs before the allocation and its result is dropped, since only its refusal
// matters: an oversized shape becomes InvalidModel instead of a huge allocation. The constraint is
// dereferenced without a test, so callers ask lfmIsArrayFeature first.
std::shared_ptr<coreml::MLMultiArray> lfmArrayFor(const coreml::MLFeatureDescription& feature) {
    const coreml::MLMultiArrayConstraint& constraint = *feature.multiArrayConstraint;
    checkedSize(constraint.shape, maxElements, [&] {
        return LFM3AudioError(LFM3AudioError::InvalidModel{"feature " + feature.name + " is too large"});
    });
    const auto type = constraint.dataType == coreml::MLMultiArrayDataType::int32
                          ? coreml::MLMultiArrayDataType::int32
                          : coreml::MLMultiArrayDataType::float16;
    return coreml::MLMultiArray::make(constraint.shape, type);
}

bool lfmIsArrayFeature(const coreml::MLFeatureDescription& feature) {
    return feature.type == coreml::MLFeatureType::multiArray && feature.multiArrayConstraint.has_value();
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> int32(const std::vector<std::int64_t>& shape, std::int32_t fill) {
    auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::int32);
    std::fill_n(array->dataAs<std::int32_t>(), array->count(), fill);
    return array;
}

std::shared_ptr<coreml::MLMultiArray> float16(const std::vector<std::int64_t>& shape, platform::Half fill) {
    auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float16);
    // The fill goes in as the half's raw 16-bit pattern, so nothing is converted per element.
    std::fill_n(array->dataAs<std::uint16_t>(), array->count(), fill.bits);
    return array;
}

LFM3AudioArrayMap zeroInputs(const coreml::MLModelDescription& description) {
    LFM3AudioArrayMap arrays;
    for (const auto& [name, feature] : description.inputDescriptionsByName)
        if (lfmIsArrayFeature(feature)) arrays[name] = lfmArrayFor(feature);
    return arrays;
}

LFM3AudioArrayMap outputBackings(const coreml::MLModelDescription& description) {
    LFM3AudioArrayMap arrays;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (!lfmIsArrayFeature(feature)) continue;
        if (feature.multiArrayConstraint->shape.empty())
            throw LFM3AudioError(LFM3AudioError::InvalidModel{"output " + name + " has no static shape"});
        arrays[name] = lfmArrayFor(feature);
    }
    return arrays;
}

LFM3AudioFunction function(std::shared_ptr<coreml::MLModel> model) {
    LFM3AudioFunction made;
    made.model = std::move(model);
    made.inputs = zeroInputs(made.model->modelDescription());
    for (std::size_t set = 0; set < 2; ++set) {
        made.outputs[set] = outputBackings(made.model->modelDescription());
        // Both providers wrap the same input arrays, so an input written once serves either set.
        // Rebinding a name with set() on one provider leaves the other as it was.
        made.providers[set] = std::make_unique<LFM3AudioInputs>(made.inputs);
        // The options name the very arrays kept in outputs[set], which is where a caller reads the
        // results after a prediction.
        made.options[set].outputBackings = made.outputs[set];
    }
    return made;
}

}  // namespace LFM3AudioArrays

namespace LFM3AudioTables {

platform::MappedFile mapped(const std::filesystem::path& file, std::uint64_t expectedBytes) {
    const std::string name = file.filename().string();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw LFM3AudioError(LFM3AudioError::ModelNotFound{name});
    const auto wrongSize = [&](std::uintmax_t size) {
        return LFM3AudioError(LFM3AudioError::InvalidModel{name + " is " + std::to_string(size) + " bytes, expected " +
                                                           std::to_string(expectedBytes)});
    };
    // The expected size is the cap: a larger file is named by its status, never mapped.
    std::optional<platform::MappedFile> table;
    try {
        table.emplace(file, expectedBytes);
    } catch (const std::system_error& error) {
        // A larger file trips the cap and arrives here as file_too_large, while a smaller one maps
        // and fails the size test further down; both end in the same message. Other system errors
        // pass on unchanged.
        if (error.code() != std::errc::file_too_large) throw;
        throw wrongSize(std::filesystem::file_size(file));
    }
    if (table->size() != expectedBytes) throw wrongSize(table->size());
    return std::move(*table);
}

// A count above INT64_MAX is clamped before the signed cast, which would otherwise turn it
// negative. At four bytes each, the cap of 2^28 bytes allows 67,108,864 values.
std::vector<float> float32(const std::filesystem::path& file, std::uint64_t count) {
    // Copied whole: a count beyond the cap is refused before the file is looked at.
    const auto bytes = checkedSize(
        {std::int64_t(std::min<std::uint64_t>(count, INT64_MAX)), 4}, maxFloatTableBytes,
        [&] { return LFM3AudioError(LFM3AudioError::InvalidModel{file.filename().string() + " is too large"}); });
    const platform::MappedFile table = mapped(file, std::uint64_t(bytes));
    std::vector<float> values(count);
    const std::byte* source = table.bytes().data();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::byte* at = source + i * 4;
        // Bytes are joined lowest first, so the result depends neither on the host's byte order
        // nor on alignment: 00 00 80 3F gives 0x3F800000, which is 1.0f. Widening to 32 bits
        // before the shift keeps the top byte out of a signed int's sign bit.
        const std::uint32_t word = std::to_integer<std::uint32_t>(at[0]) | std::to_integer<std::uint32_t>(at[1]) << 8 |
                                   std::to_integer<std::uint32_t>(at[2]) << 16 |
                                   std::to_integer<std::uint32_t>(at[3]) << 24;
        values[i] = std::bit_cast<float>(word);
    }
    return values;
}

}  // namespace LFM3AudioTables

}  // namespace vocalith
