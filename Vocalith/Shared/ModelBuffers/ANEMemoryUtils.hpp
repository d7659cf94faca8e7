#pragma once
// Model-input arrays laid out for the accelerator: storage 64-byte aligned, the second-to-last
// stride padded to a multiple of 16 elements, the innermost stride 1. Also views that share
// another array's storage, stride-aware copies and float16 conversion.
#include "Vocalith/Shared/Error.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vocalith {

struct ANEMemoryErrorCases {
    enum class Case { allocationFailed, invalidShape, unsupportedDataType, invalidArrayBounds };

    struct AllocationFailed {
        static constexpr Case errorCase = Case::allocationFailed;
    };
    struct InvalidShape {
        static constexpr Case errorCase = Case::invalidShape;
    };
    struct UnsupportedDataType {
        static constexpr Case errorCase = Case::unsupportedDataType;
    };
    struct InvalidArrayBounds {
        static constexpr Case errorCase = Case::invalidArrayBounds;
    };

    using Payload = std::variant<AllocationFailed, InvalidShape, UnsupportedDataType, InvalidArrayBounds>;
    static std::string describe(const Payload& payload);
};

class ANEMemoryError : public CaseError<ANEMemoryErrorCases> {
public:
    using CaseError::CaseError;
};

struct ANEMemoryUtils {
    using ANEMemoryError = vocalith::ANEMemoryError;
    static constexpr int64_t aneAlignment = 64;
    static constexpr int64_t aneTileSize = 16;

    // Empty for an empty shape.
    static std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
    static int64_t getElementSize(coreml::MLMultiArrayDataType dataType);
    // Bytes an aligned array of this shape reserves: stride(0) × d(0) elements, rounded up to a
    // multiple of 64 bytes, at least 64. Raises invalidShape for negative or too large shapes.
    static int64_t alignedByteCount(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType);

    // Raises invalidShape for negative or too large shapes, allocationFailed when memory runs out.
    static std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape,
                                                                    coreml::MLMultiArrayDataType dataType,
                                                                    bool zeroClear);

    // A view of `source`'s storage from element `offset` on, with the source's data type and the
    // given strides (default: aligned strides of `shape`). The view keeps the source alive.
    // Raises invalidShape when it would reach past the source.
    static std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(
        const std::shared_ptr<coreml::MLMultiArray>& source, int64_t offset, const std::vector<int64_t>& shape,
        const std::optional<std::vector<int64_t>>& strides = std::nullopt);

    // Copies between arrays of equal shape and data type whose innermost stride is 1; does
    // nothing when those requirements are not met.
    static void strideAwareCopy(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination);

    // A new aligned float16 array (not zero-cleared) with the values of a float32 array;
    // raises unsupportedDataType for any other input type.
    static std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& array);
};

// Shared by both view factories: `error` is raised when the view does not fit.
std::shared_ptr<coreml::MLMultiArray> makeZeroCopyView(const std::shared_ptr<coreml::MLMultiArray>& source,
                                                       int64_t offset, const std::vector<int64_t>& shape,
                                                       std::vector<int64_t> strides, ANEMemoryError::Payload error);

}  // namespace vocalith
