#pragma once
// The sliding-window recogniser itself (vocalith::SlidingWindowAsrManager) behind the sidecar's
// recogniser interface, and the loader of its version-3 int8 model set from the model cache.
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"

namespace tandu {

SlidingWindowRecogniserFactory slidingWindowManagerFactory();
SlidingWindowModelLoader slidingWindowModelLoader();

}  // namespace tandu
