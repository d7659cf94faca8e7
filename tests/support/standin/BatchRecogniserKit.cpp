/*
 * Stands in for two speech recognisers with arithmetic whose transcript a test can set through the
 * loudness of its audio. The preprocessor turns each block of samples into a frame whose first
 * element is a code plus one, or 0 for silence. The encoders and the decoder read only that first
 * element, and codes finally index a token list from the params to give one-hot scores.
 * Constructors check the declared features and params up front, so run can index by the stored
 * widths and tokens. Executors keep no state between runs.
 */
#include "tests/support/standin/BatchRecogniserKit.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Samples are expected at 16-bit integer scale: 16384 becomes 0.5.
constexpr double kWaveformScale = 32768.0;
constexpr int64_t kMaxBlock = int64_t{1} << 20;
constexpr size_t kMaxTokens = 1 << 16;

// Finds a declared array of the given rank; a missing feature, a non-array and a wrong rank fail
// alike. The rank check is what lets callers read shape[2]. The reference points into the
// description, so constructors copy what they keep.
const MLMultiArrayConstraint& arrayFeature(const std::map<std::string, MLFeatureDescription>& features,
                                           const std::string& name, size_t rank, const JsonReader& reader) {
    const auto it = features.find(name);
    if (it == features.end() || !it->second.multiArrayConstraint ||
        it->second.multiArrayConstraint->shape.size() != rank)
        reader.fail("needs an array feature \"" + name + "\" of rank " + std::to_string(rank));
    return *it->second.multiArrayConstraint;
}

// An empty array reads as 0, since it has no first element to fetch. Callers that use the value as
// a length clamp it again to the frames they have.
int64_t scalarInput(const Invocation& invocation, const std::string& name) {
    const MLMultiArray& array = requiredArray(invocation, name);
    return array.count() > 0 ? clampToInt32(array.valueAt(int64_t{0})) : 0;
}

// A token's position in the list is its code: with tokens 7 and 9, code 1 means token 9. An empty
// list is accepted and leaves each code unmatched.
std::vector<int64_t> tokenList(const json& params, const JsonReader& reader) {
    const json& tokens = reader.member(params, "tokens");
    if (!tokens.is_array() || tokens.size() > kMaxTokens) reader.fail("\"tokens\" must be a list");
    std::vector<int64_t> ids;
    for (const auto& token : tokens) ids.push_back(reader.integer(token, "a token"));
    return ids;
}

// Keeps oneHotRows inside its row: with a vocabulary of 5, token 5 in row 0 would land on the
// first element of row 1.
void checkTokens(const std::vector<int64_t>& tokens, int64_t vocabulary, const JsonReader& reader) {
    for (int64_t id : tokens)
        if (id < 0 || id >= vocabulary) reader.fail("a token lies outside the scores");
}

// The code of frame element value v (code + 1, 0 for silence), or -1.
int64_t codeOf(double v, size_t codes) {
    const double rounded = std::round(v);
    // Written as a negation so that NaN is refused too, and tested before the cast so that only a
    // value in range is converted. With 3 codes, 2.6 rounds to 3 and gives code 2, while 0.4 and
    // 3.5 give -1.
    if (!(rounded >= 1) || rounded > double(codes)) return -1;
    return static_cast<int64_t>(rounded) - 1;
}

// One-hot rows of a [1, rows, V] array of the declared type.
std::shared_ptr<MLMultiArray> oneHotRows(const std::vector<int64_t>& hot, int64_t vocabulary,
                                         MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::make({1, static_cast<int64_t>(hot.size()), vocabulary}, dataType);
    // Only the hot element is written; the rest of the row relies on make returning zeros.
    for (size_t r = 0; r < hot.size(); ++r) array->setValue(static_cast<int64_t>(r) * vocabulary + hot[r], 1.0);
    return array;
}

