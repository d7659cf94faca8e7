#pragma once
// Capture services: audio objects with status codes and 32-bit IDs (process objects, process taps,
// private aggregate devices, their properties and the default devices), audio engines with an input
// node tap and a source node, microphone authorisation and configuration-change notifications.
// Two backends serve them: a scenario file that plays WAV files on one timeline (tests and
// demonstrations, chosen by "PLATFORM_AUDIO_SCENARIO") and the system's sound server.
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioTimeStamp.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

// Most significant byte first: fourCharCode("mic ") ends with a space.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr std::uint32_t kAudioObjectPropertyScopeOutput = fourCharCode("outp");
constexpr std::uint32_t kAudioObjectPropertyScopeInput = fourCharCode("inpt");
constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;
constexpr std::uint32_t kAudioHardwarePropertyTranslatePIDToProcessObject = fourCharCode("id2p");
constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
constexpr std::uint32_t kAudioTapPropertyUID = fourCharCode("tuid");
constexpr std::uint32_t kAudioObjectPropertyName = fourCharCode("lnam");
constexpr std::uint32_t kAudioDevicePropertyTransportType = fourCharCode("tran");
constexpr std::uint32_t kAudioDevicePropertyStreams = fourCharCode("stm#");
constexpr std::uint32_t kAudioStreamPropertyTerminalType = fourCharCode("term");
constexpr std::uint32_t kAudioDevicePropertyDataSource = fourCharCode("ssrc");
constexpr std::uint32_t kAudioOutputUnitProperty_CurrentDevice = 2000;
constexpr std::uint32_t kAudioUnitScope_Global = 0;

// Status of a call that names an object or a property that does not exist ('who?').
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));

struct AudioObjectPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = kAudioObjectPropertyScopeGlobal;
    std::uint32_t element = kAudioObjectPropertyElementMain;
};

// A stereo tap of everything the system plays except the listed processes.
struct TapDescription {
    std::string name;
    std::string uuid;
    std::vector<AudioObjectID> excludedProcesses;
};

struct AggregateDeviceDescription {
    std::string name;
    std::string uid;
    bool isPrivate = true;
    std::vector<std::string> tapUIDs;
    bool tapAutoStart = false;
};

enum class MicrophoneAuthorisation { notDetermined, restricted, denied, authorised };

// An engine's start failure.
class AudioEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called on the engine's thread with each buffer (non-interleaved float, the tap's frame count or
// fewer) and the host time of its first frame.
using AudioTapBlock = std::function<void(const PcmBuffer& buffer, const AudioTimeStamp& when)>;
// Fills `frames` mono float samples of the source node's output.
using AudioSourceRender = std::function<void(float* samples, std::uint32_t frames)>;

class AudioEngine {
public:
    virtual ~AudioEngine() = default;

    // The input node's audio unit; false when the engine has none.
    virtual bool hasInputAudioUnit() = 0;
    // kAudioOutputUnitProperty_CurrentDevice on the input unit.
    virtual OSStatus setCurrentDevice(AudioObjectID device) = 0;
    virtual OSStatus currentDevice(AudioObjectID& device) = 0;

    // Formats of the input node's bus 0: what the device delivers.
    virtual AudioFormat inputNodeOutputFormat() = 0;
    virtual AudioFormat inputNodeInputFormat() = 0;
    // One tap per bus; installing over an existing tap replaces it.
    virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize, const AudioFormat& format,
                            AudioTapBlock block) = 0;
    // No call of the removed block begins after this returns.
    virtual void removeTap(std::uint32_t bus) = 0;

    // A source node connected to the main mixer in mono float at `sampleRate`.
    virtual void attachSourceNode(double sampleRate, AudioSourceRender render) = 0;

    // Throws AudioEngineError.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus propertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::uint32_t& size) = 0;
    // Four-byte properties; `qualifier` is the process ID of a translation.
    virtual OSStatus propertyUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::optional<std::uint32_t> qualifier, std::uint32_t& value) = 0;
    // Lists of object IDs (the device's streams).
    virtual OSStatus propertyObjectList(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::vector<AudioObjectID>& value) = 0;
    // String references; none for a null reference.
    virtual OSStatus propertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::optional<std::string>& value) = 0;

    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& device) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    // Its input node reads the default input device.
    virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
    // Notified from a backend thread when the engine stopped for a device or format change; the
    // handler replaces any earlier one, none removes it.
    virtual void setConfigurationChangeHandler(AudioEngine& engine, std::function<void()> handler) = 0;

    virtual MicrophoneAuthorisation microphoneAuthorisation() = 0;
    // Blocks until the user answers.
    virtual bool requestMicrophoneAccess() = 0;

    // The calls made so far, one line each; the sound server's backend adds a line for each wait for
    // the server that ran out its deadline ("no answer within 2 s: stream").
    virtual std::vector<std::string> calls() const = 0;
};

// The backend "PLATFORM_AUDIO_SCENARIO" names, else the sound server's. Throws std::runtime_error
// when the scenario cannot be read.
std::shared_ptr<AudioBackend> audioBackendFromEnvironment();
// Throws std::runtime_error naming the file and the fault.
std::shared_ptr<AudioBackend> makeScenarioAudioBackend(const std::filesystem::path& scenarioFile);
// None when no sound server answers, with why in `reason` when given ("Connection refused", "the
// sound server did not answer within 2 s"). `server` is the server's address ("unix:/path/native");
// empty takes the one the environment names, else the user's own.
std::shared_ptr<AudioBackend> makeSoundServerAudioBackend(const std::string& server = {},
                                                          std::string* reason = nullptr);

}  // namespace platform
