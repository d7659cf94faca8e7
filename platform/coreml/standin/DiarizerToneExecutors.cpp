/*
 * Simulates a speaker diarizer by comparing chosen mel bands with a reference band. The registered
 * factory builds one executor per request, and its constructor checks the parameters and the
 * declared shapes, then stores what run needs. Each run turns the mel length into a number of
 * output frames, averages the band differences over each frame's window and gives a band a slot
 * when it is first heard. The slot assignment lives in local variables, so one run has no effect
 * on the next.
 */
#include "platform/coreml/standin/DiarizerToneExecutors.hpp"

#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/standin/JsonReader.hpp"

#include <algorithm>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr float kActive = 0.9f;
constexpr float kInactive = 0.05f;

class SortformerOfflineTones : public Executor {
public:
    // Failing here, when the executor is made, lets run index the shapes and bands without
    // checking them again.
    SortformerOfflineTones(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("sortformer-offline-tones");
        const json& bands = reader.member(params, "bands");
        if (!bands.is_array() || bands.empty()) reader.fail("\"bands\" must be a non-empty list");
        for (const auto& band : bands) bands_.push_back(reader.integer(band, "a band"));
        reference_ = reader.integer(reader.member(params, "reference"), "reference");
        threshold_ = reader.number(reader.member(params, "threshold"), "threshold");
        if (params.contains("subsampling")) subsampling_ = reader.integer(params.at("subsampling"), "subsampling");
        // run divides by subsampling_, so zero must be refused along with negative values.
        if (subsampling_ < 1) reader.fail("\"subsampling\" must be positive");

        const auto mel = description.inputDescriptionsByName.find("mel");
        const auto length = description.inputDescriptionsByName.find("mel_length");
        const auto preds = description.outputDescriptionsByName.find("speaker_preds");
        // The order of the tests matters: each iterator is compared with end() before it is
        // followed, and each constraint is tested before its shape is read. "mel_length" only has
        // to exist, as run accepts it as an array or as an integer.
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
        // A band picks a row of the mel input, so one outside 0 to mels_ - 1 would make run read
        // outside that band's data.
        for (int64_t band : bands_)
            if (band < 0 || band >= mels_) reader.fail("a band lies outside the mel input");
        if (reference_ < 0 || reference_ >= mels_) reader.fail("the reference band lies outside the mel input");
        dataType_ = preds->second.multiArrayConstraint->dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& mel = invocation.inputs.at("mel").multiArrayValue();
        const MLFeatureValue& lengthValue = invocation.inputs.at("mel_length");
        const double raw = lengthValue.multiArrayValue() ? lengthValue.multiArrayValue()->valueAt(0)
                                                         : static_cast<double>(lengthValue.int64Value());
        // The cap is applied while the value is still a double, because converting one too large
        // for int64_t is undefined. Negative and NaN lengths fail raw >= 0 and count as 0.
        const int64_t length = raw >= 0 ? static_cast<int64_t>(std::min(raw, static_cast<double>(melFrames_))) : 0;
        const int64_t frames = outputShape_[1];
        const int64_t slots = outputShape_[2];
        // Rounds up, so a partly filled last window still gives a frame: length 17 with
        // subsampling 8 gives (17 + 7) / 8 = 3. Length 0 gives 7 / 8 = 0, leaving every score
        // inactive.
        const int64_t used = std::min(frames, (length + subsampling_ - 1) / subsampling_);

        std::vector<float> values(static_cast<std::size_t>(frames * slots), kInactive);
        // The slot of each band, or -1 while it has not been heard in this run.
        std::vector<int64_t> slotOf(bands_.size(), -1);
        int64_t nextSlot = 0;
        // Frames form the outer loop so that slots follow first appearance, with ties going to the
        // band listed first. If bands 1 and 2 start in frame 0 and band 0 in frame 3, they get
        // slots 0, 1 and 2 in that order.
        for (int64_t f = 0; f < used; ++f) {
            const int64_t first = f * subsampling_;
            // The window stops at the end of the mel input: with 100 mel frames and subsampling 8,
            // frame 12 averages only frames 96 to 99.
            const int64_t last = std::min(first + subsampling_, melFrames_);
            for (std::size_t k = 0; k < bands_.size(); ++k) {
                double sum = 0;
                // valueAt takes a flat index with the frames of one band side by side: with 100
                // frames, band 3 at frame 5 is 305.
                for (int64_t t = first; t < last; ++t)
                    sum += mel->valueAt(bands_[k] * melFrames_ + t) - mel->valueAt(reference_ * melFrames_ + t);
                // The mean must exceed the threshold; an equal one is inactive. Testing for an
                // empty window first keeps the division from dividing by zero.
                if (last <= first || sum / static_cast<double>(last - first) <= threshold_) continue;
                // Slots are not given back within a run, so once all are taken a newly heard band
                // keeps -1 and is left out of the output.
                if (slotOf[k] < 0 && nextSlot < slots) slotOf[k] = nextSlot++;
                if (slotOf[k] >= 0) values[static_cast<std::size_t>(f * slots + slotOf[k])] = kActive;
            }
        }
        auto array = MLMultiArray::make(outputShape_, dataType_);
        // The cursor supplies the storage offset that belongs to flat index i, so the copy does
        // not assume that the two are equal.
        LinearCursor cursor(*array);
        for (int64_t i = 0; i < array->count(); ++i, cursor.advance())
            array->setValueAtStorageOffset(cursor.offset(), values[static_cast<std::size_t>(i)]);
        return {{"speaker_preds", MLFeatureValue::featureValueWithMultiArray(std::move(array))}};
    }

private:
    std::vector<int64_t> bands_;
    int64_t reference_ = 0;
    double threshold_ = 0;
    int64_t subsampling_ = 8;
    int64_t mels_ = 0;
    int64_t melFrames_ = 0;
    std::vector<int64_t> outputShape_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

}  // namespace

void registerDiarizerToneExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["sortformer-offline-tones"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<SortformerOfflineTones>(params, description);
    };
}

}  // namespace coreml::standin
