/*
 * Fills buffers from the kernel's random source and formats 16 such bytes as a UUID, after fixing
 * the bits that mark its version and variant.
 */
#include "platform/host/Random.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>
#include <system_error>

namespace platform {

void randomBytes(std::span<std::byte> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A call may fill only part of a request, so each asks for the rest.
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "No random source");
        filled += static_cast<std::size_t>(n);
    }
}

std::string uuidString() {
    std::byte raw[16];
    randomBytes(raw);
    std::uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = std::to_integer<std::uint8_t>(raw[i]);
    // Keeps the low four bits random: 0xAB becomes 0x4B.
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);  // version 4
    // Keeps six bits random: 0xFF becomes 0xBF.
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[b[i] >> 4];
        text += hex[b[i] & 0x0F];
    }
    return text;
}

}  // namespace platform
