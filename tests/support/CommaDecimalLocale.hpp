#pragma once
// A comma-decimal locale (de_DE.UTF-8, where 1.5 prints as "1,5") for rows that run a body under it, as
// a desktop application that calls setlocale(LC_ALL, "") for its German user does. The machine need not
// have it installed: it is made from the C library's locale sources (localedef) into a folder of the
// row's, which the C library reads through LOCPATH. Setting a locale is process-wide: the body runs in
// a child (ChildProcess.hpp) and sets it there (enter()).
#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

class CommaDecimalLocale {
public:
    static constexpr const char* kName = "de_DE.UTF-8";

    // The locale made under `folder` (which must exist), or null with the reason in `why`.
    static std::unique_ptr<CommaDecimalLocale> make(const std::filesystem::path& folder, std::string& why);

    // In a child: makes the locale the process's, the C library's (setlocale) and the C++ library's
    // global one, and checks that numbers are written with a comma; false with the reason in `why`.
    bool enter(std::string& why) const;

private:
    explicit CommaDecimalLocale(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

}  // namespace testsupport
