// The sound-server backend is not part of this build: only scenarios capture.
#include "platform/audio/AudioCapture.hpp"

namespace platform {

std::shared_ptr<AudioBackend> makeSoundServerAudioBackend() { return nullptr; }

}  // namespace platform
