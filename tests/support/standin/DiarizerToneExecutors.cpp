/*
 * Turns mel spectrograms of test tones into the outputs of diarization and transcription models by
 * comparing the levels of chosen mel bands with a threshold. Constructors read the JSON
 * parameters, check the model description and keep the declared shapes; run then computes its
 * indexes from those shapes. No run assigns a member, so whatever must last from one chunk to the
 * next travels through the inputs and outputs, such as embeddings that come back as cache or FIFO
 * rows. The registration function at the end ties executor names to factories, and an executor is
 * built before its run can be called.
 */
#include "tests/support/standin/DiarizerToneExecutors.hpp"

#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"
#include "tests/support/standin/ToneBands.hpp"

#include <algorithm>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// SortformerOfflineTones and LSEENDTones write these two levels; the streaming Sortformer and
// Nemotron-3 classes declare their own pair, so a change here does not reach them.
constexpr float kActive = 0.9f;
constexpr float kInactive = 0.05f;

// Handles a whole window in one call. Slot numbers are worked out afresh in run, so the same
// speaker can land in another slot in the next window.
class SortformerOfflineTones : public Executor {
public:
    // The checks count on fail not returning: the code after them dereferences the iterators and
    // optionals that they tested.
    SortformerOfflineTones(const json& params, const MLModelDescription& description)
        : speakers_(params, JsonReader::forExecutor("sortformer-offline-tones")) {
        const auto reader = JsonReader::forExecutor("sortformer-offline-tones");
        if (params.contains("subsampling")) subsampling_ = reader.integer(params.at("subsampling"), "subsampling");
        // run divides by this value, so zero has to be refused here.
        if (subsampling_ < 1) reader.fail("\"subsampling\" must be positive");

        const auto mel = description.inputDescriptionsByName.find("mel");
        const auto length = description.inputDescriptionsByName.find("mel_length");
        const auto preds = description.outputDescriptionsByName.find("speaker_preds");
        // The order of the tests matters: each iterator is compared with end() before it is
        // dereferenced, and the constraint is tested before its shape is read. For "mel_length"
        // presence is enough.
        if (mel == description.inputDescriptionsByName.end() || !mel->second.multiArrayConstraint ||
            mel->second.multiArrayConstraint->shape.size() != 3 ||
            length == description.inputDescriptionsByName.end() ||
            preds == description.outputDescriptionsByName.end() || !preds->second.multiArrayConstraint ||
            preds->second.multiArrayConstraint->shape.size() != 3)
            reader.fail(
                "needs an input \"mel\" [1, mels, frames], an input \"mel_length\" and an output "
                "\"speaker_preds\" [1, frames, slots]");
        const auto& melShape = mel->second.multiArrayConstraint->shape;
        mels_ = melShape[1];
        melFrames_ = melShape[2];
        outputShape_ = preds->second.multiArrayConstraint->shape;
        // Needs mels_ from the lines above, because the band numbers are checked against the
        // model's own mel count.
        speakers_.check(reader, mels_);
        dataType_ = preds->second.multiArrayConstraint->dataType;
    }

    // Walks the output frames in time order and the speakers in index order within a frame; this
    // nesting is what numbers slots by first appearance, with ties going to the lower speaker.
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& mel = invocation.inputs.at("mel").multiArrayValue();
        // Flat index into a band-major array whose leading dimension is 1: with 100 frames, band 2
        // at frame 5 is element 205.
        const auto at = [&](int64_t band, int64_t frame) { return mel->valueAt(band * melFrames_ + frame); };
        const int64_t length = clampedCount(invocation.inputs.at("mel_length"), melFrames_);
        const int64_t frames = outputShape_[1];
        const int64_t slots = outputShape_[2];
        // Rounds up, so a partly filled last frame still counts: length 17 with subsampling 8
        // gives (17 + 7) / 8 = 3. The declared frame count caps the result.
        const int64_t used = std::min(frames, (length + subsampling_ - 1) / subsampling_);

