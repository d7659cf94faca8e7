#pragma once
// Compiles a model package ("Name.mlpackage/": Manifest.json, the root model item's protobuf and
// its weights) into a compiled bundle that the program backend loads: the program printed as
// model.mil, weights/ copied, metadata.json from the description and coremldata.bin.
#include <cstdint>
#include <filesystem>

namespace coreml {

// Caps on the package's files (the program's own caps are the parser's).
constexpr uintmax_t kMaxManifestBytes = uintmax_t{1} << 20;

// Compiles `source` (a folder) into "<stem>.mlmodelc" inside a new temporary folder and returns
// its path. Everything is read and checked before that folder is made, and it is removed again
// when copying fails: nothing else is written. Throws MLModelError naming the package: generic
// for a missing, oversized or malformed Manifest.json, a root identifier naming no item, an item
// path that leaves the package, an oversized or malformed model.mlmodel; io for links or anything
// but folders and regular files where the model or its weights are read, or a copy that fails;
// backendUnavailable for a manifest of a newer major version, a model that is no ML program or
// one using what this runtime does not implement.
std::filesystem::path compileProgramPackage(const std::filesystem::path& source);

}  // namespace coreml
