/*
 * Replaces a real detector with a predictable one, so that tests can check what its owner feeds it
 * and when it resets it. The log is co-owned through a shared pointer and stays readable after the
 * detector has been moved into the object under test.
 */
#pragma once

#include "tevrin/agc2/MonoVad.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tevrin::testing {

// A detector that returns scripted probabilities (the last one repeats) and logs its calls.
class ScriptedVad : public MonoVad {
public:
    struct Log {
        std::vector<std::string> events;  // "reset" or "analyze"
        std::vector<std::size_t> frameSizes;
    };

    ScriptedVad(std::vector<float> probabilities, std::shared_ptr<Log> log, int rateHz = 24000)
        : probabilities_(std::move(probabilities)), log_(std::move(log)), rateHz_(rateHz) {}

    int sampleRateHz() const override { return rateHz_; }
    void reset() override { log_->events.push_back("reset"); }
    float analyze(std::span<const float> frame) override {
        log_->events.push_back("analyze");
        log_->frameSizes.push_back(frame.size());
        // The script needs at least one value, because size() - 1 wraps around for an empty
        // vector.
        const float p = probabilities_[std::min(next_, probabilities_.size() - 1)];
        ++next_;
        return p;
    }

private:
    std::vector<float> probabilities_;
    std::shared_ptr<Log> log_;
    std::size_t next_ = 0;
    int rateHz_;
};

}  // namespace tevrin::testing
