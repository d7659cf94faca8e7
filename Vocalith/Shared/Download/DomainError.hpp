#pragma once
// An error identified by a domain and a code, optionally caused by another error: the platform's
// general error form. A non-success HTTP status carried as an underlying error is
// DomainError("HTTP", status).
#include "Vocalith/Shared/Error.hpp"

#include <exception>
#include <string>

namespace vocalith {

class DomainError : public Error {
public:
    static constexpr const char* httpDomain = "HTTP";
    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
    static constexpr long cocoaUserCancelled = 3072;

    // Without a message, what() is the platform's generic text:
    // "The operation couldn’t be completed. (<domain> error <code>.)".
    DomainError(std::string domain, long code, std::exception_ptr underlying = nullptr, std::string message = {});

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    // The error that caused this one, if any.
    virtual std::exception_ptr underlying() const { return underlying_; }

private:
    std::string domain_;
    long code_;
    std::exception_ptr underlying_;
};

// The user-facing text of any error: what() of a standard exception, a generic text otherwise.
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace vocalith
