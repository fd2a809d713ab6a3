#pragma once

#include <QString>

// The project's README.md and its page-API reference docs/page-api.md as
// they stand, for the tests that check what they tell a package author
// against the program.

// The whole README; empty, with `error` set, when it cannot be read.
QString readmeText(QString* error = nullptr);

// The README's example log line that starts, after its four spaces of
// indentation, with `start`; empty when there is none.
QString readmeLogLine(const QString& start);

// The whole page-API reference; empty, with `error` set, when it cannot be
// read.
QString pageApiText(QString* error = nullptr);
