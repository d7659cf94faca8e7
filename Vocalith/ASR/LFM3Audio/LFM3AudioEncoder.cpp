/*
 * Runs mel frames through the Core ML audio encoder and collects its output rows as half floats.
 * The constructor checks the tensors of each function and creates zeroed caches; encode then
 * resets, lets a planner cut the recording into calls and passes them to run. The caches are
 * shared by all functions and hold the whole history between calls, so calls must run in order and
 * resetState must come before an unrelated recording.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioEncoder.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "platform/accel/VImage.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {

namespace {

// The order matters: run collects the new caches by this index and hands entries 0, 1 and 2 to
// conv_, k_ and v_.
constexpr const char* encoderCaches[] = {"conv", "k", "v"};

LFM3AudioError encoderMissing(const std::string& name) {
    return LFM3AudioError(LFM3AudioError::InvalidModel{"missing tensor " + name});
}

LFM3AudioError encoderBadTensor(const std::string& name, const std::string& why) {
    return LFM3AudioError(LFM3AudioError::InvalidModel{"tensor " + name + " " + why});
}

bool encoderIsHalf(const coreml::MLMultiArray& array) {
    return array.dataType() == coreml::MLMultiArrayDataType::float16;
}

// Dense storage: the rows are read and the inputs written as one run of halves.
bool encoderIsDense(const coreml::MLMultiArray& array) { return array.storageCount() == array.count(); }

}  // namespace

LFM3AudioCoreMLEncoder::LFM3AudioCoreMLEncoder(const std::map<std::int64_t, std::shared_ptr<coreml::MLModel>>& models) {
    if (models.empty()) throw LFM3AudioError(LFM3AudioError::ModelNotFound{"AudioEncoder functions"});
    for (const auto& [rowsPerCall, model] : models) {
        if (!model || rowsPerCall <= 0) throw LFM3AudioError(LFM3AudioError::ModelNotFound{"AudioEncoder functions"});
        LFM3AudioFunction function = LFM3AudioArrays::function(model);
        // What the calls write and read is checked once here, so that a pack that cannot serve
        // them fails at load rather than mid-recording.
        for (const char* name : {"mel", "m1", "m2", "mask"}) {
            // An absent input passes here and is reported by run when it tries to write it.
            const auto it = function.inputs.find(name);
            if (it != function.inputs.end() && !encoderIsHalf(*it->second))
                throw encoderBadTensor(name, "is not float16");
        }
        // The rows are later copied out as one block, so the tensor must be dense and large
        // enough: 12 rows per call need 12 * 2048 = 24576 values.
        const auto emb = function.outputs[0].find("emb");
        if (emb != function.outputs[0].end() && (!encoderIsHalf(*emb->second) || !encoderIsDense(*emb->second) ||
                                                 emb->second->count() / rowWidth < rowsPerCall))
            throw encoderBadTensor("emb", "cannot hold " + std::to_string(rowsPerCall) + " float16 rows of 2048");
        // Each cache output is handed back unchanged as the next call's input, so both must agree
        // in shape and type.
        for (const char* name : encoderCaches) {
            const auto in = function.inputs.find(name);
            const auto out = function.outputs[0].find(std::string(name) + "_out");
            if (in != function.inputs.end() && out != function.outputs[0].end() &&
                (out->second->shape() != in->second->shape() || out->second->dataType() != in->second->dataType()))
                throw encoderBadTensor(std::string(name) + "_out", "is not shaped as its input");
        }
        functions_.emplace(rowsPerCall, std::move(function));
    }
    // Every function reads the caches another wrote: one shape for each across the functions.
    const Function& any = functions_.begin()->second;
    // The first function visited is `any` itself, so a cache it lacks is reported as missing
    // before any.inputs.at could throw.
    for (const char* name : encoderCaches)
        for (const auto& [rows, function] : functions_) {
            const auto it = function.inputs.find(name);
            if (it == function.inputs.end()) throw encoderMissing(name);
            if (it->second->shape() != any.inputs.at(name)->shape())
                throw encoderBadTensor(name, "differs between the functions");
        }
    // The zero arrays stay owned by the encoder apart from the output sets, so a reset can return
    // to them without touching any function's buffers.
    zeroConv_ = LFM3AudioArrays::float16(any.inputs.at("conv")->shape(), platform::Half{});
    zeroK_ = LFM3AudioArrays::float16(any.inputs.at("k")->shape(), platform::Half{});
    zeroV_ = LFM3AudioArrays::float16(any.inputs.at("v")->shape(), platform::Half{});
    conv_ = zeroConv_;
    k_ = zeroK_;
    v_ = zeroV_;
}

// Only the pointers move back to the zero arrays; the old outputs keep their contents but are no
// longer read. flip_ may keep its value, since neither output set is an input any more.
void LFM3AudioCoreMLEncoder::resetState() {
    for (const auto& zero : {zeroConv_, zeroK_, zeroV_}) std::memset(zero->dataPointer(), 0, zero->storageByteCount());
    conv_ = zeroConv_;
    k_ = zeroK_;
    v_ = zeroV_;
}

// Narrows the values to float16 in one run, which is why the array must be dense and of exactly
// the same count. A planner built with other sizes than the function's is caught here.
void LFM3AudioCoreMLEncoder::copy(const std::vector<float>& values, coreml::MLMultiArray& array) const {
    if (std::int64_t(values.size()) != array.count() || !encoderIsDense(array))
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"encoder input size " + std::to_string(values.size()) +
                                                              " != " + std::to_string(array.count())});
    platform::vimage::convertPlanarFtoPlanar16F(values.data(), array.dataAs<std::uint16_t>(), values.size());
}

// All calls must have been planned for tokensPerCall rows. Caches and flip_ advance only after a
// prediction has succeeded and its outputs have been found, so a failed call leaves the previous
// caches intact.
void LFM3AudioCoreMLEncoder::run(const std::vector<LFM3AudioEncoderCall>& calls, std::int64_t tokensPerCall,
                                 std::vector<platform::Half>& rows) {
    const auto found = functions_.find(tokensPerCall);
    if (found == functions_.end())
        throw LFM3AudioError(LFM3AudioError::ModelNotFound{"AudioEncoder function n" + std::to_string(tokensPerCall)});
    Function& function = found->second;
    for (const LFM3AudioEncoderCall& call : calls) {
        const std::pair<const char*, const std::vector<float>*> written[] = {
            {"mel", &call.mel}, {"m1", &call.m1}, {"m2", &call.m2}, {"mask", &call.mask}};
        for (const auto& [name, values] : written) {
            const auto it = function.inputs.find(name);
            if (it == function.inputs.end()) throw encoderMissing(name);
            copy(*values, *it->second);
        }
        // The output set with index flip_ is not the one the last call wrote, so the prediction
        // never writes over the caches it is reading.
        LFM3AudioInputs& provider = *function.providers[std::size_t(flip_)];
        provider.set(conv_, "conv");
        provider.set(k_, "k");
        provider.set(v_, "v");
        function.model->prediction(provider, function.options[std::size_t(flip_)]);
        const LFM3AudioArrayMap& outputs = function.outputs[std::size_t(flip_)];
        // The new caches are gathered aside first, so that a missing output cannot leave the three
        // members from different calls.
        std::shared_ptr<coreml::MLMultiArray> next[3];
        for (int i = 0; i < 3; ++i) {
            const auto it = outputs.find(std::string(encoderCaches[i]) + "_out");
            if (it == outputs.end()) throw encoderMissing(std::string(encoderCaches[i]) + "_out");
            next[i] = it->second;
        }
        const auto emb = outputs.find("emb");
        if (emb == outputs.end()) throw encoderMissing("emb");
        // A final call may fill only part of the tensor: 5 rows take the first 10240 values and
        // the rest is ignored.
        const std::int64_t values = call.outputRows * rowWidth;
        if (call.outputRows < 0 || values > emb->second->count())
            throw encoderBadTensor("emb", "holds fewer than " + std::to_string(call.outputRows) + " rows");
        conv_ = next[0];
        k_ = next[1];
        v_ = next[2];
        // The set just written now holds the live caches, so the next prediction has to write the
        // other one.
        flip_ ^= 1;
        const auto* first = emb->second->dataAs<platform::Half>();
        // The rows are copied out at once because a later call reuses this output set.
        rows.insert(rows.end(), first, first + values);
    }
}

// Eight frames make one row, rounded up. With functions of 12, 96 and 375 rows, 700 frames need 88
// rows and pick 96, while 4000 frames need 500 and pick 375, to be run in two calls. There must be
// at least one function, which encode checks beforehand.
std::int64_t LFM3AudioCoreMLEncoder::offlineRowsPerCall(std::int64_t frames) const {
    const std::int64_t needed = (std::max<std::int64_t>(frames, 0) + 7) / 8;
    std::vector<std::int64_t> sizes;
    // The map is ordered by row count, so sizes come out ascending and the first fit below is the
    // smallest. The live function is used only when it is the sole one.
    for (const auto& entry : functions_)
        if (entry.first != liveRowsPerCall || functions_.size() == 1) sizes.push_back(entry.first);
    for (std::int64_t size : sizes)
        if (size >= needed) return size;
    return sizes.back();
}

std::vector<platform::Half> LFM3AudioCoreMLEncoder::encode(const LFM3AudioMelBuffer& mel) {
    resetState();
    if (functions_.empty()) throw LFM3AudioError(LFM3AudioError::ModelNotFound{"AudioEncoder"});
    const std::int64_t size = offlineRowsPerCall(mel.frames);
    // A window of 32 lets a row see itself and the 31 before it, which is just what a fifo of 31
    // can supply to the first row of a call.
    LFM3AudioEncoderPlanner planner(size, offlineFifo, offlineWindow);
    std::vector<platform::Half> rows;
    rows.reserve(std::size_t((mel.frames + 7) / 8 * rowWidth));
    // The final flag flushes the last partial call, so the total is the frame count divided by
    // eight, rounded up. An empty recording still runs one call but yields no rows.
    run(planner.push(mel, true), size, rows);
    return rows;
}

}  // namespace vocalith
