/*
 * Imitates a pair of CTC models inside the process, so that a test picks the recognised tokens by
 * picking sample values. `codedAudio` writes each code as a constant block, `Mel` recovers one
 * code per block, and `Encoder` looks the code up and puts the high score on its class, or on the
 * blank if the table lacks it. The bundle functions describe these models as JSON whose executor
 * kinds must match the names given in `registerCtcExecutors`, so the registration has to come
 * before a model is run from such a bundle. `Mel` also records each audio length in a list shared
 * by the whole process, which tests read and clear.
 */
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace testsupport::ctc {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using nlohmann::json;

// Guards `lengths`, which every `Mel` instance appends to. The list outlives the models, so a test
// that counts runs should clear it first.
std::mutex lengthsLock;
std::vector<int64_t> lengths;

// Absent inputs and inputs that are not arrays end in the same error. The reference points to an
// array the invocation holds, so it must not be kept after the run.
const MLMultiArray& input(const coreml::standin::Invocation& invocation, const std::string& name) {
    const auto it = invocation.inputs.find(name);
    if (it == invocation.inputs.end() || !it->second.multiArrayValue())
        throw coreml::MLModelError(coreml::MLModelError::Kind::featureType, "missing " + name);
    return *it->second.multiArrayValue();
}

// Every parameter is optional and falls back to the usual feature name, a length output and a
// computed length, so a bundle only has to state what differs.
class Mel : public coreml::standin::Executor {
public:
    explicit Mel(const json& params)
        : featuresName_(params.value("featuresName", std::string("melspectrogram_features"))),
          melLengthOutput_(params.value("melLengthOutput", true)),
          fixedMelLength_(params.contains("fixedMelLength") ? std::optional<int>(params.at("fixedMelLength").get<int>())
                                                            : std::nullopt) {}

    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        const MLMultiArray& audio = input(invocation, "audio");
        const int64_t length = static_cast<int64_t>(input(invocation, "audio_length").valueAt(int64_t{0}));
        {
            // The inner scope releases the lock before the features are computed, so runs on other
            // threads wait only for the append.
            std::lock_guard lock(lengthsLock);
            lengths.push_back(length);
        }
        auto features = MLMultiArray::make({1, 1, framesPerWindow}, MLMultiArrayDataType::float32);
        for (int64_t f = 0; f < framesPerWindow; ++f) {
            const int64_t sample = f * samplesPerBlock;
            // Audio shorter than the window reads as 0 past its end, which gives code 0 instead of
            // an access out of range.
            const double value = sample < audio.count() ? audio.valueAt(sample) : 0.0;
            // Undoes the division in `codedAudio`: code 7 is stored as about 0.07, and rounding
            // after the multiplication removes the float error.
            features->setValue(f, std::round(value * 100.0));
        }
        std::map<std::string, MLFeatureValue> out = {
            {featuresName_, MLFeatureValue::featureValueWithMultiArray(features)}};
        if (melLengthOutput_) {
            auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
            // Rounds up, so a block that is only partly valid still counts: 1281 samples give 2
            // blocks. The result is capped at the window's frames unless a fixed length replaces
            // it.
            const int64_t valid = (length + samplesPerBlock - 1) / samplesPerBlock;
            melLength->setValue(int64_t{0}, static_cast<double>(fixedMelLength_.value_or(
                                                static_cast<int>(std::min<int64_t>(valid, framesPerWindow)))));
            out.emplace("mel_length", MLFeatureValue::featureValueWithMultiArray(melLength));
        }
        return out;
    }

private:
    std::string featuresName_;
    bool melLengthOutput_;
    std::optional<int> fixedMelLength_;
};

// The table arrives as a JSON object, whose keys are strings, so the codes are parsed back to
// integers. The description is copied, so the executor does not depend on the caller's object
// staying alive.
class Encoder : public coreml::standin::Executor {
public:
    Encoder(const json& params, const coreml::MLModelDescription& description)
        : vocabularySize_(params.at("vocabularySize").get<int>()),
          classMajor_(params.value("classMajor", false)),
          padding_(params.value("padding", int64_t{0})),
          outputName_(params.value("outputName", std::string("ctc_head_raw_output"))),
          description_(description) {
        for (const auto& [code, id] : params.at("table").items()) table_[std::stoi(code)] = id.get<int>();
    }

    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        const MLMultiArray& features = input(invocation, "melspectrogram_features");
        const int64_t classes = vocabularySize_ + 1;
        // The element type comes from the declared output and not from a parameter, so the array
        // always has the type the bundle promises.
        const auto dataType = description_.outputDescriptionsByName.at(outputName_).multiArrayConstraint->dataType;
        std::map<std::string, MLFeatureValue> out;
        out.emplace(outputName_, MLFeatureValue::featureValueWithMultiArray(scores(features, classes, dataType)));
        // Other declared outputs are supplied in their own shape and type, but no scores are
        // written to them.
        for (const auto& [name, feature] : description_.outputDescriptionsByName) {
            if (name == outputName_) continue;
            out.emplace(name, MLFeatureValue::featureValueWithMultiArray(MLMultiArray::make(
                                  feature.multiArrayConstraint->shape, feature.multiArrayConstraint->dataType)));
        }
        return out;
    }

