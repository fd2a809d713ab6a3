#pragma once

#include "CustomBaseException.h"

// Thrown by content serving; the application object turns one that escapes
// event dispatch into a fatal log line. raise() and clone() keep the type, so
// it is still an ArchiveException after crossing threads (QtConcurrent,
// QFuture) and can be caught as one.
class ArchiveException : public CustomBaseException
{
public:
    using CustomBaseException::CustomBaseException;

    void raise() const override;
    ArchiveException* clone() const override;
};
