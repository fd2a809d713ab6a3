#pragma once

#include <QString>

// The project's README.md as it stands, for the tests that check what it
// tells a package author against the program.

// The whole README; empty, with `error` set, when it cannot be read.
QString readmeText(QString* error = nullptr);

// The README's example log line that starts, after its four spaces of
// indentation, with `start`; empty when there is none.
QString readmeLogLine(const QString& start);
