#pragma once

// The environment a test hands to a program it starts: this process's own, with the test's
// entries in place of inherited ones of the same name (a program reads the first it finds).

#include <string>
#include <vector>

namespace al_test {

// NAME=value entries: every inherited one whose name `own` does not give, then `own`.
std::vector<std::string> environmentWith(const std::vector<std::string>& own);

// NAME=value with `more` after the inherited value of NAME and a colon, or alone: sanitizer
// options that keep those the test was started with.
std::string appendedToInherited(const char* name, const std::string& more);

}  // namespace al_test