// Measures the root mean square level of each block and stores its code plus one in the frame's
// first element. Levels step by 0.02 from 0.1: a constant 16384 has level 0.5, so code 20, stored
// as 21. Samples after the last full block are dropped, so 2000 samples in blocks of 960 give 2
// frames, and fewer than 960 give none.
class Preprocessor : public Executor {
public:
    Preprocessor(const json& params, const MLModelDescription& description, const std::string& kind) {
        const auto reader = JsonReader::forExecutor(kind);
        if (params.is_object() && params.contains("blockSamples")) {
            block_ = reader.integer(params.at("blockSamples"), "\"blockSamples\"");
            if (block_ < 1 || block_ > kMaxBlock) reader.fail("\"blockSamples\" must be 1 to 2^20");
        }
        arrayFeature(description.inputDescriptionsByName, "waveform", 2, reader);
        const auto& features = arrayFeature(description.outputDescriptionsByName, "features", 3, reader);
        width_ = features.shape[2];
        dataType_ = features.dataType;
        if (width_ < 1) reader.fail("\"features\" needs a width");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& waveform = requiredArray(invocation, "waveform");
        const int64_t blocks = waveform.count() / block_;
        auto features = MLMultiArray::make({1, blocks, width_}, dataType_);
        for (int64_t t = 0; t < blocks; ++t) {
            double sum = 0;
            for (int64_t i = t * block_; i < (t + 1) * block_; ++i) {
                const double v = waveform.valueAt(i) / kWaveformScale;
                sum += v * v;
            }
            const double level = std::sqrt(sum / double(block_));
            // Quiet blocks, and NaN levels through the negated test, keep the 0 that means
            // silence.
            if (!(level >= 0.05)) continue;
            const double code = std::round((level - 0.1) / 0.02);
            // Levels from 0.05 to just under 0.09 round to a negative code and so stay silent as
            // well.
            if (code >= 0 && code < 1e6) features->setValue(t * width_, code + 1);
        }
        return {{"features", arrayValue(std::move(features))}};
    }

private:
    int64_t block_ = 960;
    int64_t width_ = 0;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Copies the first element of each valid frame into a wider row and leaves later frames at zero.
// With padding the rows are not contiguous, so a reader that ignores the strides picks up wrong
// values.
class ParaformerEncoder : public Executor {
public:
    ParaformerEncoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("paraformer-encoder");
        if (params.is_object() && params.contains("padding")) {
            padding_ = reader.integer(params.at("padding"), "\"padding\"");
            if (padding_ < 0 || padding_ > 64) reader.fail("\"padding\" must be 0 to 64");
        }
        arrayFeature(description.inputDescriptionsByName, "speech", 3, reader);
        const auto& out = arrayFeature(description.outputDescriptionsByName, "enc_out", 3, reader);
        width_ = out.shape[2];
        dataType_ = out.dataType;
        if (width_ < 1) reader.fail("\"enc_out\" needs a width");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& speech = requiredArray(invocation, "speech");
        const int64_t frames = speech.shape()[1];
        const int64_t features = speech.shape()[2];
        const int64_t valid = std::clamp<int64_t>(scalarInput(invocation, "speech_lengths"), 0, frames);
        // Width 4 and padding 2 put rows 6 elements apart; 3 frames then have strides 18, 6 and 1.
        const int64_t rowStride = width_ + padding_;
        // At least one element is allocated, so the data pointer is usable even with no frames.
        const size_t bytes = static_cast<size_t>(std::max<int64_t>(frames * rowStride, 1)) * elementSize(dataType_);
        auto storage = std::make_shared<std::vector<unsigned char>>(bytes, 0);
        // The array only borrows the buffer. The deallocator's captured shared_ptr keeps it alive
        // after run returns, until the array lets go of it.
        auto out = MLMultiArray::make(
            storage->data(), {1, frames, width_}, dataType_, {frames * rowStride, rowStride, 1},
            [storage](void*) mutable { storage.reset(); }, bytes);
        // The target offset counts padded storage elements, while the source index counts logical
        // ones.
        for (int64_t t = 0; t < valid && features > 0; ++t)
            out->setValueAtStorageOffset(t * rowStride, speech.valueAt(t * features));
        return {{"enc_out", arrayValue(std::move(out))}};
    }

private:
    int64_t padding_ = 0;
    int64_t width_ = 0;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Marks the first frame of each run of equal nonzero values: 0, 3, 3, 0, 3, 5 gives 0, 1, 0, 0, 1,
// 1. Since previous is updated on silence too, a gap lets the same token fire again.
class ParaformerCifAlphas : public Executor {
public:
    ParaformerCifAlphas(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("paraformer-cif-alphas");
        arrayFeature(description.inputDescriptionsByName, "enc_out", 3, reader);
        dataType_ = arrayFeature(description.outputDescriptionsByName, "alphas", 2, reader).dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& rows = requiredArray(invocation, "enc_out");
        const int64_t frames = rows.shape()[1];
        const int64_t width = rows.shape()[2];
        auto alphas = MLMultiArray::make({1, frames}, dataType_);
        double previous = 0;
        for (int64_t t = 0; t < frames && width > 0; ++t) {
            const double code = rows.valueAt(t * width);
            if (code != 0 && code != previous) alphas->setValue(t, 1.0);
            previous = code;
        }
        return {{"alphas", arrayValue(std::move(alphas))}};
    }

private:
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Gives one score row per position of "ac", hot at the token its first element codes for.
// Positions from "tn" onwards, and those without a valid code, are hot at token 0, which is why
// the vocabulary must hold at least one entry.
class ParaformerDecoder : public Executor {
public:
    ParaformerDecoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("paraformer-decoder");
        tokens_ = tokenList(params, reader);
        for (const char* name : {"enc", "ac"}) arrayFeature(description.inputDescriptionsByName, name, 3, reader);
        const auto& logits = arrayFeature(description.outputDescriptionsByName, "logits", 3, reader);
        vocabulary_ = logits.shape[2];
        dataType_ = logits.dataType;
        checkTokens(tokens_, vocabulary_, reader);
        if (vocabulary_ < 1) reader.fail("\"logits\" needs a width");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& ac = requiredArray(invocation, "ac");
        const int64_t positions = ac.shape()[1];
        const int64_t width = ac.shape()[2];
        const int64_t count = std::clamp<int64_t>(scalarInput(invocation, "tn"), 0, positions);
        std::vector<int64_t> hot(static_cast<size_t>(positions), 0);
        for (int64_t j = 0; j < count && width > 0; ++j) {
            const int64_t code = codeOf(ac.valueAt(j * width), tokens_.size());
            if (code >= 0) hot[static_cast<size_t>(j)] = tokens_[static_cast<size_t>(code)];
        }
        return {{"logits", arrayValue(oneHotRows(hot, vocabulary_, dataType_))}};
    }

private:
    std::vector<int64_t> tokens_;
    int64_t vocabulary_ = 0;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Puts four tag rows ahead of one row per valid frame, so 10 valid frames give 14 rows whatever
// the padded input length. Tags are keyed by the language input written as a decimal string; an
// unknown language leaves the four rows at token 0.
class SenseVoiceEncoder : public Executor {
public:
    SenseVoiceEncoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("sensevoice-encoder");
        tokens_ = tokenList(params, reader);
        const json& tags = reader.objectMember(params, "tags");
        for (const auto& [language, list] : tags.items()) {
            if (!list.is_array() || list.size() != 4) reader.fail("each language needs four tag tokens");
            std::vector<int64_t> ids;
            for (const auto& id : list) ids.push_back(reader.integer(id, "a tag token"));
            tags_[language] = ids;
        }
        if (params.contains("textnorm")) textNorm_ = reader.integer(params.at("textnorm"), "\"textnorm\"");
        arrayFeature(description.inputDescriptionsByName, "speech", 3, reader);
        const auto& logits = arrayFeature(description.outputDescriptionsByName, "ctc_logits", 3, reader);
        vocabulary_ = logits.shape[2];
        dataType_ = logits.dataType;
        if (vocabulary_ < 1) reader.fail("\"ctc_logits\" needs a width");
        checkTokens(tokens_, vocabulary_, reader);
        for (const auto& [language, ids] : tags_) checkTokens(ids, vocabulary_, reader);
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& speech = requiredArray(invocation, "speech");
        const int64_t frames = speech.shape()[1];
        const int64_t width = speech.shape()[2];
        const int64_t valid = std::clamp<int64_t>(scalarInput(invocation, "speech_lengths"), 0, frames);
        std::vector<int64_t> hot(4, 0);
        // Without a "textnorm" param the input is not read and any value passes; with one, a
        // mismatch blanks the tags but not the frame tokens.
        const bool normalised = !textNorm_ || scalarInput(invocation, "textnorm") == *textNorm_;
        if (const auto it = tags_.find(std::to_string(scalarInput(invocation, "language")));
            it != tags_.end() && normalised)
            hot = it->second;
        for (int64_t t = 0; t < valid; ++t) {
            const int64_t code = width > 0 ? codeOf(speech.valueAt(t * width), tokens_.size()) : -1;
            hot.push_back(code >= 0 ? tokens_[static_cast<size_t>(code)] : 0);
        }
        return {{"ctc_logits", arrayValue(oneHotRows(hot, vocabulary_, dataType_))}};
    }

private:
    std::vector<int64_t> tokens_;
    std::map<std::string, std::vector<int64_t>> tags_;
    std::optional<int64_t> textNorm_;
    int64_t vocabulary_ = 0;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Lets two registry names share one class. The kind is captured by value because the factory
// outlives this call, and it names the executor to the reader.
ExecutorFactory preprocessorOf(const std::string& kind) {
    return [kind](const json& params, const MLModelDescription& description) -> std::unique_ptr<Executor> {
        return std::make_unique<Preprocessor>(params, description, kind);
    };
}

}  // namespace

// Assignment replaces an entry already registered under the same name, so repeating the call is
// harmless.
void registerBatchRecogniserExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["paraformer-preprocessor"] = preprocessorOf("paraformer-preprocessor");
    registry["sensevoice-preprocessor"] = preprocessorOf("sensevoice-preprocessor");
    registry["paraformer-encoder"] = factoryOf<ParaformerEncoder>();
    registry["paraformer-cif-alphas"] = factoryOf<ParaformerCifAlphas>();
    registry["paraformer-decoder"] = factoryOf<ParaformerDecoder>();
    registry["sensevoice-encoder"] = factoryOf<SenseVoiceEncoder>();
}

}  // namespace coreml::standin