        // Starting from the inactive level covers the frames past used and the slots that no
        // speaker claims; the loop has to write active values only.
        std::vector<float> values(static_cast<std::size_t>(frames * slots), kInactive);
        // -1 means that the speaker has not been heard yet in this window.
        std::vector<int64_t> slotOf(speakers_.bands.size(), -1);
        int64_t nextSlot = 0;
        for (int64_t f = 0; f < used; ++f) {
            const int64_t first = f * subsampling_;
            // The bound is the width of the mel array, not length. With length 17 and subsampling
            // 8, frame 2 averages mel frames 16 to 23 if the array holds that many.
            const int64_t last = std::min(first + subsampling_, melFrames_);
            for (std::size_t k = 0; k < speakers_.bands.size(); ++k) {
                // An empty range is skipped before score is called on it, and a score equal to the
                // threshold counts as silence.
                if (last <= first || speakers_.score(at, k, first, last) <= speakers_.threshold) continue;
                // If speaker 2 is heard first and speaker 0 later, slotOf becomes {1, -1, 0}. Once
                // the slots run out, a new speaker keeps -1 and leaves no trace in the output.
                if (slotOf[k] < 0 && nextSlot < slots) slotOf[k] = nextSlot++;
                if (slotOf[k] >= 0) values[static_cast<std::size_t>(f * slots + slotOf[k])] = kActive;
            }
        }
        return {{"speaker_preds", filledArray(outputShape_, dataType_, values)}};
    }

private:
    ReferencedBands speakers_;
    // Holds when the parameters leave out "subsampling".
    int64_t subsampling_ = 8;
    int64_t mels_ = 0;
    int64_t melFrames_ = 0;
    std::vector<int64_t> outputShape_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// The streaming Sortformer stand-in. Activity of a speaker in a row: its score above the
// threshold; for the cache and FIFO rows the score is read back from dimension k of the embeddings.
class SortformerTones : public Executor {
public:
    // Finds out which of the two output naming schemes the model uses, then checks that the widths
    // agree, since the embeddings put out by one call can serve as cache or FIFO rows of another.
    SortformerTones(const json& params, const MLModelDescription& description)
        : speakers_(params, JsonReader::forExecutor("sortformer-tones")) {
        const auto reader = JsonReader::forExecutor("sortformer-tones");
        if (params.contains("subsampling")) subsampling_ = reader.integer(params.at("subsampling"), "subsampling");
        if (subsampling_ < 1) reader.fail("\"subsampling\" must be positive");

        // Gives null for a missing feature, one without an array constraint or one that is not
        // three-dimensional, so a single null test covers all three. The pointer leads into
        // description, so the constructor copies what run needs.
        const auto shapeOf = [&](const std::map<std::string, MLFeatureDescription>& features,
                                 const std::string& name) -> const MLMultiArrayConstraint* {
            const auto found = features.find(name);
            if (found == features.end() || !found->second.multiArrayConstraint ||
                found->second.multiArrayConstraint->shape.size() != 3)
                return nullptr;
            return &*found->second.multiArrayConstraint;
        };
        const auto* chunk = shapeOf(description.inputDescriptionsByName, "chunk");
        const auto* cache = shapeOf(description.inputDescriptionsByName, "spkcache");
        const auto* fifo = shapeOf(description.inputDescriptionsByName, "fifo");
        // Both outputs must exist under the same suffix, and "_out" is tried first. A model that
        // mixes the two schemes matches neither round and leaves predsShape_ empty.
        for (const char* suffix : {"_out", ""}) {
            const auto* p = shapeOf(description.outputDescriptionsByName, std::string("speaker_preds") + suffix);
            const auto* e =
                shapeOf(description.outputDescriptionsByName, std::string("chunk_pre_encoder_embs") + suffix);
            if (!p || !e) continue;
            suffix_ = suffix;
            predsShape_ = p->shape;
            embsShape_ = e->shape;
            embsType_ = e->dataType;
            break;
        }
        // An empty predsShape_ stands for "no suffix matched". The lengths output is looked up
        // with the suffix just found, so it has to follow the same scheme.
        if (!chunk || !cache || !fifo || predsShape_.empty() ||
            !description.outputDescriptionsByName.contains("chunk_pre_encoder_lengths" + suffix_))
            reader.fail(
                "needs inputs \"chunk\" [1, frames, mels], \"spkcache\" and \"fifo\" [1, rows, dims] with their "
                "lengths, and outputs \"speaker_preds\", \"chunk_pre_encoder_lengths\" and "
                "\"chunk_pre_encoder_embs\" (all with or all without \"_out\")");
        melFrames_ = chunk->shape[1];
        mels_ = chunk->shape[2];
        dims_ = cache->shape[2];
        // Speaker k's score is stored in dimension k, so four speakers need a width of at least 4,
        // and that width must be the same wherever embeddings are written or read back.
        if (fifo->shape[2] != dims_ || embsShape_[2] != dims_ || static_cast<int64_t>(speakers_.bands.size()) > dims_)
            reader.fail("the cache, FIFO and embeddings need one width, at least one dimension per speaker");
        speakers_.check(reader, mels_);
    }

