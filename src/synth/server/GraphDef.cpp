#include "synth/server/GraphDef.h"

#include <cstdlib>

void GraphDef_Free(GraphDef* def)
{
    if (!def || def->mOriginal != def)
        return;
    std::free(def->mVariants);
    std::free(def);
}
