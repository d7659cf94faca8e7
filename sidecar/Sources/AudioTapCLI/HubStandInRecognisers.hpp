#pragma once
// The recognisers' model loading as the executable wires it until the recognisers themselves are
// part of the build: the tier's repository (or the version 3 Parakeet repository) is fetched
// through the model hub into the default models folder and every model bundle of it is loaded.
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"

namespace tandu {

NemotronRecogniserFactory hubNemotronRecogniserFactory();
SlidingWindowModelLoader hubSlidingWindowModelLoader();

}  // namespace tandu
