#pragma once
// The two paths a float product can take: the one this processor picks (the packed product where it has
// 512-bit vectors) and the matrix library's, which every other processor takes. A table of products runs
// on both as TEST_P(Suite, …) over a suite derived from ProductPathTest, instantiated with
// INSTANTIATE_PRODUCT_PATHS(Suite): its rows read "Paths/Suite.Test/Chosen" and ".../MatrixLibrary"; or,
// where the reference costs more than the products, each path in turn under an OnProductPath.
#include "platform/coreml/runtime/ops/PackedGemm.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace kerneltest {

enum class ProductPath : uint8_t { chosen, matrixLibrary };
inline constexpr ProductPath kProductPaths[] = {ProductPath::chosen, ProductPath::matrixLibrary};

inline const char* productPathName(ProductPath path) {
    return path == ProductPath::chosen ? "Chosen" : "MatrixLibrary";
}
// For GoogleTest's messages.
inline void PrintTo(ProductPath path, std::ostream* out) { *out << productPathName(path); }

// While one lives, every product of the process takes `path`.
class OnProductPath {
public:
    explicit OnProductPath(ProductPath path) : library_(path == ProductPath::matrixLibrary) {
        if (library_)
            coreml::runtime::kernels::installProductKernel(coreml::runtime::kernels::ProductKernel::matrixLibrary);
    }
    ~OnProductPath() {
        if (library_) coreml::runtime::kernels::installProductKernel(coreml::runtime::kernels::ProductKernel::chosen);
    }
    OnProductPath(const OnProductPath&) = delete;
    OnProductPath& operator=(const OnProductPath&) = delete;

private:
    bool library_;
};

class ProductPathTest : public ::testing::TestWithParam<ProductPath> {
private:
    OnProductPath path_{GetParam()};
};

inline std::string productPathParameterName(const ::testing::TestParamInfo<ProductPath>& info) {
    return productPathName(info.param);
}

}  // namespace kerneltest

#define INSTANTIATE_PRODUCT_PATHS(Suite)                                                     \
    INSTANTIATE_TEST_SUITE_P(Paths, Suite, ::testing::ValuesIn(::kerneltest::kProductPaths), \
                             ::kerneltest::productPathParameterName)
