/*
 * Builds an error's text from its domain and code when no message is given, and reads the text of
 * a captured exception.
 */
#include "Vocalith/Shared/Download/DomainError.hpp"

namespace vocalith {

DomainError::DomainError(std::string domain, long code, std::exception_ptr underlying, std::string message)
    : Error(message.empty()
                ? "The operation couldn’t be completed. (" + domain + " error " + std::to_string(code) + ".)"
                : message),
      domain_(std::move(domain)),
      code_(code),
      underlying_(std::move(underlying)) {}

std::string localizedDescription(const std::exception_ptr& error) {
    if (!error) return "The operation couldn’t be completed.";
    try {
        // An exception_ptr cannot be inspected directly, so it is rethrown and caught by type.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn’t be completed.";
    }
}

}  // namespace vocalith
