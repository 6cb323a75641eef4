/*
 * Frees definitions and everything they own. GraphDef_Free decides whether to free now or wait,
 * going by the reference counts of the variants, and FreeDefinition then releases the inner arrays
 * before the records that point to them.
 */
#include "synth/server/GraphDef.h"

#include <cstdlib>

namespace {

bool AnyVariantPlays(const GraphDef* def)
{
    for (uint32_t i = 0; i < def->mNumVariants; ++i) {
        if (def->mVariants[i].mRefCount > 0)
            return true;
    }
    return false;
}

void FreeDefinition(GraphDef* def)
{
    for (uint32_t i = 0; i < def->mNumUnitSpecs; ++i) {
        std::free(def->mUnitSpecs[i].mInputSpec);
        std::free(def->mUnitSpecs[i].mOutputSpec);
    }
    // A variant owns only its control values. Its other pointers are copies of the definition's,
    // so freeing them here too would free the same memory twice.
    for (uint32_t i = 0; i < def->mNumVariants; ++i)
        std::free(def->mVariants[i].mInitialControlValues);
    delete def->mParamSpecTable;
    std::free(def->mParamSpecs);
    std::free(def->mInitialControlValues);
    std::free(def->mConstants);
    std::free(def->mUnitSpecs);
    std::free(def->mVariants);
    std::free(def);
}

} // namespace

void GraphDef_Free(GraphDef* def)
{
    if (!def || !def->mOriginal)
        return;
    GraphDef* original = def->mOriginal;
    if (original != def) {
        // The last synth of a variant may be what kept a released definition alive.
        if (original->mRefCount <= 0 && !AnyVariantPlays(original))
            FreeDefinition(original);
        return;
    }
    if (AnyVariantPlays(def)) {
        def->mRefCount = 0;
        return;
    }
    FreeDefinition(def);
}

void GraphDef_FreeList(GraphDef* head, GraphDef* keep)
{
    while (head && head != keep) {
        // The link is read first because GraphDef_Free may release head.
        GraphDef* next = head->mNext;
        GraphDef_Free(head);
        head = next;
    }
}
