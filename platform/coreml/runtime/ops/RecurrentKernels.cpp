// lstm, gru and rnn, one direction at a time. The input products of many steps are one matrix product
// ahead of the steps; each step is then the state's product and a pass over the gates.
#include "platform/coreml/runtime/ops/RecurrentKernels.hpp"

#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>
#include <cmath>

namespace coreml::runtime::kernels {

namespace {

// Runs one direction of an lstm, gru or rnn over a whole sequence, updating the caller's state
// buffers in place so they end as the final states. Every direction function loops the same way:
// recurrentTime picks the time index, RecurrentProjections supplies that step's input product,
// linearFloat multiplies the state, the gates combine the two, and recurrentStore writes h at its
// own time index. The state product must be complete before any h is overwritten, since each
// hidden unit reads all of the old h. The caller's scratch starts with room for one step of input
// products and continues with the state product.
float recurrentSigmoid(float v) {
    if (v >= 0.0f) return 1.0f / (1.0f + std::exp(-v));
    // With v negative, exp(-v) could overflow; this form keeps the exponent at or below zero, so e
    // stays within 0 and 1. NaN fails the comparison above and comes out here as NaN.
    const float e = std::exp(v);
    return e / (1.0f + e);
}

float recurrentActivate(RecurrentActivation a, float v) {
    switch (a) {
        case RecurrentActivation::sigmoid: return recurrentSigmoid(v);
        case RecurrentActivation::tanh:
        case RecurrentActivation::scaledTanh: return std::tanh(v);
        case RecurrentActivation::relu: return v < 0.0f ? 0.0f : v;
        case RecurrentActivation::linear: return v;
        case RecurrentActivation::hardSigmoid: {
            // NaN stays NaN.
            const float y = 0.2f * v + 0.5f;
            // For example, v = 1 gives 0.7, v = 3 gives 1.1 and is cut to 1, and v = -3 gives -0.1
            // and is cut to 0.
            return y < 0.0f ? 0.0f : (y > 1.0f ? 1.0f : y);
        }
    }
    return v;
}

// The time index of the n-th step a direction computes.
int64_t recurrentTime(const RecurrentGeometry& g, int64_t n, bool backwards) { return backwards ? g.steps - 1 - n : n; }

void recurrentStore(const RecurrentSequenceOut& out, const RecurrentGeometry& g, int64_t t, const float* h) {
    if (out.sequence == nullptr) return;
    for (int64_t b = 0; b < g.batch; ++b) {
        // With B = 3, width 4 and offset 2, step 1 of row 2 starts at (1 * 3 + 2) * 4 + 2 = 22.
        // Columns outside offset … offset + H stay untouched, so two directions can share the
        // buffer.
        float* row = out.sequence + (t * g.batch + b) * out.width + out.offset;
        for (int64_t j = 0; j < g.hidden; ++j) row[j] = h[b * g.hidden + j];
    }
}

// The input products W x + b of a direction, computed for a run of consecutive time steps at once (as
// many as one scratch slot holds, else one step at a time into the caller's `single` buffer of B·G).
class RecurrentProjections {
public:
    RecurrentProjections(const float* x, const RecurrentGeometry& g, const float* weight, const float* bias,
                         int64_t gates, float* single)
        : x_(x), g_(g), weight_(weight), bias_(bias), gates_(gates) {
        const int64_t perStep = g.batch * gates;
        // An empty batch makes perStep zero, which must not reach the division.
        const int64_t fit = perStep > 0 ? kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float)) / perStep : 0;
        // A step too large for the slot gives fit = 0 and is raised to 1. The clamp needs g.steps
        // to be at least 1, or its bounds would cross.
        steps_ = std::clamp<int64_t>(fit, 1, g.steps);
        buffer_ = steps_ > 1 ? threadScratch(ScratchSlot::projections, steps_ * perStep) : single;
    }

    // The products of step t, rows b of G values.
    const float* at(int64_t t) {
        // Runs start at multiples of steps_, so a backward walk loads each run once, just as a
        // forward one does. With 10 steps and steps_ = 4, t = 9 loads steps 8 and 9, then t = 7
        // loads 4 to 7. Loading another run overwrites the rows returned earlier.
        const int64_t start = t / steps_ * steps_;
        if (start != loaded_) {
            const int64_t count = std::min(steps_, g_.steps - start);
            linearFloat(x_ + start * g_.batch * g_.input, count * g_.batch, g_.input, weight_, bias_, gates_, buffer_);
            loaded_ = start;
        }
        return buffer_ + (t - start) * g_.batch * gates_;
    }

private:
    const float* x_;
    // Held by reference, so the geometry must outlive this object.
    const RecurrentGeometry& g_;
    const float* weight_;
    const float* bias_;
    int64_t gates_;
    int64_t steps_ = 1;
    // No run starts at -1, so the first call to at() loads.
    int64_t loaded_ = -1;
    float* buffer_ = nullptr;
};

}  // namespace

std::optional<RecurrentActivation> recurrentActivationNamed(std::string_view name) {
    if (name == "sigmoid") return RecurrentActivation::sigmoid;
    if (name == "tanh") return RecurrentActivation::tanh;
    if (name == "relu") return RecurrentActivation::relu;
    if (name == "linear") return RecurrentActivation::linear;
    if (name == "hard_sigmoid") return RecurrentActivation::hardSigmoid;
    if (name == "scaled_tanh") return RecurrentActivation::scaledTanh;
    return std::nullopt;
}

