/*
 * Builds the NAME=value strings for a child process from this process's environment, which itself
 * stays unchanged.
 */
#include "tests/support/ChildEnvironment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace al_test {

std::vector<std::string> environmentWith(const std::vector<std::string>& own) {
    // An entry without '=' counts whole as its name, since substr takes npos as "to the end".
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string inherited = *e;
        const bool replaced =
            std::any_of(own.begin(), own.end(), [&](const std::string& o) { return nameOf(o) == nameOf(inherited); });
        if (!replaced) entries.push_back(inherited);
    }
    entries.insert(entries.end(), own.begin(), own.end());
    return entries;
}

std::string appendedToInherited(const char* name, const std::string& more) {
    const char* inherited = std::getenv(name);
    // Unset and empty count alike, so no stray colon leads the value: "a" inherited gives
    // NAME=a:more, otherwise NAME=more.
    return std::string(name) + "=" + (inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "") +
           more;
}

}  // namespace al_test