    // Scores the chunk into embeddings first, then judges old and new rows alike from their
    // dimensions k. No memory of earlier calls is needed, because their scores arrive in the cache
    // and FIFO.
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& cache = requiredArray(invocation, "spkcache");
        const auto& fifo = requiredArray(invocation, "fifo");
        const int64_t length = clampedCount(invocation.inputs.at("chunk_lengths"), melFrames_);
        const int64_t cacheRows = clampedCount(invocation.inputs.at("spkcache_lengths"), cache.shape()[1]);
        const int64_t fifoRows = clampedCount(invocation.inputs.at("fifo_lengths"), fifo.shape()[1]);
        const auto speakers = static_cast<int64_t>(speakers_.bands.size());

        const int64_t embFrames = embsShape_[1];
        // The same rounding up as in the offline class: 9 mel frames with subsampling 8 make 2
        // valid frames, capped by the declared embedding frames.
        const int64_t valid = std::min(embFrames, (length + subsampling_ - 1) / subsampling_);
        const std::vector<float> embs =
            speakers_.chunkScores(requiredArray(invocation, "chunk"), length, subsampling_, embFrames, dims_);

        // Rows in the model's order: valid cache rows, valid FIFO rows, the chunk's frames.
        const int64_t rows = predsShape_[1];
        const int64_t slots = predsShape_[2];
        // Silent speakers, unclaimed slots and rows beyond the last valid one all stay at the
        // quiet level.
        std::vector<float> preds(static_cast<std::size_t>(rows * slots), kQuiet);
        // Numbering restarts with every call, but the cache rows come first in the walk, so a
        // speaker found there takes a slot before one who appears only in the new chunk.
        std::vector<int64_t> slotOf(speakers_.bands.size(), -1);
        int64_t nextSlot = 0;
        int64_t row = 0;
        // Handles one row per call and keeps its place in row. The row advances even when nobody
        // speaks in it, which keeps the output lined up with the input rows.
        const auto mark = [&](const auto& score) {
            // Rows that do not fit the declared output are dropped, and they claim no slots
            // either.
            if (row >= rows) return;
            for (int64_t k = 0; k < speakers; ++k) {
                if (score(k) <= speakers_.threshold) continue;
                auto& slot = slotOf[static_cast<std::size_t>(k)];
                if (slot < 0 && nextSlot < slots) slot = nextSlot++;
                if (slot >= 0) preds[static_cast<std::size_t>(row * slots + slot)] = kSpeaking;
            }
            ++row;
        };
        // Passes valid rather than embFrames, so padding at the end of the chunk gives no rows.
        // With 4 cache rows and 2 FIFO rows, the chunk's first frame is output row 6.
        forEachStreamingRow(cache, cacheRows, fifo, fifoRows, embs, valid, dims_, mark);

