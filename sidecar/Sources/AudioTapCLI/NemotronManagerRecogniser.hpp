#pragma once
// The default recogniser itself (vocalith::StreamingNemotronAsrManager) behind the sidecar's
// recogniser interface.
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"

namespace tandu {

NemotronStreamingRecogniserFactory nemotronManagerFactory();

}  // namespace tandu
