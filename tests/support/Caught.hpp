#pragma once
// The error of type E that `body` throws, or none when it returns or throws something else
// (which then propagates, so the test reports it).
#include <exception>
#include <optional>
#include <string>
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

// What the error of type E that `body` throws says, "no error" when it returns.
template <class E = std::exception, class Body>
std::string caughtMessage(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const E& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace testsupport
