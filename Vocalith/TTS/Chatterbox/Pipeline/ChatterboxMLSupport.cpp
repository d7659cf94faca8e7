/*
 * Gets a model set from disk or hub to a running decoder. ensureModelSet settles leftovers of an
 * earlier repair, then either accepts the folder as complete or downloads the set and fills in the
 * auxiliary files one by one. When loading those files fails, prepareAuxRetry swaps them for fresh
 * copies, keeping the old ones until the new ones have arrived. On the inference side, floatBuffer
 * flattens model outputs, and seedState copies the prefill caches layer by layer into named state
 * buffers, as raw halves where the layout allows and through floats otherwise. The functions keep
 * no state of their own between calls.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "platform/accel/VImage.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vocalith::ChatterboxMLSupport {
namespace {

std::string strideListText(const std::vector<std::int64_t>& values) {
    std::vector<std::string> texts;
    for (const std::int64_t value : values) texts.push_back(std::to_string(value));
    return "[" + joined(texts, ", ") + "]";
}

// Whether the relative path stays inside the folder it is joined to.
bool auxPathStaysInside(const std::filesystem::path& relative) {
    // A root name is refused as well because joining a path such as "C:x" to a folder on Windows
    // can replace the folder instead of extending it.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
    // Whole components are compared, so "a..b" passes, while "a/../b" is refused even though it
    // would end up inside.
    for (const auto& part : relative)
        if (part == "..") return false;
    return true;
}

// Declared ahead because writeStateLayer uses it before its definition.
void checkStateLayer(const coreml::MLMultiArray& buffer, const std::string& name, std::int64_t layerElements);

void writeStateLayer(coreml::MLMultiArray& buffer, const std::string& name, const float* values,
                     std::int64_t layerElements) {
    // The check has to come first: the conversion writes layerElements halves in one run and knows
    // nothing of the buffer's type, strides or size.
    checkStateLayer(buffer, name, layerElements);
    platform::vimage::convertPlanarFtoPlanar16F(values, buffer.dataAs<std::uint16_t>(),
                                                static_cast<std::size_t>(layerElements));
}

// Gives the number of values each cache must hold, for example 30 layers of 2,097,152 make
// 62,914,560. Negative arguments count as 0 in the product, then throw.
std::uint64_t cacheValuesNeeded(std::int64_t layerCount, std::int64_t layerElements) {
    const auto needed = static_cast<std::uint64_t>(std::max<std::int64_t>(layerCount, 0)) *
                        static_cast<std::uint64_t>(std::max<std::int64_t>(layerElements, 0));
    // Dividing back reveals a product that wrapped: 2^62 layers of 4 elements multiply to 0 in 64
    // bits, and 0 / 4 is not 2^62, so it throws. Zero layerElements skips the division and needs 0
    // values.
    if (layerCount < 0 || layerElements < 0 ||
        (layerElements != 0 &&
         needed / static_cast<std::uint64_t>(layerElements) != static_cast<std::uint64_t>(layerCount)))
        throw ChatterboxError::processingFailed("invalid cache layout");
    return needed;
}

void checkStateLayer(const coreml::MLMultiArray& buffer, const std::string& name, std::int64_t layerElements) {
    if (buffer.dataType() != coreml::MLMultiArrayDataType::float16)
        throw ChatterboxError::processingFailed("state " + name + " is not float16");
    if (buffer.strides() != coreml::MLMultiArray::denseStrides(buffer.shape()))
        throw ChatterboxError::processingFailed("state " + name + " is not dense");
    // A larger buffer is accepted; the elements past layerElements keep what they held.
    if (buffer.count() < layerElements)
        throw ChatterboxError::processingFailed("state " + name + " holds " + std::to_string(buffer.count()) +
                                                " elements, fewer than " + std::to_string(layerElements));
}

// Requires both caches to be dense float16, which seedState establishes before calling: the slices
// are found by plain pointer arithmetic and copied bit for bit.
void seedStateFromHalves(const StateBufferAccess& state, const coreml::MLMultiArray& kvK,
                         const coreml::MLMultiArray& kvV, std::int64_t layerCount, std::int64_t layerElements) {
    const std::uint64_t needed = cacheValuesNeeded(layerCount, layerElements);
    // Both caches are measured before a state buffer is opened, so a short cache leaves the state
    // unchanged.
    for (const auto* cache : {&kvK, &kvV})
        if (static_cast<std::uint64_t>(cache->count()) < needed)
            throw ChatterboxError::processingFailed("prefill cache holds " + std::to_string(cache->count()) +
                                                    " values, fewer than " + std::to_string(needed));
    for (std::int64_t i = 0; i < layerCount; ++i) {
        for (const auto& [prefix, cache] : {std::pair{"kv_k_", &kvK}, std::pair{"kv_v_", &kvV}}) {
            const std::string name = prefix + std::to_string(i);
            // The offset counts halves, not bytes: layer 2 with 2,097,152 elements starts at
            // element 4,194,304.
            const std::uint16_t* slice = cache->dataAs<std::uint16_t>() + i * layerElements;
            state(name, [&](coreml::MLMultiArray& buffer) {
                checkStateLayer(buffer, name, layerElements);
                std::memcpy(buffer.dataAs<std::uint16_t>(), slice,
                            static_cast<std::size_t>(layerElements) * sizeof(std::uint16_t));
            });
        }
    }
}

}  // namespace

std::vector<float> floatBuffer(const coreml::MLMultiArray& array) {
    const std::vector<std::int64_t>& shape = array.shape();
    const std::vector<std::int64_t>& strides = array.strides();
    // Each innermost run is copied as one block below, which is only right when its elements are
    // adjacent. An array without strides is refused here too.
    if (strides.empty() || strides.back() != 1)
        throw ChatterboxError::processingFailed("innermost stride " + strideListText(strides) + " unsupported");
    const auto type = array.dataType();
    if (type != coreml::MLMultiArrayDataType::float16 && type != coreml::MLMultiArrayDataType::float32)
        throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                                std::to_string(static_cast<std::int32_t>(type)));
    const std::int64_t count = array.count();
    const std::int64_t inner = shape.empty() ? 1 : shape.back();
    // The clamp avoids a division by zero when the last dimension is 0; count is then 0 and no row
    // is read.
    const std::int64_t rows = count / std::max<std::int64_t>(inner, 1);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t offset = 0;
        std::int64_t c = r;
        // Splits the row number into one index per outer dimension, last of them first, and adds
        // up their strides. With shape [2, 3, 4] and strides [32, 8, 1], row 4 gives index 1 in
        // the middle (8) and 1 in front (32), so it is read from offset 40 and written to 16.
        for (std::size_t d = shape.size() - 1; d-- > 0;) {
            offset += strides[d] * (c % shape[d]);
            c /= shape[d];
        }
        float* out = values.data() + r * inner;
        if (type == coreml::MLMultiArrayDataType::float16) {
            platform::vimage::convertPlanar16FtoPlanarF(array.dataAs<std::uint16_t>() + offset, out,
                                                        static_cast<std::size_t>(inner));
        } else {
            std::memcpy(out, array.dataAs<float>() + offset, static_cast<std::size_t>(inner) * sizeof(float));
        }
    }
    return values;
}

void seedState(const StateBufferAccess& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV,
               std::int64_t layerCount, std::int64_t layerElements) {
    // Dense half caches (the shipped models' 2 × 30 × 2,097,152 values) go into the state as they
    // are: a float copy of both would double the request's memory for nothing.
    const auto denseHalves = [](const coreml::MLMultiArray& cache) {
        return cache.dataType() == coreml::MLMultiArrayDataType::float16 &&
               cache.strides() == coreml::MLMultiArray::denseStrides(cache.shape());
    };
    // Both caches must qualify; if one is padded or float32, both take the float path, where
    // floatBuffer removes the padding.
    if (denseHalves(kvK) && denseHalves(kvV)) {
        seedStateFromHalves(state, kvK, kvV, layerCount, layerElements);
        return;
    }
    const std::vector<float> k = floatBuffer(kvK);
    const std::vector<float> v = floatBuffer(kvV);
    const std::uint64_t needed = cacheValuesNeeded(layerCount, layerElements);
    // Sizes are compared after flattening and before the first write, so no layer is written from
    // a short cache.
    for (const auto* cache : {&k, &v})
        if (cache->size() < needed)
            throw ChatterboxError::processingFailed("prefill cache holds " + std::to_string(cache->size()) +
                                                    " values, fewer than " + std::to_string(needed));
    for (std::int64_t i = 0; i < layerCount; ++i) {
        for (const auto& [prefix, cache] : {std::pair{"kv_k_", &k}, std::pair{"kv_v_", &v}}) {
            const std::string name = prefix + std::to_string(i);
            const float* slice = cache->data() + i * layerElements;
            state(name, [&](coreml::MLMultiArray& buffer) { writeStateLayer(buffer, name, slice, layerElements); });
        }
    }
}

void seedState(coreml::MLState& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV,
               std::int64_t layerCount, std::int64_t layerElements) {
    // Adapts the runtime's state to the access function, so both overloads share one seeding
    // routine. The reference to the state is used only during this call.
    seedState([&](const std::string& name,
                  const std::function<void(coreml::MLMultiArray&)>& body) { state.withMultiArray(name, body); },
              kvK, kvV, layerCount, layerElements);
}

void prepareAuxRetry(const std::exception_ptr& error, const std::filesystem::path& repoDir,
                     const std::vector<std::string>& auxFiles, const AppLogger& logger,
                     const std::function<void()>& refetch) {
    // Tested before cancellation, so an offline failure is logged whatever its kind, and no file
    // is moved.
    if (HFClient::offlineMode()) {
        logger.warning("Offline mode: aux assets failed to load and re-fetch blocked. " + localizedDescription(error));
        std::rethrow_exception(error);
    }
    if (RetryPolicy::isCancellation(error)) std::rethrow_exception(error);
    logger.warning("Aux assets failed to load (" + textualForm(error) + "); re-fetching");
    std::vector<std::string> inside;
    for (const std::string& file : auxFiles)
        if (auxPathStaysInside(file)) inside.push_back(file);
    // The cache helpers take the parent and the folder name separately, so repoDir must not end in
    // a separator, which would make its filename empty.
    const std::filesystem::path directory = repoDir.parent_path();
    const std::string folder = repoDir.filename().string();
    // The files step aside rather than go, so that a re-fetch that cannot finish leaves them.
    try {
        ModelCache::setAside(directory, folder, inside);
        // The inner block puts the old files back when the re-fetch throws, then passes the error
        // on to the outer handler, which chooses the error the caller sees.
        try {
            refetch();
        } catch (...) {
            ModelCache::putBack(directory, folder, inside);
            throw;
        }
    } catch (...) {
        // A cancellation must reach the caller as itself. Any other failure is only logged, and
        // the original load error is raised, since that is what the caller was trying to solve.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        logger.warning("Re-fetch failed; the aux assets stay as they were. " +
                       localizedDescription(std::current_exception()));
        std::rethrow_exception(error);
    }
    // Reached only after a successful re-fetch; until here the old files can still be restored.
    ModelCache::discardSetAside(directory, folder, inside);
}

void fetchMissingAuxFiles(const std::filesystem::path& base, const std::filesystem::path& repoDir,
                          const std::vector<std::string>& auxFiles, const std::string& remoteRepo,
                          const std::string& description, const AppLogger& logger) {
    namespace fs = std::filesystem;
    for (const auto& relative : auxFiles) {
        const fs::path target = repoDir / relative;
        std::error_code ec;
        // An error while looking counts as missing, because exists then returns false. Files
        // already present are skipped before the offline test, so a complete folder passes
        // offline.
        if (fs::exists(target, ec)) continue;
        // The fetcher has no offline switch of its own.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + relative + ")");
        // A "tables" or "tokenizer" folder that is a link elsewhere would carry the write out of the
        // cache: checked before a folder is made and again before the write.
        const auto refuseOutside = [&] {
            if (!ModelCache::isPhysicallyInside(base, target))
                throw fs::filesystem_error("refusing to write outside the models folder", target,
                                           std::make_error_code(std::errc::operation_not_permitted));
        };
        // create_directories would follow a link and make folders outside the base, so the first
        // check precedes it; the second covers the path as it stands once the folders exist.
        refuseOutside();
        fs::create_directories(target.parent_path());
        refuseOutside();
        const auto url = ModelRegistry::resolveModel(remoteRepo, relative, "main");
        // Anything beyond the readers' own cap would be refused once stored.
        const auto body = AssetDownloader::fetchData(url, description + " " + relative, HFClient::session(), logger, {},
                                                     static_cast<std::int64_t>(ChatterboxTables::maxFileBytes));
        // The body is fetched whole before this write, so a failed transfer leaves no file at the
        // target. Files stored earlier in the loop stay, and a later call skips them.
        AssetDownloader::defaultDataWriter(body, target);
    }
}

ModelSetFolder ensureModelSet(const std::optional<std::filesystem::path>& directory, const ModelSetSource& source,
                              const AppLogger& logger, const DownloadProgressHandler& progressHandler) {
    ModelSetFolder folder;
    if (directory) {
        folder.base = *directory;
    } else {
        folder.base = TtsCacheDirectory::ensure() / "Models";
        std::filesystem::create_directories(folder.base);
    }
    folder.repoDir = folder.base / std::string(folderName(source.repo));
    // Must precede the completeness test, so that the test sees the auxiliary files as they are
    // after settling.
    ModelCache::settleSetAside(folder.base, std::string(folderName(source.repo)), source.auxFiles);
    // Models and auxiliary files are tested as one set: a single missing table is enough to start
    // the hub download.
    std::set<std::string> needed = source.requiredModels;
    needed.insert(source.auxFiles.begin(), source.auxFiles.end());
    if (ModelCache::incompleteFiles(folder.repoDir, needed).empty()) {
        logger.info(source.cachedPrefix + folder.repoDir.string());
    } else {
        logger.info(source.downloading);
        ModelHub::download(source.repo, folder.base, source.variant, {}, DownloadConfig::defaults(), progressHandler);
        // Runs after the hub download, so only the auxiliary files it did not bring are fetched
        // singly.
        fetchMissingAuxFiles(folder, source, logger);
    }
    return folder;
}

void fetchMissingAuxFiles(const ModelSetFolder& folder, const ModelSetSource& source, const AppLogger& logger) {
    fetchMissingAuxFiles(folder.base, folder.repoDir, source.auxFiles, std::string(remotePath(source.repo)),
                         source.fetchDescription, logger);
}

std::shared_ptr<coreml::MLModel> loadModelBundle(const std::filesystem::path& repoDir, std::string_view name) {
    coreml::MLModelConfiguration configuration;
    // Leaves the Neural Engine out of the units the runtime may choose.
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
    return coreml::MLModel::load(repoDir / std::string(name), configuration);
}

std::string timingLine(const SynthesisTimings& t) {
    const auto wholeMilliseconds = [](double seconds) {
        // The cast drops the fraction: 0.0129 s is shown as 12 ms, not 13.
        return std::to_string(static_cast<std::int64_t>(seconds * 1000.0));
    };
    // Length of the audio, not time spent: 48,000 samples at 24,000 Hz give 2.00 s.
    const double seconds = static_cast<double>(t.samples) / static_cast<double>(t.sampleRate);
    // Milliseconds per step: 1.5 s over 100 steps gives 15.0. With no steps the divisor is 1, so
    // the total is shown instead of dividing by zero.
    const double perStep = t.decodeSeconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(t.decodeSteps, 1));
    return "Synthesized " + fixedText(seconds, 2) + "s (" + std::to_string(t.speechTokens) + " tokens): prefill " +
           wholeMilliseconds(t.prefillSeconds) + "ms, decode " + fixedText(perStep, 1) + "ms/token, flow " +
           wholeMilliseconds(t.flowSeconds) + "ms, vocoder " + wholeMilliseconds(t.vocoderSeconds) + "ms";
}

}  // namespace vocalith::ChatterboxMLSupport