        auto lengths = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // Reports the same count that limited the chunk's rows above, so the length and the
        // predictions agree.
        lengths->setValue(0, static_cast<double>(valid));
        return {
            {"speaker_preds" + suffix_, filledArray(predsShape_, MLMultiArrayDataType::float32, preds)},
            {"chunk_pre_encoder_embs" + suffix_, filledArray(embsShape_, embsType_, embs)},
            {"chunk_pre_encoder_lengths" + suffix_, MLFeatureValue::featureValueWithMultiArray(std::move(lengths))}};
    }

private:
    static constexpr float kSpeaking = 0.95f;
    static constexpr float kQuiet = 0.02f;

    ReferencedBands speakers_;
    int64_t subsampling_ = 8;
    int64_t melFrames_ = 0;
    int64_t mels_ = 0;
    int64_t dims_ = 0;
    // Either "_out" or empty, and appended to all three output names.
    std::string suffix_;
    std::vector<int64_t> predsShape_;
    std::vector<int64_t> embsShape_;
    MLMultiArrayDataType embsType_ = MLMultiArrayDataType::float32;
};

// The LS-EEND stand-in: output frame r reads the `subsampling` mel frames from
// contextSize + r × subsampling on; "enc_scale_new" counts the chunks a state has seen.
class LSEENDTones : public Executor {
public:
    // Both sizes are required here, unlike the optional subsampling of the Sortformer classes.
    LSEENDTones(const json& params, const MLModelDescription& description)
        : speakers_(params, JsonReader::forExecutor("lseend-tones")) {
        const auto reader = JsonReader::forExecutor("lseend-tones");
        contextSize_ = reader.integer(reader.member(params, "contextSize"), "contextSize");
        subsampling_ = reader.integer(reader.member(params, "subsampling"), "subsampling");
        // A context of zero is allowed and makes row 0 start at mel frame 0; a zero subsampling
        // would leave each row without frames to average.
        if (subsampling_ < 1 || contextSize_ < 0)
            reader.fail("\"subsampling\" must be positive, \"contextSize\" not negative");
        const auto features = description.inputDescriptionsByName.find("features");
        const auto probs = description.outputDescriptionsByName.find("probs");
        if (features == description.inputDescriptionsByName.end() || !features->second.multiArrayConstraint ||
            features->second.multiArrayConstraint->shape.size() != 3 ||
            probs == description.outputDescriptionsByName.end() || !probs->second.multiArrayConstraint ||
            probs->second.multiArrayConstraint->shape.size() != 3)
            reader.fail("needs an input \"features\" [1, frames, mels] and an output \"probs\" [1, chunk, slots]");
        // run copies or raises these states by name, so a model without one of the pairs is
        // refused here instead of failing in the middle of a run.
        for (const char* state : {"enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"})
            if (!description.inputDescriptionsByName.contains(state) ||
                !description.outputDescriptionsByName.contains(std::string(state) + "_new"))
                reader.fail(std::string("needs the state \"") + state + "\" in and out");
        melFrames_ = features->second.multiArrayConstraint->shape[1];
        mels_ = features->second.multiArrayConstraint->shape[2];
        probsShape_ = probs->second.multiArrayConstraint->shape;
        speakers_.check(reader, mels_);
        // Lets run score its ranges without clamping: a context of 7 with 10 rows of 10 mel frames
        // needs 107 frames in the input.
        if (contextSize_ + probsShape_[1] * subsampling_ > melFrames_)
            reader.fail("the chunk's frames reach past the mel input");
    }

