#pragma once
// What a prediction's states hold while it runs, kept apart from the fp16 buffers the caller sees
// until the prediction commits them (the interpreter's; ops reach it through PartialContents).
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/runtime/OpRegistry.hpp"
#include "platform/coreml/runtime/Tensor.hpp"
#include "platform/coreml/runtime/Value.hpp"
#include "platform/coreml/runtime/ops/AttentionKernels.hpp"
#include "platform/coreml/runtime/ops/Kernels.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace coreml::runtime {

// Calls visit(first, count) for runs of consecutive row-major positions that together cover `box` of
// a tensor of `shape`.
template <class Visit>
inline void forEachBoxRun(const Shape& shape, const kernels::SliceBox& box, Visit&& visit) {
    const size_t rank = shape.size();
    if (rank == 0) {
        visit(int64_t{0}, int64_t{1});
        return;
    }
    for (size_t d = 0; d < rank; ++d)
        if (box.length[d] <= 0) return;
    std::array<int64_t, kMaxRank> strides{};
    int64_t stride = 1;
    for (size_t d = rank; d-- > 0;) {
        strides[d] = stride;
        stride *= shape[d];
    }
    const size_t last = rank - 1;
    const int64_t length = box.length[last];
    const int64_t step = box.step[last];
    std::array<int64_t, kMaxRank> index{};
    for (;;) {
        int64_t base = 0;
        for (size_t d = 0; d < last; ++d) base += (box.start[d] + index[d] * box.step[d]) * strides[d];
        const int64_t first = box.start[last];
        if (step == 1 || length == 1) {
            visit(base + first, length);
        } else if (step == -1) {
            visit(base + first - (length - 1), length);
        } else {
            for (int64_t i = 0; i < length; ++i) visit(base + first + i * step, int64_t{1});
        }
        size_t d = last;
        while (d > 0) {
            --d;
            if (++index[d] < box.length[d]) break;
            index[d] = 0;
            if (d == 0) return;
        }
        if (last == 0) return;
    }
}

// The contents of a prediction's states. A state's content lives in its working copy, converted from
// the fp16 buffer only where ops read it (a decoding step reads a slice of each cache, or attends over
// it, and writes one position back). A buffer does not change while the prediction runs (the states
// take what it wrote only at its end), so a content read before any write can be made from it whenever
// its elements are needed, and what a slice_update wrote into it is all that differs from the buffer.
//
// Tensors never change once made, but a working copy is reused in place where the value it held dies
// at the op that replaces it: a slice_update of the content read writes its slice into the working
// copy itself, and a write of that result keeps it as it is, the state holding it rounded to fp16
// (rounded into the working copy only if it is read again, into the buffer at the replaced positions
// when the prediction ends). Who holds a tensor's storage is counted: any holder beyond those known
// to let go keeps the value, and the op then makes a copy (among the `kept` tensors).
class StateContents final : public PartialContents {
public:
    // A prediction starts: the cells in order, each with its buffer and the working copy it may use.
    void begin(std::vector<StateCell>& cells, std::span<MLMultiArray* const> buffers,
               std::span<Tensor* const> working) {
        states_.resize(cells.size());
        for (size_t k = 0; k < cells.size(); ++k) {
            State& state = states_[k];
            MLMultiArray& buffer = *buffers[k];
            state.cell = &cells[k];
            state.working = working[k];
            state.buffer = &buffer;
            state.dense = isContiguous(buffer) && buffer.dataType() == MLMultiArrayDataType::float16
                              ? buffer.dataAs<const uint16_t>()
                              : nullptr;
            state.original = Tensor();
            state.pending = false;
        }
    }
    void clear() {
        for (size_t i = 0; i < active_; ++i) contents_[i].tensor = Tensor();
        active_ = 0;
        for (State& state : states_) {
            state.original = Tensor();
            state.pending = false;
        }
    }
    bool any() const { return active_ > 0; }
    // Whether the frame's hold on the op's partial argument ends with the op running (no later op reads it).
    void setArgumentDies(bool dies) { argumentDies_ = dies; }

