#pragma once
// The one reader of whole files from a model bundle (descriptions, programs, metadata). A bundle
// can hold anything: only a regular file of bounded size is read, so that a link to a device, a
// FIFO or a folder is refused at once instead of being read, or waited on, for ever.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace coreml {

// Nesting of lists and objects a JSON file of a bundle may have (copies and comparisons of a
// parsed value recurse).
inline constexpr int kMaxJsonNesting = 64;

// A file of a bundle copied as it is (a weight file, the largest a bundle holds): the largest
// models carry a few GiB of weights, so one beyond this is no model.
inline constexpr uintmax_t kMaxWeightFileBytes = uintmax_t{64} << 30;

// Reads `file` whole. Throws MLModelError: io when it cannot be opened or read or is not a regular
// file, generic when it holds more than `maxBytes` (also when it grows beyond them while read).
// Messages open with `where` ("Cannot load the model /m.mlmodelc: ") and name the file by `label`.
std::string readBundleFile(const std::filesystem::path& file, uintmax_t maxBytes, const std::string& where,
                           const std::string& label);

// Parses JSON read from a bundle; throws MLModelError (generic) for text that is not JSON or nests
// deeper than kMaxJsonNesting.
nlohmann::json parseBundleJson(const std::string& contents, const std::string& where, const std::string& label);

}  // namespace coreml
