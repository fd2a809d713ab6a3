#pragma once

#include "IIdentifiable.h"
#include "TaskId.h"

// Gives a class (a plugin) a fresh id at construction. The QObject part of
// Base gets no parent.
template <typename Base>
class CIdentifiable : public IIdentifiable, public Base
{
public:
    CIdentifiable()
        : id(makeTaskId())
    {
    }

    QString getId() const override { return id; }

private:
    QString id;
};