    bool partial(const Tensor& tensor) const override { return indexOf(tensor) >= 0; }

    // Every element of `tensor` made, and the tensor an ordinary one.
    void makeWhole(const Tensor& tensor) {
        const int64_t index = indexOf(tensor);
        if (index < 0) return;
        Content& content = contents_[static_cast<size_t>(index)];
        make(content, 0, content.tensor.count());
        std::swap(content, contents_[active_ - 1]);
        contents_[--active_].tensor = Tensor();
    }

    void makeBox(const Tensor& tensor, const kernels::SliceBox& box) override {
        const int64_t index = indexOf(tensor);
        if (index < 0) return;
        Content& content = contents_[static_cast<size_t>(index)];
        forEachBoxRun(tensor.shape(), box, [&](int64_t first, int64_t count) { make(content, first, first + count); });
    }

    Tensor updated(const Tensor& x, const kernels::SliceBox& box, const Tensor& update) override {
        const auto from = static_cast<size_t>(indexOf(x));
        if (State* owner = workingOwner(x); owner && x.storageWatch().use_count() == heldBy(x, *owner)) {
            // The content read dies here: its working copy becomes the result.
            Content& content = contents_[from];
            kernels::writeSlice(content.tensor.f32(), x.shape(), box, update.f32(), 4);
            forEachBoxRun(x.shape(), box, [&](int64_t first, int64_t count) {
                content.written.push_back({first, first + count});
            });
            merge(content.written);
            owner->original = Tensor();
            // Under x's shape: x may see the content through a reshape.
            return x;
        }
        Tensor out = reusableTensor(kept_, x.type(), x.shape());
        Content& made = acquire(out, contents_[from].buffer, contents_[from].dense);
        const Content& source = contents_[from];
        const float* in = x.f32();
        float* to = out.f32();
        for (const Run& run : source.written) std::copy(in + run.first, in + run.end, to + run.first);
        kernels::writeSlice(to, x.shape(), box, update.f32(), 4);
        made.written.assign(source.written.begin(), source.written.end());
        forEachBoxRun(x.shape(), box, [&](int64_t first, int64_t count) {
            made.written.push_back({first, first + count});
        });
        merge(made.written);
        return out;
    }

    Tensor readState(StateCell& cell) override {
        State& state = stateOf(cell);
        if (!cell.content.empty()) {
            if (state.pending) settle(state);
            return cell.content;
        }
        if (state.original.empty()) {
            const bool free = state.working->storageWatch().use_count() == 1;
            state.original =
                free ? *state.working : reusableTensor(cell.kept, ElementType::fp16, state.working->shape());
            acquire(state.original, state.buffer, state.dense);
        }
        return state.original;
    }

    void writeState(StateCell& cell, const Tensor& data) override {
        State& state = stateOf(cell);
        if (data.shape() != state.working->shape())
            failMalformed("it writes a tensor of shape " + shapeText(data.shape()) + " into the state \"" + cell.name +
                          "\" of shape " + shapeText(state.working->shape()));
        // Reads from here on see what is written: the content found, and one written before, go.
        state.original = Tensor();
        state.pending = false;
        cell.content = Tensor();
        if (const int64_t index = indexOf(data); index >= 0) {
            const Content& content = contents_[static_cast<size_t>(index)];
            if (content.buffer == state.buffer) {
                // Differs from the buffer only where it holds values of its own: rounded when read, or stored.
                cell.content = data;
                state.pending = true;
                state.pendingRuns.assign(content.written.begin(), content.written.end());
                return;
            }
            cell.content = rounded(data, cell.kept);
            return;
        }
        if (data.type() != ElementType::fp16) {
            cell.content = data;
            return;
        }
        // Into the working copy when no value holds it, or when the one written holds it and dies here.
        Tensor& working = *state.working;
        const long holders = working.storageWatch().use_count();
        const bool free = data.sharesStorageWith(working) ? argumentDies_ && holders == 2 : holders == 1;
        Tensor& into = free ? working : reusableTensor(cell.kept, ElementType::fp16, data.shape());
        roundToHalfInto(data, into);
        cell.content = into;
    }

