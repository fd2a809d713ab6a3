#pragma once

#include <QString>

// Something with a stable identifier.
class IIdentifiable
{
public:
    virtual QString getId() const = 0;
    virtual ~IIdentifiable() = default;
};
