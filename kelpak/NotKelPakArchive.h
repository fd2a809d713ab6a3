#pragma once

#include "kelpak/kelpak_export.h"

#include <stdexcept>

namespace kelpak {

// Thrown by Archive::load (and so makeAndLoad) for a file that does not start
// with the KelPak magic: the file is of another kind, not a damaged archive.
// Callers that catch std::runtime_error still catch it; those that must tell
// "wrong kind of file" from "damaged archive" catch this type first.
// Header-only, so that catching it binds no function of the library.
class KELPAK_EXPORT NotKelPakArchive : public std::runtime_error
{
public:
    NotKelPakArchive()
        : std::runtime_error("It is not an KelPak file")
    {
    }
};

} // namespace kelpak
