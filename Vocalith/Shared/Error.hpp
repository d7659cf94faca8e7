#pragma once
// The toolkit's errors. Each component's error enumeration is one exception type built on
// CaseError: one of a fixed list of cases, each with its payload; what() is the user-facing
// message.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace vocalith {

// Base of every toolkit error.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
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

private:
    static_assert(detail::payloadsFollowCases<Case, Payload>(std::make_index_sequence<std::variant_size_v<Payload>>{}),
                  "each payload's errorCase must be the case of its position in Payload");

    Payload payload_;
};

}  // namespace vocalith