    // Every state written stores its content into its buffer; nothing here fails once it began. A
    // content still partly in another state's buffer is made whole before any buffer changes.
    void commit() {
        for (State& state : states_) {
            const Tensor& content = state.cell->content;
            if (content.empty() || state.pending) continue;
            const int64_t index = indexOf(content);
            if (index >= 0 && contents_[static_cast<size_t>(index)].buffer != state.buffer) makeWhole(content);
        }
        for (State& state : states_) {
            const Tensor& content = state.cell->content;
            if (content.empty()) continue;
            MLMultiArray& buffer = *state.buffer;
            if (state.pending) {
                store(content, state.pendingRuns, buffer, state.dense);
            } else if (const int64_t index = indexOf(content); index >= 0) {
                store(content, contents_[static_cast<size_t>(index)].written, buffer, state.dense);
            } else {
                storeWhole(content, buffer);
            }
        }
    }

private:
    struct Run {
        int64_t first = 0;
        int64_t end = 0;
    };
    struct Content {
        Tensor tensor;
        const MLMultiArray* buffer = nullptr;
        const uint16_t* dense = nullptr;  // the buffer's elements when it is dense fp16
        std::vector<Run> written;         // sorted, apart: positions holding values of the tensor's own
    };
    struct State {
        StateCell* cell = nullptr;
        Tensor* working = nullptr;  // in the state object's workspace
        MLMultiArray* buffer = nullptr;
        const uint16_t* dense = nullptr;
        Tensor original;  // the content as the prediction found it, once read and until written
        // The cell's content was written unrounded, partly in this buffer: the state holds it rounded,
        // differing from the buffer at pendingRuns only.
        bool pending = false;
        std::vector<Run> pendingRuns;
    };

    State& stateOf(const StateCell& cell) {
        for (State& state : states_)
            if (state.cell == &cell) return state;
        failMalformed("a state the prediction was not given");
    }

    // The state whose working copy `tensor` is, if any.
    State* workingOwner(const Tensor& tensor) {
        for (State& state : states_)
            if (tensor.sharesStorageWith(*state.working)) return &state;
        return nullptr;
    }

    // The holds on a working copy's storage that let go of the value it holds (of `owner`) once the op
    // running ends: the workspace's, a partial content's record, the state's original, the frame's.
    int64_t heldBy(const Tensor& tensor, const State& owner) const {
        return 1 + (indexOf(tensor) >= 0 ? 1 : 0) + (tensor.sharesStorageWith(owner.original) ? 1 : 0) +
               (argumentDies_ ? 1 : 0);
    }

    // A pending write read: its content rounded, in its working copy when nothing else holds that.
    void settle(State& state) {
        Tensor& content = state.cell->content;
        state.pending = false;
        State* owner = workingOwner(content);
        if (owner &&
            content.storageWatch().use_count() == 1 + (indexOf(content) >= 0 ? 1 : 0) + 1 + (argumentDies_ ? 1 : 0)) {
            float* values = content.f32();
            for (const Run& run : state.pendingRuns)
                for (int64_t i = run.first; i < run.end; ++i) values[i] = platform::Half(values[i]).toFloat();
            return;
        }
        if (indexOf(content) >= 0) {
            content = rounded(content, state.cell->kept);
            return;
        }
        Tensor& into = reusableTensor(state.cell->kept, ElementType::fp16, content.shape());
        roundToHalfInto(content, into);
        content = into;
    }

