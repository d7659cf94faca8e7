/*
 * Builds the printed form of an error from its runtime type and message, with type names demangled
 * and cut to their last part.
 */
#include "Vocalith/Shared/Error.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace vocalith {
namespace {

// The unqualified name of a type ("DownloadError" for vocalith::DownloadError).
std::string shortTypeName(const std::type_info& type) {
    // __cxa_demangle returns memory from malloc, so free releases it; if it fails, the raw type
    // name is used.
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    // Template arguments hold "::" too; only the outer name's qualification is dropped.
    const auto templateStart = name.find('<');
    // For "a::Foo<b::Bar>" the search runs backwards from the "<" and leaves "Foo<b::Bar>".
    const auto qualifier = name.rfind("::", templateStart == std::string::npos ? std::string::npos : templateStart);
    if (qualifier != std::string::npos) name.erase(0, qualifier + 2);
    return name;
}

}  // namespace

namespace detail {

std::string caseTextualForm(const std::type_info& error, const std::type_info& payload, const char* message) {
    std::string caseName = shortTypeName(payload);
    // ModelNotFound becomes modelNotFound; 32 separates upper and lower case in ASCII.
    if (!caseName.empty() && caseName[0] >= 'A' && caseName[0] <= 'Z')
        caseName[0] = static_cast<char>(caseName[0] + 32);
    return shortTypeName(error) + "." + caseName + "(" + message + ")";
}

}  // namespace detail

std::string Error::textualForm() const { return shortTypeName(typeid(*this)) + "(" + what() + ")"; }

std::string textualForm(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // The call is virtual, so an error with cases prints its case too.
        return e.textualForm();
    } catch (const std::exception& e) {
        return shortTypeName(typeid(e)) + "(" + e.what() + ")";
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace vocalith
