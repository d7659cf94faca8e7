/*
 * Runs the life cycle of the Supertonic-3 engine: load, synthesize, release. Initialization builds
 * a model store, reads the character table from the store's folder and joins both in a
 * synthesizer, and only then publishes the results under the mutex. Synthesis takes its own
 * reference to the published synthesizer and works without the lock. Cleanup detaches the same
 * fields first and unloads afterwards. The presence of a synthesizer is the one sign of readiness,
 * so synthesis before initialization, or after cleanup, ends in notInitialized.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// A function-local static is built on first use, and C++ makes that step thread-safe.
const AppLogger& supertonicManagerLogger() {
    static const AppLogger logger("Supertonic3Manager");
    return logger;
}

// The JSON library reports unsigned values as integers too, so those need a range check before
// conversion to a signed 64-bit value: 9223372036854775807 passes, 9223372036854775808 does not.
// Negative integers are stored signed and fit already.
bool supertonicIndexFits(const nlohmann::json& value) {
    return value.is_number_integer() &&
           (!value.is_number_unsigned() ||
            value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
}

// What a value of the character index is, in its refusal; `top`: the whole document.
[[noreturn]] void supertonicRefuseIndexValue(const nlohmann::json& value, bool top) {
    using Type = nlohmann::json::value_t;
    // The order of the tests matters. An integer that fits can only come from the top-level check,
    // since array elements reach this function only when they do not fit. An unsigned value that
    // gets past the first test must therefore be too large.
    std::string found;
    if (supertonicIndexFits(value))
        found = "a number at the top level";
    else if (value.is_number_unsigned())
        found = "a number beyond 64-bit integers";
    else if (value.is_number_float())
        found = "the number " + value.dump();
    else if (value.type() == Type::object)
        found = top ? "an object at the top level" : "an object";
    else if (value.type() == Type::array)
        found = "a nested array";
    else if (value.type() == Type::string)
        found = "a string";
    else if (value.type() == Type::boolean)
        found = "a Boolean";
    else if (value.type() == Type::binary)
        found = "binary data";
    else
        found = "null";
    // loadUnicodeIndexer() catches this and keeps its text as the reason inside
    // unicodeIndexerLoadFailed.
    throw std::invalid_argument("typeMismatch: expected an array of integers, found " + found);
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          coreml::MLComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    // If initialize() throws, the unique_ptr destroys the half-made manager and the caller sees
    // only the error.
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

// Array order is kept: [5, -1, 7] yields a table whose entry 1 is -1. Negative entries are
// accepted, because only the integer type and range are checked.
std::vector<std::int64_t> Supertonic3Manager::loadUnicodeIndexer(const fs::path& file) {
    std::vector<std::int64_t> table;
    // The one top-level array, taken value by value; the first that is no integer stops the read.
    const HubJsonTable indices{{}, false, [&table](std::string, nlohmann::json value) {
                                   if (!supertonicIndexFits(value)) supertonicRefuseIndexValue(value, false);
                                   table.push_back(value.get<std::int64_t>());
                               }};
    try {
        // Elements go to the callback above, and the returned value shows what the top level was.
        // A document such as {"a": 1} is refused by the next line.
        const nlohmann::json rest = readHubJson(file, HubFileKinds::characterIndex, {&indices, 1});
        if (!rest.is_array()) supertonicRefuseIndexValue(rest, true);
    } catch (...) {
        // Failures of the read, the parse and the callback meet here, so callers have one error
        // case to handle.
        throw Supertonic3Error::unicodeIndexerLoadFailed(localizedDescription(std::current_exception()));
    }
    return table;
}

// The work runs between two short locked sections, so isAvailable() and synthesize() need not wait
// for a download or a model load.
void Supertonic3Manager::initialize() {
    Supertonic3Synthesizer::UniformSourceFactory uniformSource;
    {
        std::lock_guard lock(mutex_);
        if (synthesizer_) return;
        // Copied under the lock, so a setUniformSource() call during the load affects only a later
        // initialization.
        uniformSource = uniformSource_;
    }
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    // The folder is asked for after loading, and without one there is no place to read the
    // character table from.
    const auto folder = store->repoDirectory();
    if (!folder) throw Supertonic3Error::notInitialized();
    auto table = loadUnicodeIndexer(*folder / "unicode_indexer.json");
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(
        store, Supertonic3UnicodeProcessor(std::move(table)), std::move(uniformSource));
    {
        // Everything that can fail while loading is done by now. Both fields change in one locked
        // section, so no other thread sees a store without its synthesizer.
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    supertonicManagerLogger().info(
        "Supertonic-3 ready (compute units: " + std::string(computeUnitsName(computeUnits_)) + ")");
}

Supertonic3Synthesis Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                    const Supertonic3VoiceStyle& style, int totalSteps, float speed,
                                                    float silenceDuration) const {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps this synthesizer alive until the call returns, even if
        // cleanup() drops the manager's reference meanwhile.
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    return synthesizer->synthesize(text, language, style, totalSteps, speed, silenceDuration);
}

// The store is moved out under the lock and unloaded after it is released, so other callers do not
// wait for the unload. A second call finds no store and does nothing.
void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// Changes only the stored factory; a synthesizer that already exists keeps the one it was built
// with.
void Supertonic3Manager::setUniformSource(Supertonic3Synthesizer::UniformSourceFactory factory) {
    std::lock_guard lock(mutex_);
    uniformSource_ = std::move(factory);
}

// The switch has no default, so a compiler can warn about a new enumerator; a value outside the
// listed ones falls through to "unknown".
std::string_view Supertonic3Manager::computeUnitsName(coreml::MLComputeUnits units) {
    switch (units) {
        case coreml::MLComputeUnits::cpuOnly: return "cpuOnly";
        case coreml::MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case coreml::MLComputeUnits::all: return "all";
        case coreml::MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

}  // namespace vocalith
