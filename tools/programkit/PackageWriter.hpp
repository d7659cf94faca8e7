#pragma once
// Writes model packages ("Name.mlpackage/") for tests: the program of a ProgramBundleWriter as the
// protobuf Model message a converter stores (the description built from its functions and
// metadata, the program from its parsed text), its weights under Data/com.apple.CoreML/weights and
// a Manifest.json naming the root model item.
#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/ProtobufWriter.hpp"

#include <filesystem>
#include <string>

namespace programkit {

struct PackageOptions {
    // coreml_update_state written as the converter does: a write_state, then a read_state of the
    // state for its result.
    bool updateStateAsWriteAndRead = false;
    // Repeated scalars written one per field instead of packed.
    bool unpackedScalars = false;
    int formatVersion = 9;
    // The writer's input metadata describes the inputs of that name in every function, not only
    // in the default one (as metadata.json of the text form does).
    bool describeEveryFunction = false;
};

// The Model message of the writer's program (written in the 1.3 spelling and parsed by the
// runtime's parser), its blob offsets as writePackage lays the weights out.
std::string encodeModel(const ProgramBundleWriter& writer, const PackageOptions& options = {});

// Manifest.json naming the root model item at `rootPath` (relative to Data/), with the weights
// folder item beside it.
std::string packageManifest(const std::string& rootPath = "com.apple.CoreML/model.mlmodel",
                            const std::string& rootIdentifier = "6B1FE2A3-0D55-4C1E-9A3E-6C3F1D0E6A11");

// Writes `package` (made if absent): Manifest.json, Data/com.apple.CoreML/model.mlmodel (the given
// bytes, or the writer's Model) and the writer's weight files. Returns the package.
std::filesystem::path writePackage(const ProgramBundleWriter& writer, const std::filesystem::path& package,
                                   const PackageOptions& options = {});
std::filesystem::path writePackage(const std::filesystem::path& package, const std::string& manifest,
                                   const std::string& modelBytes);

}  // namespace programkit
