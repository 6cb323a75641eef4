#pragma once

// The line the control bridges write to standard error when a port or device list is
// broadcast: the names of each list of the message, joined with ", ".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The names of `lists` consecutive lists in an encoded message, each an int32 count n and up to
// n entries of a name and one further argument. Nothing when the message does not parse.
// A list that does not start with an int32 is empty; with `strict`, that, or a non-string where
// a name is due, gives nothing at all, otherwise a list ends at its first entry without a name.
std::optional<std::vector<std::string>> listedNames(const uint8_t* data, uint32_t length, int lists,
                                                    bool strict);
// Writes `line` to standard error and flushes it.
void writeControlLog(const std::string& line);
