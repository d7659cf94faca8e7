#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/BoundedFile.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& supertonicManagerLogger() {
    static const AppLogger logger("Supertonic3Manager");
    return logger;
}

// A table for every code point is about 8 MB of JSON; the cap keeps a hostile file from asking
// for more than 16 MiB of text and a few times that in integers.
constexpr std::uintmax_t kUnicodeIndexerCap = std::uintmax_t{16} << 20;

// Takes the one top-level array of integers, nothing else, without building a document.
class UnicodeIndexerSax : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit UnicodeIndexerSax(std::vector<std::int64_t>& out) : out_(out) {}
    bool null() override { return refuse("null"); }
    bool boolean(bool) override { return refuse("a Boolean"); }
    bool number_integer(number_integer_t value) override { return take(value); }
    bool number_unsigned(number_unsigned_t value) override {
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return refuse("a number beyond 64-bit integers");
        return take(static_cast<std::int64_t>(value));
    }
    bool number_float(number_float_t, const string_t& text) override { return refuse("the number " + text); }
    bool string(string_t&) override { return refuse("a string"); }
    bool binary(binary_t&) override { return refuse("binary data"); }
    bool start_object(std::size_t) override { return refuse(depth_ == 0 ? "an object at the top level" : "an object"); }
    bool key(string_t&) override { return refuse("a key"); }
    bool end_object() override { return refuse("an object"); }
    bool start_array(std::size_t) override {
        if (depth_ > 0) return refuse("a nested array");
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        reason_ = error.what();
        (void)position;
        return false;
    }
    const std::string& reason() const { return reason_; }

private:
    bool take(std::int64_t value) {
        if (depth_ == 0) return refuse("a number at the top level");
        out_.push_back(value);
        return true;
    }
    bool refuse(const std::string& what) {
        reason_ = "typeMismatch: expected an array of integers, found " + what;
        return false;
    }

    std::vector<std::int64_t>& out_;
    int depth_ = 0;
    std::string reason_;
};

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          coreml::MLComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

std::vector<std::int64_t> Supertonic3Manager::loadUnicodeIndexer(const fs::path& file) {
    std::vector<std::int64_t> table;
    try {
        const std::string bytes = readBoundedFile(file, kUnicodeIndexerCap);
        UnicodeIndexerSax sax(table);
        if (!nlohmann::json::sax_parse(bytes, &sax)) throw std::invalid_argument(sax.reason());
    } catch (...) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(localizedDescription(std::current_exception()));
    }
    return table;
}

void Supertonic3Manager::initialize() {
    Supertonic3Synthesizer::UniformSourceFactory uniformSource;
    {
        std::lock_guard lock(mutex_);
        if (synthesizer_) return;
        uniformSource = uniformSource_;
    }
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    const auto folder = store->repoDirectory();
    if (!folder) throw Supertonic3Error::notInitialized();
    auto table = loadUnicodeIndexer(*folder / "unicode_indexer.json");
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(
        store, Supertonic3UnicodeProcessor(std::move(table)), std::move(uniformSource));
    {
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
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    return synthesizer->synthesize(text, language, style, totalSteps, speed, silenceDuration);
}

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

void Supertonic3Manager::setUniformSource(Supertonic3Synthesizer::UniformSourceFactory factory) {
    std::lock_guard lock(mutex_);
    uniformSource_ = std::move(factory);
}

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