private:
    // Fills one window of scores in the chosen layout, with optional gaps between rows, so that
    // consumers have to follow the array's strides.
    std::shared_ptr<MLMultiArray> scores(const MLMultiArray& features, int64_t classes, MLMultiArrayDataType type) {
        const int64_t frames = framesPerWindow;
        std::vector<int64_t> shape, strides;
        if (classMajor_) {
            // [1, V, 1, T]: rows of T (plus padding) per class.
            const int64_t row = frames + padding_;
            shape = {1, classes, 1, frames};
            strides = {classes * row, row, row, 1};
        } else {
            const int64_t row = classes + padding_;
            shape = {1, frames, classes};
            strides = {frames * row, row, 1};
        }
        // The leading dimension is 1, so its stride is the size of the whole storage, gaps
        // included.
        const int64_t storage = strides[0];
        const size_t bytes = static_cast<size_t>(storage) * coreml::elementSize(type);
        auto* data = static_cast<unsigned char*>(::operator new(bytes));
        // Each addressed element is overwritten below, so the pattern survives only in the gaps. A
        // reader that assumes packed rows runs into it instead of into harmless zeros.
        std::fill(data, data + bytes, static_cast<unsigned char>(0x7B));  // padding holds garbage
        // The array takes over the buffer, and the deleter matches the `operator new` above.
        auto array = MLMultiArray::make(
            data, shape, type, strides, [](void* p) { ::operator delete(p); }, bytes);
        for (int64_t t = 0; t < frames; ++t) {
            const int code = static_cast<int>(std::lround(features.valueAt(t)));
            const auto it = table_.find(code);
            // A code without an entry goes to the blank, whose id is one past the last piece.
            const int64_t high = it != table_.end() ? it->second : vocabularySize_;
            for (int64_t v = 0; v < classes; ++v) {
                const std::vector<int64_t> index =
                    classMajor_ ? std::vector<int64_t>{0, v, 0, t} : std::vector<int64_t>{0, t, v};
                // Writing by index leaves the strides to the array, so one loop serves both
                // layouts with or without padding.
                array->setValue(index, v == high ? highScore : 0.0);
            }
        }
        return array;
    }

    int vocabularySize_;
    bool classMajor_;
    int64_t padding_;
    std::string outputName_;
    std::map<int, int> table_;
    coreml::MLModelDescription description_;
};

json feature(const std::string& name, const std::string& dataType, std::vector<int64_t> shape) {
    return {{"name", name}, {"dataType", dataType}, {"shape", shape}};
}

}  // namespace

// Makes both executors known under the kinds the bundles name. Each model gets its own executor,
// built from the bundle's parameters; only the encoder needs the description, for its output
// types.
void registerCtcExecutors() {
    coreml::standin::registerExecutor("test.ctcMel", [](const json& params, const coreml::MLModelDescription&) {
        return std::make_unique<Mel>(params);
    });
    coreml::standin::registerExecutor("test.ctcEncoder",
                                      [](const json& params, const coreml::MLModelDescription& description) {
                                          return std::make_unique<Encoder>(params, description);
                                      });
}

// Returns a copy made under the lock, so the caller can inspect it while further runs append.
std::vector<int64_t> melAudioLengths() {
    std::lock_guard lock(lengthsLock);
    return lengths;
}

void clearMelAudioLengths() {
    std::lock_guard lock(lengthsLock);
    lengths.clear();
}

// Fills whole blocks, so 188 codes make 188 * 1280 = 240640 samples, 640 more than the 240000 of
// one window.
std::vector<float> codedAudio(const std::vector<int>& blockCodes) {
    std::vector<float> audio;
    audio.reserve(blockCodes.size() * samplesPerBlock);
    for (const int code : blockCodes) audio.insert(audio.end(), samplesPerBlock, static_cast<float>(code) / 100.0f);
    return audio;
}

