#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>

namespace coreml::runtime::kernels {

int64_t shapeCount(const Shape& shape) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return count;
}

std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

int64_t normaliseAxis(int64_t axis, int64_t rank, const char* what) {
    const int64_t normalised = axis < 0 ? axis + rank : axis;
    if (normalised < 0 || normalised >= rank)
        throw KernelError(std::string(what) + " " + std::to_string(axis) + " is outside a tensor of rank " +
                          std::to_string(rank));
    return normalised;
}

std::vector<int64_t> normaliseAxes(std::span<const int64_t> axes, int64_t rank, const char* what) {
    std::vector<int64_t> result;
    std::vector<bool> seen(static_cast<size_t>(rank), false);
    for (int64_t axis : axes) {
        const int64_t a = normaliseAxis(axis, rank, what);
        if (seen[static_cast<size_t>(a)])
            throw KernelError(std::string(what) + " name axis " + std::to_string(a) + " twice");
        seen[static_cast<size_t>(a)] = true;
        result.push_back(a);
    }
    return result;
}

Shape broadcastShapes(const Shape& a, const Shape& b) {
    const size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (size_t i = 0; i < rank; ++i) {
        const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            throw KernelError("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    return out;
}

std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& outShape) {
    const size_t rank = outShape.size();
    std::vector<int64_t> strides(rank, 0);
    int64_t stride = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        const size_t o = i + (rank - shape.size());
        strides[o] = shape[i] == 1 ? 0 : stride;
        stride *= shape[i];
    }
    return strides;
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
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    std::vector<int64_t> keptAxes;
    for (size_t i = 0; i < shape.size(); ++i)
        if (std::find(reducedAxes.begin(), reducedAxes.end(), static_cast<int64_t>(i)) == reducedAxes.end())
            keptAxes.push_back(static_cast<int64_t>(i));
    return {axisOffsets(shape, strides, keptAxes), axisOffsets(shape, strides, reducedAxes)};
}

}  // namespace coreml::runtime::kernels
