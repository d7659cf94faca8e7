#pragma once
// The error of type E that `body` throws, or none when it returns or throws something else
// (which then propagates, so the test reports it).
#include <optional>
#include <utility>

namespace testsupport {

template <class E, class Body>
std::optional<E> caught(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace testsupport
