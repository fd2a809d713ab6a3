/*
 * Escapes characters that would break or garble a log line, and returns the message unchanged when
 * it has none.
 */
#include "LogLine.h"

#include <algorithm>

namespace {

// Whether `c` would break a log line, or garble one, when written as it is:
// the C0 and C1 control characters, DEL, and the Unicode line and paragraph
// separators.
bool breaksLine(ushort c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

} // namespace

QString LogLine::escapeControls(const QString& message)
{
    // Finds the first breaking character; a message without one, an empty one included, is
    // returned without building a new string.
    const auto first = std::find_if(message.cbegin(), message.cend(), [](QChar c) { return breaksLine(c.unicode()); });
    if (first == message.cend())
        return message;
    QString escaped;
    escaped.reserve(message.size() + 16);
    // Copies the untouched prefix in one call, then escapes character by character from the first
    // hit.
    escaped.append(message.constData(), int(first - message.cbegin()));
    static const char hex[] = "0123456789abcdef";
    for (auto it = first; it != message.cend(); ++it) {
        const ushort c = it->unicode();
        if (!breaksLine(c)) {
            escaped.append(*it);
            continue;
        }
        switch (c) {
        case '\n':
            escaped.append(QLatin1String("\\n"));
            break;
        case '\r':
            escaped.append(QLatin1String("\\r"));
            break;
        case '\t':
            escaped.append(QLatin1String("\\t"));
            break;
        default:
            if (c <= 0xFF) {
                escaped.append(QLatin1String("\\x"));
            } else {
                escaped.append(QLatin1String("\\u"));
                escaped.append(QLatin1Char(hex[(c >> 12) & 0xF]));
                escaped.append(QLatin1Char(hex[(c >> 8) & 0xF]));
            }
            escaped.append(QLatin1Char(hex[(c >> 4) & 0xF]));
            escaped.append(QLatin1Char(hex[c & 0xF]));
        }
    }
    return escaped;
}
