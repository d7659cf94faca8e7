#pragma once
// How the sound-server backend describes a PulseAudio device in the capture services' terms: the
// transport type from its "device.bus" property, the terminal type of its first stream and its data
// source from the type of its active port.
#include <cstdint>
#include <optional>

namespace platform {

// "bluetooth" 'blue'; "pci" and "platform" (a built-in codec) 'bltn'; "usb" 'usb '; any other bus,
// or none, 'virt'.
std::uint32_t transportForBus(const char* bus);

struct PortCodes {
    std::optional<std::uint32_t> terminal;
    std::optional<std::uint32_t> dataSource;
};
// `portType` is a pa_device_port_type_t; a microphone port counts only on an input.
PortCodes codesForPort(int portType, bool output);

}  // namespace platform
