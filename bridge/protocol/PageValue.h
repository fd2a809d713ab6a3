#pragma once

#include <QVariant>
#include <QtNumeric>

#include <optional>

// Reading the values the page sends with its calls.
namespace PageValue {

// `value` as a finite real number (a number, or text that spells one);
// nothing when it is none, e.g. null, a word, or infinite.
inline std::optional<double> realNumber(const QVariant& value)
{
    bool isNumber = false;
    const double number = value.toDouble(&isNumber);
    if (!isNumber || !qIsFinite(number))
        return std::nullopt;
    return number;
}

} // namespace PageValue
