#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace vocalith {

// Enumerations with a raw value specialise these next to their own declaration, so that
// every caller reads them the same way: fromRawValue<Repo>(text), allCases<Repo>().
// A raw value that names no case yields no value.
template <class E>
std::optional<E> fromRawValue(std::string_view rawValue);

template <class E>
std::optional<E> fromRawValue(int rawValue);

// The cases in declaration order; the order is part of each enumeration's interface.
template <class E>
std::span<const E> allCases();

}  // namespace vocalith
