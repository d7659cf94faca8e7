/*
 * Tracks the latest value and the extremes of two echo measures, plus a sticky saturation flag,
 * over a fixed number of blocks. The closing block restores the starting values and raises the
 * reported flag, which the next update lowers.
 */
#include "tevrin/aec3/erle/EchoRemoverMetrics.hpp"

#include <cmath>

namespace tevrin {
namespace {

constexpr std::size_t kMetricsReportingIntervalBlocks = 2500;
// The last two blocks of a period only count towards the period's end.
constexpr std::size_t kMetricsCollectionBlocks = kMetricsReportingIntervalBlocks - 3;

void updateDbMetric(float value, EchoRemoverMetrics::DbMetric& metric) {
    metric.sum = value;
    metric.floor = std::fmin(metric.floor, value);
    metric.ceil = std::fmax(metric.ceil, value);
}

}  // namespace

void EchoRemoverMetrics::update(float erlTimeDomain, float fullbandErleLog2, bool saturatedCapture) {
    metricsReported_ = false;
    ++blockCounter_;
    // Blocks 1 to 2497 are collected, 2498 and 2499 change no statistic, and block 2500 closes the
    // period.
    if (blockCounter_ <= kMetricsCollectionBlocks) {
        updateDbMetric(erlTimeDomain, erlTimeDomain_);
        updateDbMetric(fullbandErleLog2, erleTimeDomain_);
        saturatedCapture_ |= saturatedCapture;
    } else if (blockCounter_ == kMetricsReportingIntervalBlocks) {
        blockCounter_ = 0;
        erlTimeDomain_ = {0.f, 10000.f, 0.f};
        erleTimeDomain_ = {0.f, 0.f, 1000.f};
        saturatedCapture_ = false;
        metricsReported_ = true;
    }
}

}  // namespace tevrin
