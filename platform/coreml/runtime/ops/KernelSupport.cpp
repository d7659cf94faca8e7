#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>

namespace coreml::runtime::kernels {

int64_t shapeCount(const Shape& shape) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return count;
}

std::vector<int64_t> normaliseAxes(std::span<const int64_t> axes, int64_t rank, const char* what) {
    std::vector<int64_t> result;
    std::vector<bool> seen(static_cast<size_t>(rank), false);
    for (int64_t axis : axes) {
        const int64_t a = normalisedAxis(axis, rank);
        if (seen[static_cast<size_t>(a)])
            failMalformed(std::string(what) + " name axis " + std::to_string(a) + " twice");
        seen[static_cast<size_t>(a)] = true;
        result.push_back(a);
    }
    return result;
}

namespace {

// Offsets of every index over `axes` of a dense tensor, row-major in the order of `axes`.
std::vector<int64_t> axisOffsets(const Shape& shape, const std::vector<int64_t>& denseStrides,
                                 const std::vector<int64_t>& axes) {
    std::vector<int64_t> offsets{0};
    for (int64_t axis : axes) {
        const auto a = static_cast<size_t>(axis);
        std::vector<int64_t> next;
        next.reserve(offsets.size() * static_cast<size_t>(shape[a]));
        for (int64_t base : offsets)
            for (int64_t i = 0; i < shape[a]; ++i) next.push_back(base + i * denseStrides[a]);
        offsets = std::move(next);
    }
    return offsets;
}

}  // namespace

AxisSplit splitAxes(const Shape& shape, const std::vector<int64_t>& reducedAxes) {
    const Shape strides = denseStrides(shape);
    std::vector<int64_t> keptAxes;
    for (size_t i = 0; i < shape.size(); ++i)
        if (std::find(reducedAxes.begin(), reducedAxes.end(), static_cast<int64_t>(i)) == reducedAxes.end())
            keptAxes.push_back(static_cast<int64_t>(i));
    return {axisOffsets(shape, strides, keptAxes), axisOffsets(shape, strides, reducedAxes)};
}

}  // namespace coreml::runtime::kernels
