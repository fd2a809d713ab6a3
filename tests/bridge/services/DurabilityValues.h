#pragma once

#include <QString>

// Keys and values that the durability writer saves and the test checks.
// Values vary in length so that saves touch one or several database pages.
inline QString durabilityKey(int index)
{
    return QStringLiteral("learner/%1").arg(index);
}

inline QString durabilityValue(int index)
{
    return QStringLiteral("answer %1;").arg(index).repeated(1 + (index * 37) % 700);
}
