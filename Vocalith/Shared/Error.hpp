#pragma once
// The toolkit's errors. Each component's error enumeration is one exception type built on
// CaseError: one of a fixed list of cases, each with its payload; what() is the user-facing
// message.
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

namespace vocalith {

// Base of every toolkit error.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // The printed form for diagnostics: the type, the case where there is one, and the message
    // ("DownloadError.modelNotFound(Model not found: x)"); what() stays the user-facing message.
    virtual std::string textualForm() const;
};

// The printed form of any error: textualForm() of a toolkit error, the type name and what() of
// another standard exception, a fixed text for anything else.
std::string textualForm(const std::exception_ptr& error);

namespace detail {
// "Type.caseName(message)" from the error's and the payload's types.
std::string caseTextualForm(const std::type_info& error, const std::type_info& payload, const char* message);

template <class Case, class Payload, std::size_t... I>
constexpr bool payloadsFollowCases(std::index_sequence<I...>) {
    return ((std::variant_alternative_t<I, Payload>::errorCase == static_cast<Case>(I)) && ...);
}
}  // namespace detail

// An error that is one of N cases with payloads. `Cases` declares, in one order:
//
//     struct FooErrorCases {
//         enum class Case { missing, tooLarge };
//         struct Missing { static constexpr Case errorCase = Case::missing; std::string name; };
//         struct TooLarge { static constexpr Case errorCase = Case::tooLarge; std::int64_t size; };
//         using Payload = std::variant<Missing, TooLarge>;
//         static std::string describe(const Payload& payload);  // the user-facing message
//     };
//     class FooError : public CaseError<FooErrorCases> { using CaseError::CaseError; … factories };
//
// Each payload names its case, and the payload list is checked against the enumeration at compile
// time, so the case is the payload's index. The error keeps the nested names (FooError::Missing).
template <class Cases>
class CaseError : public Error, public Cases {
public:
    using Case = typename Cases::Case;
    using Payload = typename Cases::Payload;

    explicit CaseError(Payload payload) : Error(Cases::describe(payload)), payload_(std::move(payload)) {}

    Case errorCase() const noexcept { return static_cast<Case>(payload_.index()); }
    const Payload& payload() const noexcept { return payload_; }
    // The payload when the error is of that case, else null.
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&payload_);
    }
    std::string errorDescription() const { return what(); }
    std::string textualForm() const override {
        return std::visit([this](const auto& p) { return detail::caseTextualForm(typeid(*this), typeid(p), what()); },
                          payload_);
    }

private:
    static_assert(detail::payloadsFollowCases<Case, Payload>(std::make_index_sequence<std::variant_size_v<Payload>>{}),
                  "each payload's errorCase must be the case of its position in Payload");

    Payload payload_;
};

}  // namespace vocalith