    // Slot k belongs to speaker k for good, with no numbering by first appearance, and all rows of
    // the chunk are scored.
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& mel = invocation.inputs.at("features").multiArrayValue();
        // This input is frame-major, the reverse of the offline model: with 80 mels, band 3 of
        // frame 2 is element 163.
        const auto at = [&](int64_t band, int64_t frame) { return mel->valueAt(frame * mels_ + band); };
        const int64_t chunk = probsShape_[1];
        const int64_t slots = probsShape_[2];
        auto probs = MLMultiArray::make(probsShape_, MLMultiArrayDataType::float32);
        for (int64_t r = 0; r < chunk; ++r) {
            // With a context of 7 and a subsampling of 10, row 2 reads mel frames 27 to 36.
            const int64_t first = contextSize_ + r * subsampling_;
            // Runs over slots rather than speakers so that spare slots are written as inactive
            // too. The size test has to come before score, which would otherwise be asked for a
            // speaker that does not exist.
            for (int64_t k = 0; k < slots; ++k) {
                const bool active =
                    k < static_cast<int64_t>(speakers_.bands.size()) &&
                    speakers_.score(at, static_cast<std::size_t>(k), first, first + subsampling_) > speakers_.threshold;
                probs->setValue(r * slots + k, active ? kActive : kInactive);
            }
        }
        std::map<std::string, MLFeatureValue> out;
        out["probs"] = MLFeatureValue::featureValueWithMultiArray(std::move(probs));
        // "enc_scale" is left out because it is the one state that changes, just below.
        for (const char* state : {"enc_kv", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"})
            out[std::string(state) + "_new"] = invocation.inputs.at(state);
        const auto& scale = invocation.inputs.at("enc_scale").multiArrayValue();
        auto next = MLMultiArray::make(scale->shape(), MLMultiArrayDataType::float32);
        // A state that starts at zero and is fed back reads 3 after three chunks; one that is not
        // fed back reads 1 each time, which shows whether the state was carried over.
        for (int64_t i = 0; i < scale->count(); ++i) next->setValue(i, scale->valueAt(i) + 1);
        out["enc_scale_new"] = MLFeatureValue::featureValueWithMultiArray(std::move(next));
        return out;
    }

private:
    ReferencedBands speakers_;
    int64_t contextSize_ = 0;
    int64_t subsampling_ = 1;
    int64_t melFrames_ = 0;
    int64_t mels_ = 0;
    std::vector<int64_t> probsShape_;
};

// The Nemotron-3 stand-in, monolithic or split. Dimension k of an encoder frame's embedding is
// score_k, the mean over its valid mel frames of (band b_k − band r); a row's slot k holds 0.95
// when its dimension k passes the threshold, else 0.02.
class Nemotron3Tones : public Executor {
public:
    // Decides between the two forms and checks the inputs and outputs of the chosen one; the
    // fields that belong to the other form keep their defaults.
    Nemotron3Tones(const json& params, const MLModelDescription& description)
        : speakers_(params, JsonReader::forExecutor("nemotron3-tones")) {
        const auto reader = JsonReader::forExecutor("nemotron3-tones");
        // Does not test the number of dimensions, since "output_mask" just has to be an array; the
        // callers that need three dimensions test for them.
        const auto shapeOf = [](const std::map<std::string, MLFeatureDescription>& features,
                                const std::string& name) -> const MLMultiArrayConstraint* {
            const auto found = features.find(name);
            if (found == features.end() || !found->second.multiArrayConstraint) return nullptr;
            return &*found->second.multiArrayConstraint;
        };
        // The presence of "packed" alone selects the split form, and run relies on the same flag.
        split_ = description.inputDescriptionsByName.contains("packed");
        const auto* preds = shapeOf(description.outputDescriptionsByName, "speaker_preds");
        const auto* hires = shapeOf(description.outputDescriptionsByName, "speaker_preds_10ms");
        if (!preds || !hires || preds->shape.size() != 3 || hires->shape.size() != 3)
            reader.fail("needs outputs \"speaker_preds\" and \"speaker_preds_10ms\" [1, frames, slots]");
        predsShape_ = preds->shape;
        predsType_ = preds->dataType;
        hiresShape_ = hires->shape;
        hiresType_ = hires->dataType;
        if (split_) {
            const auto* packed = shapeOf(description.inputDescriptionsByName, "packed");
            if (!packed || packed->shape.size() != 3 || !shapeOf(description.inputDescriptionsByName, "output_mask"))
                reader.fail("the split form needs inputs \"packed\" [1, rows, dims] and \"output_mask\"");
            // The split form gets finished embeddings and reads no mel bands, so the mel sizes
            // stay unset and the bands are not checked against them.
            dims_ = packed->shape[2];
        } else {
            const auto* chunk = shapeOf(description.inputDescriptionsByName, "chunk");
            const auto* cache = shapeOf(description.inputDescriptionsByName, "spkcache");
            const auto* embs = shapeOf(description.outputDescriptionsByName, "chunk_pre_encode_embs");
            if (!chunk || !cache || !embs || chunk->shape.size() != 3 || cache->shape.size() != 3 ||
                embs->shape.size() != 3 || !shapeOf(description.inputDescriptionsByName, "fifo"))
                reader.fail("needs inputs \"chunk\", \"spkcache\", \"fifo\" and output \"chunk_pre_encode_embs\"");
            melFrames_ = chunk->shape[1];
            mels_ = chunk->shape[2];
            dims_ = cache->shape[2];
            embsShape_ = embs->shape;
            embsType_ = embs->dataType;
            speakers_.check(reader, mels_);
        }
        // Speaker k is read from dimension k and written to slot k without renumbering, so both
        // widths have to cover all speakers.
        if (static_cast<int64_t>(speakers_.bands.size()) > std::min(dims_, predsShape_[2]))
            reader.fail("more speakers than dimensions or slots");
    }

