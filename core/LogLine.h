#pragma once

#include <QString>

// What a message becomes on its way into one line of the program's log.
namespace LogLine {

// `message` with every character that breaks a line written as an escape:
// "\n", "\r" and "\t" for line feed, carriage return and tab; "\xNN" (two
// hex digits) for the other control characters up to U+00FF; "\uNNNN" for
// the line and paragraph separators. A backslash stands as itself. No
// message, however made (a page's console, a path it asks for), can start a
// log line of its own.
QString escapeControls(const QString& message);

} // namespace LogLine
