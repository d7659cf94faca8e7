#pragma once
// Every multi-array the Kokoro engine hands to a model: its own 64-byte aligned buffer, zero-filled
// with 16 KiB to spare after the data, row-major strides; float widths converted by the plane
// conversions, outputs of any layout copied or read.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vocalith::KokoroAneArrays {

// Zero bytes after the data of every array made here.
inline constexpr std::size_t spareBytes = 16384;
inline constexpr std::size_t alignment = 64;

// Throws coreml::MLMultiArrayError for a negative dimension (naming it) or more than
// KokoroAneConstants::maxArrayElements elements, before anything is allocated.
std::shared_ptr<coreml::MLMultiArray> makeArray(const std::vector<std::int64_t>& shape,
                                                coreml::MLMultiArrayDataType dataType);

// New arrays of `shape` holding the values in order (as many as both hold; the shape is made from
// the same data).
std::shared_ptr<coreml::MLMultiArray> int32Array(const std::vector<std::int64_t>& shape,
                                                 std::span<const std::int32_t> values);
std::shared_ptr<coreml::MLMultiArray> float32Array(const std::vector<std::int64_t>& shape,
                                                   std::span<const float> values);
std::shared_ptr<coreml::MLMultiArray> float16Array(const std::vector<std::int64_t>& shape,
                                                   std::span<const float> values);
// Copies of an array's elements in linear order: one block or one plane conversion when both
// layouts are contiguous, element by element otherwise.
std::shared_ptr<coreml::MLMultiArray> float32Array(const std::vector<std::int64_t>& shape,
                                                   const coreml::MLMultiArray& source);
std::shared_ptr<coreml::MLMultiArray> float16Array(const std::vector<std::int64_t>& shape,
                                                   const coreml::MLMultiArray& source);

// Every element in linear index order.
std::vector<float> readFloats(const coreml::MLMultiArray& array);

// Whether the elements lie row-major without gaps, dimensions of size 0 or 1 not tested.
bool isContiguous(const coreml::MLMultiArray& array);

}  // namespace vocalith::KokoroAneArrays