    // Both forms fill the same preds buffer through mark and differ in where a row's scores come
    // from and in which rows they visit.
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const int64_t rows = predsShape_[1];
        const int64_t slots = predsShape_[2];
        // Zero marks a row that was not visited, which differs from a visited but silent row,
        // whose slots hold kQuiet.
        std::vector<float> preds(static_cast<std::size_t>(rows * slots), 0.0f);
        int64_t row = 0;
        // Writes a whole row, with slot k fixed to speaker k. Slots beyond the last speaker become
        // quiet, and the size test keeps score from being called for them.
        const auto mark = [&](const auto& score) {
            if (row >= rows) return;
            for (int64_t k = 0; k < slots; ++k)
                preds[static_cast<std::size_t>(row * slots + k)] =
                    k < static_cast<int64_t>(speakers_.bands.size()) && score(k) > speakers_.threshold ? kSpeaking
                                                                                                       : kQuiet;
            ++row;
        };
        std::map<std::string, MLFeatureValue> outputs;
        if (split_) {
            const auto& packed = invocation.inputs.at("packed").multiArrayValue();
            const auto& mask = invocation.inputs.at("output_mask").multiArrayValue();
            const int64_t packedRows = packed->shape()[1];
            for (int64_t i = 0; i < packedRows && i < mask->count(); ++i) {
                if (mask->valueAt(i) <= 0.5) continue;
                // Keeps each prediction at its packed position and overrides the step that mark
                // made. A mask of 1, 0, 1 fills rows 0 and 2 and leaves row 1 at zero.
                row = i;
                mark([&](int64_t k) { return packed->valueAt(i * dims_ + k); });
            }
        } else {
            const auto& cache = requiredArray(invocation, "spkcache");
            const auto& fifo = requiredArray(invocation, "fifo");
            const int64_t length = clampedCount(invocation.inputs.at("chunk_lengths"), melFrames_);
            const int64_t cacheRows = clampedCount(invocation.inputs.at("spkcache_lengths"), cache.shape()[1]);
            const int64_t fifoRows = clampedCount(invocation.inputs.at("fifo_lengths"), fifo.shape()[1]);
            const int64_t embFrames = embsShape_[1];
            // Taken from the declared shapes instead of a parameter: 112 mel frames over 14
            // embedding rows give 8. The max avoids a division by zero.
            const int64_t subsampling = melFrames_ / std::max<int64_t>(embFrames, 1);
            const std::vector<float> embs =
                speakers_.chunkScores(requiredArray(invocation, "chunk"), length, subsampling, embFrames, dims_);
            // Passes all embFrames, where SortformerTones passes its valid count, so the chunk's
            // padded rows are visited as well and do not stay zero.
            forEachStreamingRow(cache, cacheRows, fifo, fifoRows, embs, embFrames, dims_, mark);
            outputs["chunk_pre_encode_embs"] = filledArray(embsShape_, embsType_, embs);
        }
        // The 10 ms rows repeat each 80 ms row.
        const int64_t factor = hiresShape_[1] / std::max<int64_t>(rows, 1);
        std::vector<float> hires(static_cast<std::size_t>(hiresShape_[1] * slots), 0.0f);
        // With a factor of 8, rows 0 to 7 copy row 0 and row 8 copies row 1. Rows left over by the
        // integer division stay zero, and a factor of zero skips the loop, so r / factor is never
        // evaluated with it.
        for (int64_t r = 0; r < rows * factor && r < hiresShape_[1]; ++r)
            std::copy_n(preds.begin() + (r / factor) * slots, slots, hires.begin() + r * slots);
        outputs["speaker_preds"] = filledArray(predsShape_, predsType_, preds);
        outputs["speaker_preds_10ms"] = filledArray(hiresShape_, hiresType_, hires);
        return outputs;
    }

private:
    static constexpr float kSpeaking = 0.95f;
    static constexpr float kQuiet = 0.02f;

