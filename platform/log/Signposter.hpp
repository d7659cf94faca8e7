#pragma once
// Signposts: named intervals marked for a profiler in a log subsystem and category. This platform
// has no profiler to show them, so marking one does nothing; the calls stay where the intervals are.
#include <string>
#include <string_view>

namespace platform {

class Signposter {
public:
    class IntervalState {};

    Signposter(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    // The points-of-interest category, in which the toolkit marks its expensive steps.
    static constexpr std::string_view pointsOfInterest = "PointsOfInterest";

    IntervalState beginInterval(std::string_view /*name*/) const { return {}; }
    void endInterval(std::string_view /*name*/, const IntervalState& /*state*/) const {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace platform
