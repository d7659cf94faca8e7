#pragma once
// The arrays every model of the audio language model runs on: allocated once at load, inputs
// written in place and outputs landing in caller-made backings, so that no prediction allocates;
// and the binary tables of the model folder, mapped rather than read.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "platform/host/MappedFile.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vocalith {

using LFM3AudioArrayMap = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// Named model inputs over arrays it references, not copies: writing into an array changes what
// the next prediction reads.
class LFM3AudioInputs final : public coreml::MLFeatureProvider {
public:
    explicit LFM3AudioInputs(const LFM3AudioArrayMap& arrays);

    // The names given at construction; set() does not add to them.
    std::set<std::string> featureNames() const override { return featureNames_; }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    // Rebinds one input. Nothing happens when the stored value already wraps this very array, so
    // rebinding before every prediction costs nothing.
    void set(std::shared_ptr<coreml::MLMultiArray> array, const std::string& name);
    // The stored value object itself (none for an unknown name): whether set() replaced it.
    const coreml::MLFeatureValue* storedValue(const std::string& name) const;

private:
    std::map<std::string, std::unique_ptr<const coreml::MLFeatureValue>> values_;
    std::set<std::string> featureNames_;
};

// One model function's arrays, made at load: its inputs, and two sets of output backings, input
// providers and options, so that a call may land while the other set's outputs are still read.
struct LFM3AudioFunction {
    std::shared_ptr<coreml::MLModel> model;
    LFM3AudioArrayMap inputs;
    std::array<LFM3AudioArrayMap, 2> outputs;
    std::array<std::unique_ptr<LFM3AudioInputs>, 2> providers;
    std::array<coreml::MLPredictionOptions, 2> options;
};

namespace LFM3AudioArrays {

// Elements of one array made from a model description. The largest of the real models are the
// backbone's key/value caches, a few tens of millions of elements.
inline constexpr std::int64_t maxElements = std::int64_t{1} << 30;

// New arrays of the shape with every element the fill value; the array constructor's errors pass through.
std::shared_ptr<coreml::MLMultiArray> int32(const std::vector<std::int64_t>& shape, std::int32_t fill);
std::shared_ptr<coreml::MLMultiArray> float16(const std::vector<std::int64_t>& shape, platform::Half fill);

// One zero-filled array per multi-array input: int32 for an int32 input, float16 for every other.
// Throws LFM3AudioError invalidModel for a shape beyond maxElements.
LFM3AudioArrayMap zeroInputs(const coreml::MLModelDescription& description);
// The same over the outputs, for MLPredictionOptions output backings. Throws LFM3AudioError
// invalidModel "output <name> has no static shape" for an output with an empty shape.
LFM3AudioArrayMap outputBackings(const coreml::MLModelDescription& description);
// The model's zero inputs and both sets of backings, providers and options; throws as those do.
LFM3AudioFunction function(std::shared_ptr<coreml::MLModel> model);

}  // namespace LFM3AudioArrays

namespace LFM3AudioTables {

// The file mapped, paged in as it is read. Throws LFM3AudioError modelNotFound (the file name) when
// nothing is there, invalidModel ("<name> is <size> bytes, expected <expected>") for another size;
// std::system_error for a file that cannot be opened or mapped (a folder, a FIFO, a device).
platform::MappedFile mapped(const std::filesystem::path& file, std::uint64_t expectedBytes);
// Bytes of a float32 table read whole; the codec head's is 2.6 MB.
inline constexpr std::int64_t maxFloatTableBytes = std::int64_t{1} << 28;
// `count` little-endian float32 values of a file of exactly count × 4 bytes, copied once. Throws as
// mapped does, and invalidModel ("<name> is too large") beyond maxFloatTableBytes.
std::vector<float> float32(const std::filesystem::path& file, std::uint64_t count);

}  // namespace LFM3AudioTables

}  // namespace vocalith
