#pragma once

// Base of the unit generators written as classes. The object is the unit itself: the Unit fields
// come first (set by Unit_New), the class's own members follow, and the registered allocation size
// is the size of the class. Calc functions are member functions taking the sample count.
//
// Registration, from a unit source's load function:
//   ft->fDefineUnit("Name", sizeof(Name), detail::constructClass<Name>, nullptr, 0);
// and, for a class that owns resources, detail::destroyClass<Name> as the destructor.

#include <new>

#include "synth/server/Unit.h"

namespace detail {
// The Unit fields of the unit being constructed, saved by constructClass.
inline thread_local const Unit* gUnitUnderConstruction = nullptr;
}  // namespace detail

class ALUnit : public Unit {
public:
    using Unit::mCalcFunc;

    // The compiler treats an object's storage as undefined when its constructor starts, so the
    // Unit fields written by Unit_New are copied back here, before the derived constructor reads
    // its inputs through them.
    ALUnit() { static_cast<Unit&>(*this) = *detail::gUnitUnderConstruction; }

    ALUnit(const ALUnit&) = delete;
    ALUnit& operator=(const ALUnit&) = delete;

    // The calc function stored in mCalcFunc for member F of class T.
    template <class T, void (T::*F)(int)>
    static void run_member_function(Unit* unit, int inNumSamples)
    {
        (static_cast<T*>(unit)->*F)(inNumSamples);
    }

    // Installs member F of T as the calc function and runs it once for the first output sample.
    template <class T, void (T::*F)(int)>
    void set_calc_function()
    {
        mCalcFunc = &run_member_function<T, F>;
        (static_cast<T*>(this)->*F)(1);
    }
};

namespace detail {

// The constructor registered for class unit T: builds T in place over the unit.
template <class T>
void constructClass(Unit* unit)
{
    const Unit fields = *unit;
    gUnitUnderConstruction = &fields;
    new (static_cast<void*>(unit)) T();
    gUnitUnderConstruction = nullptr;
}

// The destructor registered for class unit T that owns resources; the memory is the synth's.
template <class T>
void destroyClass(Unit* unit)
{
    static_cast<T*>(unit)->~T();
}

}  // namespace detail
