#pragma once

namespace tevrin::rnn_vad {

// tanh from a 201-entry table over [0, 8) with a third-order correction; ±1 beyond ±8 and 1
// for NaN.
float tansigApproximated(float x);
// 0.5 + 0.5·tansigApproximated(x/2).
float sigmoidApproximated(float x);

}  // namespace tevrin::rnn_vad
