/*
 * Turns a model folder's JSON pack description into a typed record, writes such a record back to
 * JSON, and derives the list of backbone calls from it. Loading reads the document, decodes it
 * through small typed accessors that throw nlohmann exceptions, then checks a handful of values
 * before handing the record out. Decoding by itself skips those last checks, so its result may
 * hold sizes or names that loading refuses. The call plans are computed from the stages and the
 * cache length, so both must be filled in first.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioPackConfig.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace vocalith {
namespace {

using json = nlohmann::json;

// The reference returned points into `object`, so the document must outlive it. The type test has
// to come first: find() on a non-object just returns end(), which would report a wrong type as a
// missing key.
const json& packMember(const json& object, const char* key) {
    if (!object.is_object())
        throw json::type_error::create(302, "type must be object, holding \"" + std::string(key) + "\"", &object);
    const auto it = object.find(key);
    if (it == object.end()) throw json::out_of_range::create(403, "key '" + std::string(key) + "' not found", &object);
    return *it;
}

// A missing key and an explicit null both give nullptr. decode calls this on values that
// packMember has already proved to be objects.
const json* packOptionalMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::int64_t packInteger(const json& value, const char* key) {
    if (value.is_number_integer()) {
        // The parser stores non-negative integers as unsigned, and get() converts without a range
        // check: 9223372036854775808 would come back as a negative number. The comparison is made
        // unsigned, before the conversion.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            throw json::type_error::create(302, "\"" + std::string(key) + "\" does not fit an integer", &value);
        return value.get<std::int64_t>();
    }
    // A number written with a fraction, such as 2048.0, is parsed as floating point and ends up
    // here too.
    throw json::type_error::create(302, "type must be an integer for key \"" + std::string(key) + "\"", &value);
}

std::string packString(const json& value, const char* key) {
    if (!value.is_string())
        throw json::type_error::create(302, "type must be string for key \"" + std::string(key) + "\"", &value);
    return value.get<std::string>();
}

const json& packArray(const json& value, const char* key) {
    if (!value.is_array())
        throw json::type_error::create(302, "type must be array for key \"" + std::string(key) + "\"", &value);
    return value;
}

// One element of the wrong type throws and discards the list; an empty array is accepted and gives
// an empty vector.
std::vector<std::int64_t> packIntegers(const json& value, const char* key) {
    std::vector<std::int64_t> numbers;
    for (const json& element : packArray(value, key)) numbers.push_back(packInteger(element, key));
    return numbers;
}

std::vector<std::string> packStrings(const json& value, const char* key) {
    std::vector<std::string> texts;
    for (const json& element : packArray(value, key)) texts.push_back(packString(element, key));
    return texts;
}

// A package names a model file inside "coreml/": a plain file name, never a path out of the folder.
bool isPlainPackageName(const std::string& name) {
    // The explicit length 3 keeps the NUL in the set of refused characters; built from the bare
    // literal, the view would stop before it.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
    if (!isValidUTF8(name)) return false;
    // The stem is tested as well as the name, because removing an extension can change what a name
    // means: "...x" is an ordinary file name, but its stem is "..", the parent folder.
    const std::filesystem::path stem = std::filesystem::path(name).replace_extension();
    return ModelCache::containedPath("coreml", name).has_value() &&
           ModelCache::containedPath("coreml", stem.string()).has_value();
}

}  // namespace

// Members are read in a fixed order and the first bad one throws, so a caller gets a full record
// or none. Keys not read here are ignored, and numbers are checked for type but not for range.
LFM3AudioPackConfig LFM3AudioPackConfig::decode(const json& document) {
    LFM3AudioPackConfig config;
    config.hiddenSize = packInteger(packMember(document, "hidden_size"), "hidden_size");
    config.vocabSize = packInteger(packMember(document, "vocab_size"), "vocab_size");
    config.headDim = packInteger(packMember(document, "head_dim"), "head_dim");
    config.cacheLen = packInteger(packMember(document, "cache_len"), "cache_len");
    config.fifoLen = packInteger(packMember(document, "fifo_len"), "fifo_len");
    config.slidingWindow = packInteger(packMember(document, "sliding_window"), "sliding_window");

    const json& rope = packMember(document, "rope");
    if (!rope.is_object()) throw json::type_error::create(302, "type must be object for key \"rope\"", &rope);
    for (const auto& [name, entry] : rope.items()) {
        const json& theta = packMember(entry, "theta");
        // Theta may be written as 10000 or 10000.0, since is_number() covers both, whereas "pairs"
        // must be an integer.
        if (!theta.is_number()) throw json::type_error::create(302, "type must be number for key \"theta\"", &theta);
        config.rope[name] = {theta.get<double>(), packInteger(packMember(entry, "pairs"), "pairs")};
    }

    const json& embedding = packMember(document, "embedding");
    config.embedding.file = packString(packMember(embedding, "file"), "file");
    config.embedding.shape = packIntegers(packMember(embedding, "shape"), "shape");

    for (const json& stageJson : packArray(packMember(document, "stages"), "stages")) {
        Stage stage;
        stage.package = packString(packMember(stageJson, "package"), "package");
        for (const json& functionJson : packArray(packMember(stageJson, "functions"), "functions")) {
            Function function;
            function.name = packString(packMember(functionJson, "name"), "name");
            function.q = packInteger(packMember(functionJson, "q"), "q");
            // Left unset when absent, and not set to 0, so that callPlans can tell it apart and
            // use the cache length instead.
            if (const json* span = packOptionalMember(functionJson, "span")) function.span = packInteger(*span, "span");
            function.role = packString(packMember(functionJson, "role"), "role");
            if (const json* calls = packOptionalMember(functionJson, "calls"))
                function.calls = packStrings(*calls, "calls");
            stage.functions.push_back(std::move(function));
        }
        // Stages keep their file order, which matters because callPlans takes the functions of the
        // last one.
        config.stages.push_back(std::move(stage));
    }

    const json& prefill = packMember(document, "prefill");
    config.prefill.buckets = packIntegers(packMember(prefill, "buckets"), "buckets");
    const json& padFirst = packMember(prefill, "pad_first");
    if (!padFirst.is_boolean())
        throw json::type_error::create(302, "type must be boolean for key \"pad_first\"", &padFirst);
    config.prefill.padFirst = padFirst.get<bool>();

    // The block as a whole is optional, but once it is present its three members are required.
    if (const json* topk = packOptionalMember(document, "topk"))
        config.topk = TopK{packInteger(packMember(*topk, "k"), "k"), packInteger(packMember(*topk, "chunks"), "chunks"),
                           packInteger(packMember(*topk, "chunk_size"), "chunk_size")};

    config.head.package = packString(packMember(packMember(document, "head"), "package"), "package");
    return config;
}

// Writes the keys that decode reads, so encoding and decoding again restores the record. Keys that
// decode ignored are not carried over.
json LFM3AudioPackConfig::encode() const {
    json document = json::object();
    document["hidden_size"] = hiddenSize;
    document["vocab_size"] = vocabSize;
    document["head_dim"] = headDim;
    document["cache_len"] = cacheLen;
    document["fifo_len"] = fifoLen;
    document["sliding_window"] = slidingWindow;
    json ropes = json::object();
    for (const auto& [name, table] : rope) ropes[name] = {{"theta", table.theta}, {"pairs", table.pairs}};
    document["rope"] = std::move(ropes);
    document["embedding"] = {{"file", embedding.file}, {"shape", embedding.shape}};
    // Started as an array so that a record without stages writes [] and not null, which packArray
    // would refuse on the way back in. The rope object above is started explicitly for the same
    // reason.
    json stageList = json::array();
    for (const Stage& stage : stages) {
        json functionList = json::array();
        for (const Function& function : stage.functions) {
            json entry = {{"name", function.name}, {"q", function.q}, {"role", function.role}};
            if (function.span) entry["span"] = *function.span;
            if (function.calls) entry["calls"] = *function.calls;
            functionList.push_back(std::move(entry));
        }
        stageList.push_back({{"package", stage.package}, {"functions", std::move(functionList)}});
    }
    document["stages"] = std::move(stageList);
    document["prefill"] = {{"buckets", prefill.buckets}, {"pad_first", prefill.padFirst}};
    if (topk) document["topk"] = {{"k", topk->k}, {"chunks", topk->chunks}, {"chunk_size", topk->chunkSize}};
    document["head"] = {{"package", head.package}};
    return document;
}

LFM3AudioPackConfig LFM3AudioPackConfig::load(const std::filesystem::path& file) {
    std::error_code ec;
    // With the error code passed in, a failed lookup does not throw; it counts as a missing file.
    if (!std::filesystem::exists(file, ec))
        throw LFM3AudioError(LFM3AudioError::ModelNotFound{file.filename().string()});
    json document;
    try {
        document = readHubJson(file, HubFileKinds::lfm3PackConfig);
    } catch (const HubFileError& error) {
        throw LFM3AudioError(LFM3AudioError::InvalidModel{error.what()});
    }
    // Called outside the try block, so the JSON exceptions of a malformed pack reach the caller
    // unchanged and are not turned into InvalidModel.
    LFM3AudioPackConfig config = decode(document);
    // The ceilings in LFM3AudioPackLimits are not compared here, so a record that passes may still
    // exceed them.
    bool usable = config.hiddenSize == 2048 && config.rope.contains("full") && config.rope.contains("sliding") &&
                  !config.stages.empty() && isPlainPackageName(config.head.package);
    for (const Stage& stage : config.stages) usable = usable && isPlainPackageName(stage.package);
    if (!usable) throw LFM3AudioError(LFM3AudioError::InvalidModel{"unexpected backbone pack config"});
    return config;
}

std::vector<LFM3AudioPackConfig::CallPlan> LFM3AudioPackConfig::callPlans() const {
    std::vector<CallPlan> plans;
    if (stages.empty()) return plans;
    std::set<std::string> seen;
    // Functions are visited in file order, and that order decides both the order of the plans and
    // which of two equal call lists survives.
    for (const Function& function : stages.back().functions) {
        if (function.role != "decode" && function.role != "prefill") continue;
        // Without an explicit list the function is taken to have the same name in each stage: with
        // three stages, "step" becomes step, step, step.
        std::vector<std::string> calls =
            function.calls ? *function.calls : std::vector<std::string>(stages.size(), function.name);
        // The joined names are the identity of a plan. A later function with the same list is
        // dropped even when its q or span differs. The key must be built before `calls` is moved
        // into the plan below.
        if (!seen.insert(joined(calls, "|")).second) continue;
        plans.push_back({function.q, function.span.value_or(cacheLen), std::move(calls)});
    }
    return plans;
}

}  // namespace vocalith