void lstmDirection(const float* x, const RecurrentGeometry& g, const LstmWeights& w, const LstmSettings& s,
                   bool backwards, float* h, float* c, RecurrentSequenceOut out, float* scratch) {
    const int64_t H = g.hidden;
    const int64_t G = 4 * H;
    RecurrentProjections projections(x, g, w.input, w.bias, G, scratch);
    // Both halves of the scratch are B·4H floats, which makes up the 8·B·H the caller provides.
    float* fromState = scratch + g.batch * G;
    for (int64_t n = 0; n < g.steps; ++n) {
        const int64_t t = recurrentTime(g, n, backwards);
        const float* fromInput = projections.at(t);
        // No bias here, because the input products already contain it.
        linearFloat(h, g.batch, H, w.recurrent, nullptr, G, fromState);
        for (int64_t b = 0; b < g.batch; ++b) {
            const float* gx = fromInput + b * G;
            const float* gh = fromState + b * G;
            float* hb = h + b * H;
            float* cb = c + b * H;
            for (int64_t j = 0; j < H; ++j) {
                const float previous = cb[j];
                float pi = 0.0f, pf = 0.0f, po = 0.0f;
                if (w.peephole != nullptr) {
                    pi = w.peephole[j];
                    pf = w.peephole[H + j];
                    po = w.peephole[2 * H + j];
                }
                const float i = recurrentActivate(s.recurrent, gx[j] + gh[j] + pi * previous);
                const float f = recurrentActivate(s.recurrent, gx[H + j] + gh[H + j] + pf * previous);
                const float z = recurrentActivate(s.cell, gx[3 * H + j] + gh[3 * H + j]);
                float cell = f * previous + i * z;
                // fmax and fmin drop a NaN operand, so without the isnan test a NaN cell would
                // turn into a bound and hide the failure.
                if (s.clip) cell = std::isnan(cell) ? cell : std::fmin(std::fmax(cell, -*s.clip), *s.clip);
                // The output gate's peephole reads the new, already clipped cell, while the input
                // and forget gates read the previous one. This line therefore has to follow the
                // clip.
                const float o = recurrentActivate(s.recurrent, gx[2 * H + j] + gh[2 * H + j] + po * cell);
                cb[j] = cell;
                hb[j] = o * recurrentActivate(s.output, cell);
            }
        }
        recurrentStore(out, g, t, h);
    }
}

void gruDirection(const float* x, const RecurrentGeometry& g, const GruWeights& w, const GruSettings& s, bool backwards,
                  float* h, RecurrentSequenceOut out, float* scratch) {
    const int64_t H = g.hidden;
    const int64_t G = 3 * H;
    RecurrentProjections projections(x, g, w.input, w.inputBias, G, scratch);
    float* fromState = scratch + g.batch * G;
    float* resetState = fromState + g.batch * G;  // r⊙h, then Rₒ(r⊙h) (without reset_after)
    float* candidate = resetState + g.batch * H;
    for (int64_t n = 0; n < g.steps; ++n) {
        const int64_t t = recurrentTime(g, n, backwards);
        const float* fromInput = projections.at(t);
        // The bias joins the state product here, so with resetAfter the reset gate scales it too.
        linearFloat(h, g.batch, H, w.recurrent, w.bias, G, fromState);
        for (int64_t b = 0; b < g.batch; ++b)
            for (int64_t j = 0; j < H; ++j) {
                const float r = recurrentActivate(s.recurrent, fromInput[b * G + j] + fromState[b * G + j]);
                // h must still be the old state here; it is replaced only in the last pass, after
                // the candidate is complete.
                resetState[b * H + j] = r * h[b * H + j];
                if (s.resetAfter) candidate[b * H + j] = fromInput[b * G + H + j] + r * fromState[b * G + H + j];
            }
        if (!s.resetAfter) {
            // The candidate's recurrent product reads the reset state; its bias is added after the product.
            linearFloat(resetState, g.batch, H, w.recurrent + H * H, w.bias == nullptr ? nullptr : w.bias + H, H,
                        candidate);
            // k / H is the batch row and k % H the hidden unit: with H = 4, k = 6 is row 1, unit
            // 2, read from 1 * 12 + 4 + 2 = 18.
            for (int64_t k = 0; k < g.batch * H; ++k) candidate[k] += fromInput[(k / H) * G + H + k % H];
        }
        for (int64_t b = 0; b < g.batch; ++b)
            for (int64_t j = 0; j < H; ++j) {
                const float z =
                    recurrentActivate(s.recurrent, fromInput[b * G + 2 * H + j] + fromState[b * G + 2 * H + j]);
                const float o = recurrentActivate(s.output, candidate[b * H + j]);
                // z is the share of the old state that is kept: z = 0.25, o = 0.8 and h = 0.4 give
                // 0.6 + 0.1 = 0.7.
                h[b * H + j] = (1.0f - z) * o + z * h[b * H + j];
            }
        recurrentStore(out, g, t, h);
    }
}

void rnnDirection(const float* x, const RecurrentGeometry& g, const float* inputWeight, const float* recurrentWeight,
                  const float* bias, RecurrentActivation activation, bool backwards, float* h, RecurrentSequenceOut out,
                  float* scratch) {
    const int64_t H = g.hidden;
    RecurrentProjections projections(x, g, inputWeight, bias, H, scratch);
    float* fromState = scratch + g.batch * H;
    for (int64_t n = 0; n < g.steps; ++n) {
        const int64_t t = recurrentTime(g, n, backwards);
        const float* fromInput = projections.at(t);
        linearFloat(h, g.batch, H, recurrentWeight, nullptr, H, fromState);
        // Writing h in place is fine because fromState already holds the whole product of the old
        // state.
        for (int64_t k = 0; k < g.batch * H; ++k) h[k] = recurrentActivate(activation, fromInput[k] + fromState[k]);
        recurrentStore(out, g, t, h);
    }
}

}  // namespace coreml::runtime::kernels