json melBundle(const MelOptions& options) {
    const std::string audioType = options.float16Audio ? "float16" : "float32";
    const std::vector<int64_t> audioShape =
        options.rank2Audio ? std::vector<int64_t>{1, 240000} : std::vector<int64_t>{240000};
    json outputs = json::array({feature(options.featuresName, "float32", {1, 1, framesPerWindow})});
    if (options.melLengthOutput) outputs.push_back(feature("mel_length", "int32", {1}));
    json params = {{"featuresName", options.featuresName}, {"melLengthOutput", options.melLengthOutput}};
    // Written only when set, because `Mel` decides by the key's presence whether to compute the
    // length.
    if (options.fixedMelLength) params["fixedMelLength"] = *options.fixedMelLength;
    return {{"functions", json::array({{{"name", "main"},
                                        {"inputs", json::array({feature("audio", audioType, audioShape),
                                                                feature("audio_length", "int32", {1})})},
                                        {"outputs", outputs},
                                        {"executor", {{"kind", "test.ctcMel"}, {"params", params}}}}})}};
}

// The padding goes into the parameters and not into the shape: the declared shape stays the
// logical one, and the gaps show only in the strides of the array produced.
json encoderBundle(int vocabularySize, const std::map<int, int>& table, const EncoderOptions& options) {
    const int64_t classes = vocabularySize + 1;
    const std::string type = options.float16 ? "float16" : "float32";
    const std::vector<int64_t> shape = options.classMajor ? std::vector<int64_t>{1, classes, 1, framesPerWindow}
                                                          : std::vector<int64_t>{1, framesPerWindow, classes};
    json outputs = json::array({feature(options.outputName, type, shape)});
    if (options.alsoPlainOutput) outputs.push_back(feature("ctc_head_output", type, shape));
    json tableJson = json::object();
    for (const auto& [code, id] : table) tableJson[std::to_string(code)] = id;
    return {
        {"functions",
         json::array({{{"name", "main"},
                       {"inputs", json::array({feature("melspectrogram_features", "float32", {1, 1, framesPerWindow}),
                                               feature("mel_length", "int32", {1}),
                                               feature("input_1", "float16", {1, 1, 1, 1})})},
                       {"outputs", outputs},
                       {"executor",
                        {{"kind", "test.ctcEncoder"},
                         {"params",
                          {{"vocabularySize", vocabularySize},
                           {"classMajor", options.classMajor},
                           {"padding", options.padding},
                           {"outputName", options.outputName},
                           {"table", tableJson}}}}}}})}};
}

std::string vocabJson(const std::vector<std::string>& pieces) {
    json vocab = json::object();
    for (size_t i = 0; i < pieces.size(); ++i) vocab[std::to_string(i)] = pieces[i];
    return vocab.dump();
}

// Gives the first match, or -1 for a piece that is not in the set, which callers must check before
// using it as an id.
int TinySet::idOf(const std::string& piece) const {
    const auto it = std::find(pieces.begin(), pieces.end(), piece);
    return it == pieces.end() ? -1 : static_cast<int>(it - pieces.begin());
}

// Built once, on the first call, in a way that is safe across threads; the reference stays valid
// until the program ends.
const TinySet& tinySet() {
    static const TinySet set = [] {
        TinySet s;
        // A piece's position is its id, so inserting or reordering entries changes the table, the
        // vocabulary file and every id a test has written down.
        s.pieces = {"<unk>", "\u2581cat", "\u2581dog", "\u2581kube", "r", "net", "es", "\u2581", "c", "a",
                    "t",     "d",         "o",         "g",          "k", "u",   "b",  "e",      "n", "s"};
        s.merges = {"\u2581 c",  "\u2581c a",  "\u2581ca t",  "\u2581 d", "\u2581d o", "\u2581do g", "\u2581 k",
                    "\u2581k u", "\u2581ku b", "\u2581kub e", "n e",      "ne t",      "e s"};
        for (int id = 0; id < static_cast<int>(s.pieces.size()); ++id) s.table[id + 1] = id;
        return s;
    }();
    return set;
}

// The size and table given to the encoder come from the same set as the two JSON files, so a
// decoded id finds its piece. Each temporary stream closes at the end of its statement, so the
// files are complete on return.
void writeTinyFolder(const std::filesystem::path& folder, const MelOptions& mel, const EncoderOptions& encoder) {
    const TinySet& set = tinySet();
    coreml::testing::writeBundle(folder / "MelSpectrogram.mlmodelc", melBundle(mel));
    coreml::testing::writeBundle(folder / "AudioEncoder.mlmodelc",
                                 encoderBundle(static_cast<int>(set.pieces.size()), set.table, encoder));
    std::ofstream(folder / "vocab.json") << vocabJson(set.pieces);
    std::ofstream(folder / "tokenizer.json") << harness::tokenizerJson(set.pieces, set.merges);
}

}  // namespace testsupport::ctc
