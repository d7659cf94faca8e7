/*
 * Helpers for the grapheme-to-phoneme model: finding and naming its folder, loading a bundle, and
 * moving ids into and scores out of Core ML arrays.
 */
#include "Vocalith/TTS/G2P/G2PSupport.hpp"

#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace vocalith::g2p {

namespace fs = std::filesystem;

// Only the variable's presence counts, so CI=false is also a yes.
bool runsUnderCI() { return std::getenv("CI") != nullptr; }

fs::path kokoroDirectory(const std::optional<fs::path>& modelsDirectory) {
    // The cache folder is asked for only when no folder was given.
    const fs::path models = modelsDirectory ? *modelsDirectory : TtsCacheDirectory::ensure() / "Models";
    return models / "kokoro";
}

std::string registryKey(const std::optional<fs::path>& modelsDirectory) {
    fs::path folder;
    if (modelsDirectory) {
        folder = *modelsDirectory;
    } else {
        try {
            folder = TtsCacheDirectory::ensure() / "Models";
        } catch (const fs::filesystem_error&) {
            // Callers without a folder then share the empty key instead of failing.
            return {};
        }
    }
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    if (error) absolute = folder;
    // The folder need not exist: links are resolved in the part that does. On an error the path is
    // only tidied as text.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) resolved = absolute.lexically_normal();
    // "a/" and "a" name one folder.
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    // A root such as "/" has no relative part and keeps its slash.
    return resolved.string();
}

bool fileExists(const fs::path& path) {
    std::error_code error;
    // An error while looking counts as absent. A folder counts as present, which the model bundles
    // need.
    return fs::exists(path, error);
}

std::shared_ptr<coreml::MLModel> loadOnCpu(const fs::path& bundle) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return coreml::MLModel::load(bundle, configuration);
}

coreml::MLFeatureValue idRow(const std::vector<std::int32_t>& ids) {
    auto array =
        coreml::MLMultiArray::make({1, static_cast<std::int64_t>(ids.size())}, coreml::MLMultiArrayDataType::int32);
    // The element type here must agree with the one the array was made with.
    std::copy(ids.begin(), ids.end(), array->dataAs<std::int32_t>());
    return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

std::optional<std::int64_t> lastPositionArgMax(const coreml::MLFeatureProvider& output, std::int64_t length) {
    const auto value = output.featureValue("logits");
    if (!value || !value->multiArrayValue() || length < 1) return std::nullopt;
    const coreml::MLMultiArray& logits = *value->multiArrayValue();
    if (logits.shape().size() != 3) return std::nullopt;
    const std::int64_t width = logits.shape()[2];
    // length × width ≤ count, asked without the product: a short output is refused, never read past.
    if (width > 0 && logits.count() / width < length) return std::nullopt;
    // The scores are read as one flat run, a row of `width` for each position. With length 4 and
    // width 6 the last row is 18 to 23; a count of 20 was refused above, as 20 / 6 = 3 is below 4.
    const std::int64_t first = (length - 1) * width;
    double best = -std::numeric_limits<double>::infinity();
    std::int64_t chosen = 0;
    for (std::int64_t v = 0; v < width; ++v) {
        const double x = logits.valueAt(first + v);
        // The strict comparison gives a tie to the lowest id, and NaN never wins. When nothing
        // exceeds the start value, the result is 0.
        if (x > best) {
            best = x;
            chosen = v;
        }
    }
    return chosen;
}

}  // namespace vocalith::g2p
