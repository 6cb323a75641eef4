/*
 * Caches the environment test in a function-local static, whose initialiser runs once even if
 * threads race.
 */
#include "synth/plugins/DevLog.h"

#include <cstdlib>

namespace corvel {

bool devLogEnabled()
{
    static const bool enabled = [] {
        const char* value = std::getenv("CORVEL_DEV_LOG");
        return value != nullptr && value[0] != '\0' && value[0] != '0';
    }();
    return enabled;
}

}  // namespace corvel
