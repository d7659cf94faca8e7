#pragma once

#include <cstddef>

namespace tevrin {

// ERL and ERLE statistics over periods of 2500 blocks (10 s), for reporting.
class EchoRemoverMetrics {
public:
    struct DbMetric {
        float sum;
        float floor;
        float ceil;
    };

    // Once per capture block, after the canceller state update, with the state's broadband ERL,
    // its fullband ERLE in log2 units and its capture saturation flag.
    void update(float erlTimeDomain, float fullbandErleLog2, bool saturatedCapture);

    // True only in the update that closes a period.
    bool metricsReported() const { return metricsReported_; }
    const DbMetric& erlTimeDomainMetric() const { return erlTimeDomain_; }
    const DbMetric& erleTimeDomainMetric() const { return erleTimeDomain_; }
    bool saturatedCapture() const { return saturatedCapture_; }

private:
    std::size_t blockCounter_ = 0;
    DbMetric erlTimeDomain_{0.f, 10000.f, 0.f};
    DbMetric erleTimeDomain_{0.f, 0.f, 1000.f};
    bool saturatedCapture_ = false;
    bool metricsReported_ = false;
};

}  // namespace tevrin