    // A partial tensor rounded to fp16 where it holds values of its own, into one of `kept`.
    Tensor rounded(const Tensor& data, std::vector<Tensor>& kept) {
        const auto from = static_cast<size_t>(indexOf(data));
        Tensor out = reusableTensor(kept, ElementType::fp16, data.shape());
        Content& made = acquire(out, contents_[from].buffer, contents_[from].dense);
        const Content& source = contents_[from];
        const float* in = data.f32();
        float* to = out.f32();
        for (const Run& run : source.written)
            for (int64_t i = run.first; i < run.end; ++i) to[i] = platform::Half(in[i]).toFloat();
        made.written.assign(source.written.begin(), source.written.end());
        return out;
    }

    // Rounds the positions `runs` of `tensor` into `buffer`.
    static void store(const Tensor& tensor, const std::vector<Run>& runs, MLMultiArray& buffer, const uint16_t* dense) {
        const float* from = tensor.f32();
        for (const Run& run : runs) {
            if (dense) {
                uint16_t* to = buffer.dataAs<uint16_t>();
                for (int64_t i = run.first; i < run.end; ++i) to[i] = platform::floatToHalfBits(from[i]);
            } else {
                for (int64_t i = run.first; i < run.end; ++i) buffer.setValue(i, from[i]);
            }
        }
    }
    static void storeWhole(const Tensor& content, MLMultiArray& buffer) {
        const float* from = content.f32();
        if (isContiguous(buffer) && buffer.dataType() == MLMultiArrayDataType::float16) {
            uint16_t* to = buffer.dataAs<uint16_t>();
            for (int64_t i = 0; i < content.count(); ++i) to[i] = platform::floatToHalfBits(from[i]);
            return;
        }
        for (int64_t i = 0; i < content.count(); ++i) buffer.setValue(i, from[i]);
    }

    // The entries past active_ keep their runs' capacity: a prediction after the first allocates nothing here.
    Content& acquire(const Tensor& tensor, const MLMultiArray* buffer, const uint16_t* dense) {
        if (active_ == contents_.size()) contents_.emplace_back();
        Content& content = contents_[active_++];
        content.tensor = tensor;
        content.buffer = buffer;
        content.dense = dense;
        content.written.clear();
        return content;
    }

    int64_t indexOf(const Tensor& tensor) const {
        // Only a state's content is partial, and states are fp16.
        if (active_ == 0 || tensor.type() != ElementType::fp16) return -1;
        for (size_t i = 0; i < active_; ++i)
            if (contents_[i].tensor.storageOwner() == tensor.storageOwner()) return static_cast<int64_t>(i);
        return -1;
    }

    // Sorted, overlapping and touching runs joined.
    static void merge(std::vector<Run>& runs) {
        std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
        size_t kept = 0;
        for (const Run& run : runs) {
            if (kept > 0 && run.first <= runs[kept - 1].end)
                runs[kept - 1].end = std::max(runs[kept - 1].end, run.end);
            else
                runs[kept++] = run;
        }
        runs.resize(kept);
    }

    // Converts positions [first, end) from the buffer, but those written.
    static void make(Content& content, int64_t first, int64_t end) {
        int64_t at = first;
        for (const Run& run : content.written) {
            if (run.end <= at) continue;
            if (run.first >= end) break;
            if (run.first > at) convert(content, at, run.first);
            at = std::max(at, run.end);
        }
        if (at < end) convert(content, at, end);
    }
    static void convert(Content& content, int64_t first, int64_t end) {
        float* to = content.tensor.f32();
        if (content.dense) {
            for (int64_t i = first; i < end; ++i) to[i] = platform::halfBitsToFloat(content.dense[i]);
            return;
        }
        for (int64_t i = first; i < end; ++i) to[i] = static_cast<float>(content.buffer->valueAt(i));
    }

    std::vector<Content> contents_;
    size_t active_ = 0;
    std::vector<State> states_;
    bool argumentDies_ = false;
    std::vector<Tensor> kept_;  // what slice_updates of partial contents are made in, where they copy
};

}  // namespace coreml::runtime
