#pragma once
// Checks that a program twin declares what its stand-in declares: the same bundles at the same
// places, each with the same inputs, outputs and states (names, element types, default shapes and
// shape constraints) and creator-defined metadata, and that the twin holds programs only.
#include "platform/coreml/MLModelDescription.hpp"

#include <filesystem>
#include <string>

namespace testsupport {

// The first difference between what two loaded models declare, or "". An output the twin leaves
// open (a range over its rank, no default shape, as the platform shows a program's output of an
// extent fixed only at prediction time) declares the stand-in's when their ranks and fixed
// dimensions agree.
std::string descriptionDifference(const coreml::MLModelDescription& standIn, const coreml::MLModelDescription& twin);

// The first difference between two model folders, or "": a bundle (".mlmodelc" folder, at any
// depth) that only one of them holds, a bundle of the twin without "model.mil" or with a
// "standin.json", or two bundles that load to different descriptions.
std::string folderDescriptionDifference(const std::filesystem::path& standIn, const std::filesystem::path& twin);

}  // namespace testsupport
