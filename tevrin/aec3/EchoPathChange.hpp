#pragma once

namespace tevrin {

enum class DelayChange { None, BufferFlush, NewDetectedDelay };

// What the block processor tells the echo remover about changes of the echo path.
struct EchoPathChange {
    bool gain_change = false;
    bool clock_drift = false;
    DelayChange delay_change = DelayChange::None;
};

}  // namespace tevrin
