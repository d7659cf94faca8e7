#pragma once
// Quick refusals: cheap tests at the top of a class parser that turn away, before any allocation,
// texts the class can never read; in the sentence matcher most spans end there. A quick refusal
// must never change a result. Tests switch them off on their thread and compare every class's
// results with and without them.

namespace textnorm::itn::en::quick_refusal {

// Whether the quick refusals run on the calling thread (they do unless an `Off` is alive on it).
bool enabled() noexcept;

// Switches the quick refusals off on the calling thread for its lifetime.
class Off {
public:
    Off() noexcept;
    ~Off();
    Off(const Off&) = delete;
    Off& operator=(const Off&) = delete;

private:
    bool previous_;
};

}  // namespace textnorm::itn::en::quick_refusal
