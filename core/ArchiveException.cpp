/*
 * Both overrides copy *this as an ArchiveException, so the thrown type is preserved.
 */
#include "ArchiveException.h"

void ArchiveException::raise() const
{
    throw *this;
}

ArchiveException* ArchiveException::clone() const
{
    return new ArchiveException(*this);
}
