/*
 * Stores the code and message; raise() throws a copy, and clone() returns a heap copy that the
 * caller must delete.
 */
#include "CustomBaseException.h"

CustomBaseException::CustomBaseException(int code, const QString& message)
    : code(code)
    , message(message)
{
}

CustomBaseException::~CustomBaseException() = default;

void CustomBaseException::raise() const
{
    throw *this;
}

CustomBaseException* CustomBaseException::clone() const
{
    return new CustomBaseException(*this);
}
