#pragma once
// The recurrent layers over dense row-major float buffers: x [S, B, I] (time first), states [B, H]. Each
// function runs one direction of one layer over the whole sequence; a bidirectional layer is two calls
// writing the two halves of the output rows. Sums accumulate in fp32 (matrix products through
// linearFloat), gate values and states stay fp32 between steps.
#include <cstdint>
#include <optional>
#include <string_view>

namespace coreml::runtime::kernels {

// The activation names the recurrent layers take; `scaledTanh` is tanh (its default α and β are 1),
// `hardSigmoid` min(max(0.2x + 0.5, 0), 1).
enum class RecurrentActivation : uint8_t { sigmoid, tanh, relu, linear, hardSigmoid, scaledTanh };
std::optional<RecurrentActivation> recurrentActivationNamed(std::string_view name);

struct RecurrentGeometry {
    int64_t steps = 0;   // S, at least 1
    int64_t batch = 0;   // B
    int64_t input = 0;   // I
    int64_t hidden = 0;  // H
};

// Where a direction writes each step's h: row (t, b) of a [S, B, width] buffer, columns offset … offset + H
// (a bidirectional layer's backward half sits at offset H of rows 2H wide). `sequence` may be null.
struct RecurrentSequenceOut {
    float* sequence = nullptr;
    int64_t width = 0;
    int64_t offset = 0;
};

// One direction of an lstm. Gate rows of the weights and the bias in the order input, forget, output,
// cell; the peephole [3H] in the order input, forget, output. `bias` and `peephole` may be null.
struct LstmWeights {
    const float* input = nullptr;      // [4H, I]
    const float* recurrent = nullptr;  // [4H, H]
    const float* bias = nullptr;       // [4H]
    const float* peephole = nullptr;   // [3H]
};
struct LstmSettings {
    RecurrentActivation recurrent = RecurrentActivation::sigmoid;
    RecurrentActivation cell = RecurrentActivation::tanh;
    RecurrentActivation output = RecurrentActivation::tanh;
    std::optional<float> clip;  // the cell state is held to [−clip, clip] after each step
};
// `h` and `c` ([B, H]) hold the initial states and receive the final ones; `backwards` runs t = S−1 … 0.
// `scratch` holds 8·B·H floats.
void lstmDirection(const float* x, const RecurrentGeometry& g, const LstmWeights& w, const LstmSettings& s,
                   bool backwards, float* h, float* c, RecurrentSequenceOut out, float* scratch);

// One direction of a gru. Gate rows in the order reset, output (the candidate), update. `inputBias` is
// added to the input products, `bias` to the recurrent side; either may be null. With `resetAfter` the
// candidate is act(Wₒx + bxₒ + r⊙(Rₒh + bₒ)), else act(Wₒx + bxₒ + Rₒ(r⊙h) + bₒ).
struct GruWeights {
    const float* input = nullptr;      // [3H, I]
    const float* recurrent = nullptr;  // [3H, H]
    const float* bias = nullptr;       // [3H]
    const float* inputBias = nullptr;  // [3H]
};
struct GruSettings {
    RecurrentActivation recurrent = RecurrentActivation::sigmoid;
    RecurrentActivation output = RecurrentActivation::tanh;
    bool resetAfter = false;
};
// `scratch` holds 8·B·H floats.
void gruDirection(const float* x, const RecurrentGeometry& g, const GruWeights& w, const GruSettings& s, bool backwards,
                  float* h, RecurrentSequenceOut out, float* scratch);

// One direction of an rnn: h' = act(W x + R h + b); weights [H, I] and [H, H], `bias` [H] or null.
// `scratch` holds 2·B·H floats.
void rnnDirection(const float* x, const RecurrentGeometry& g, const float* inputWeight, const float* recurrentWeight,
                  const float* bias, RecurrentActivation activation, bool backwards, float* h, RecurrentSequenceOut out,
                  float* scratch);

}  // namespace coreml::runtime::kernels