    ReferencedBands speakers_;
    bool split_ = false;
    int64_t melFrames_ = 0;
    int64_t mels_ = 0;
    int64_t dims_ = 0;
    std::vector<int64_t> predsShape_, hiresShape_, embsShape_;
    MLMultiArrayDataType predsType_ = MLMultiArrayDataType::float32;
    MLMultiArrayDataType hiresType_ = MLMultiArrayDataType::float32;
    MLMultiArrayDataType embsType_ = MLMultiArrayDataType::float32;
};

// Nemotron Transcribe Lite over the tone speakers. The encoder writes, for encoder frame f below
// "enc_len", the mean of band b_k over mel frames 8f … 8f + 7 into channel k of "states"; the CTC
// head puts, at position 2e, the piece of speaker k whose channel passes the threshold at frame e
// but not at e − 1 (2e + 1 for a second speaker starting then), blanks elsewhere.
class TranscribeLiteTones : public Executor {
public:
    // One class plays both halves of the model. The encoder uses the band numbers themselves,
    // while the CTC head needs only how many there are, as its channels are already in speaker
    // order.
    TranscribeLiteTones(const json& params, const MLModelDescription& description, bool encoder) : encoder_(encoder) {
        const auto reader = JsonReader::forExecutor(encoder ? "ntl-encoder-tones" : "ntl-ctc-tones");
        bands_ = bandsParam(params, reader);
        if (encoder) {
            const auto states = description.outputDescriptionsByName.find("states");
            if (states == description.outputDescriptionsByName.end() || !states->second.multiArrayConstraint ||
                states->second.multiArrayConstraint->shape.size() != 3)
                reader.fail("needs the output \"states\" [1, channels, frames]");
            statesShape_ = states->second.multiArrayConstraint->shape;
            statesType_ = states->second.multiArrayConstraint->dataType;
        } else {
            threshold_ = reader.number(reader.member(params, "threshold"), "threshold");
            const json& pieces = reader.member(params, "pieces");
            // run looks up pieces_ by speaker index, so the two lists must have the same length.
            if (!pieces.is_array() || pieces.size() != bands_.size()) reader.fail("\"pieces\" needs one id per band");
            for (const auto& piece : pieces) pieces_.push_back(reader.integer(piece, "a piece"));
            blank_ = reader.integer(reader.member(params, "blank"), "blank");
            const auto ids = description.outputDescriptionsByName.find("token_ids");
            if (ids == description.outputDescriptionsByName.end() || !ids->second.multiArrayConstraint)
                reader.fail("needs the output \"token_ids\"");
            idsShape_ = ids->second.multiArrayConstraint->shape;
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        // Negative lengths become zero before the cast; each branch then caps the value by its own
        // frame count.
        const int64_t length =
            static_cast<int64_t>(std::max(0.0, invocation.inputs.at("enc_len").multiArrayValue()->valueAt(0)));
        if (encoder_) {
            const auto& mel = invocation.inputs.at("mel").multiArrayValue();
            const int64_t melFrames = mel->shape()[2];
            const int64_t frames = std::min(length, statesShape_[2]);
            auto states = MLMultiArray::make(statesShape_, statesType_);
            for (std::size_t k = 0; k < bands_.size(); ++k) {
                for (int64_t f = 0; f < frames; ++f) {
                    double sum = 0;
                    int64_t count = 0;
                    // The last frame averages what is there: with 20 mel frames, frame 2 covers 16
                    // to 19 and divides by 4.
                    for (int64_t t = f * 8; t < std::min(f * 8 + 8, melFrames); ++t, ++count)
                        sum += mel->valueAt(bands_[k] * melFrames + t);
                    const std::vector<int64_t> at{0, static_cast<int64_t>(k), f};
                    // A frame that starts past the end of the mel input has a count of zero and
                    // gets 0 rather than a division by zero.
                    states->setValue(at, count ? sum / static_cast<double>(count) : 0.0);
                }
            }
            return {{"states", MLFeatureValue::featureValueWithMultiArray(std::move(states))}};
        }
        const auto& states = invocation.inputs.at("states").multiArrayValue();
        const int64_t frames = std::min(length, states->shape()[2]);
        auto ids = MLMultiArray::make(idsShape_, MLMultiArrayDataType::int32);
        int32_t* out = ids->dataAs<int32_t>();
        // Blanks go in first because the loop below writes only where a speaker starts.
        std::fill(out, out + ids->count(), static_cast<int32_t>(blank_));
        // Frames before the start count as silent, so a speaker already sounding at frame 0 is
        // seen as starting there. The test on f also keeps the index from going negative.
        const auto active = [&](std::size_t k, int64_t f) {
            return f >= 0 && states->valueAt(static_cast<int64_t>(k) * states->shape()[2] + f) > threshold_;
        };
        for (int64_t e = 0; e < frames; ++e) {
            int64_t slot = 2 * e;
            // Speakers 0 and 2 both starting at frame 3 fill positions 6 and 7; a third starter
            // would find no room and is dropped. A tone held over frames 3 to 6 writes its piece
            // once, at position 6.
            for (std::size_t k = 0; k < bands_.size() && slot < 2 * e + 2 && slot < ids->count(); ++k)
                if (active(k, e) && !active(k, e - 1)) out[slot++] = static_cast<int32_t>(pieces_[k]);
        }
        return {{"token_ids", MLFeatureValue::featureValueWithMultiArray(std::move(ids))}};
    }

private:
    bool encoder_;
    std::vector<int64_t> bands_;
    std::vector<int64_t> pieces_;
    int64_t blank_ = 0;
    double threshold_ = 0;
    // The head fills idsShape_ as one flat run of values, so its number of dimensions is left
    // open.
    std::vector<int64_t> statesShape_, idsShape_;
    MLMultiArrayDataType statesType_ = MLMultiArrayDataType::float32;
};

}  // namespace

// Assigning through the map's index operator replaces an entry already registered under the same
// name. The names match those that the constructors hand to JsonReader::forExecutor.
void registerDiarizerToneExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["sortformer-offline-tones"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<SortformerOfflineTones>(params, description);
    };
    registry["sortformer-tones"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<SortformerTones>(params, description);
    };
    registry["lseend-tones"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<LSEENDTones>(params, description);
    };
    registry["nemotron3-tones"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<Nemotron3Tones>(params, description);
    };
    // The two transcription names share a class, and the final flag picks the half.
    registry["ntl-encoder-tones"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<TranscribeLiteTones>(params, description, true);
    };
    registry["ntl-ctc-tones"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<TranscribeLiteTones>(params, description, false);
    };
}

}  // namespace coreml::standin
