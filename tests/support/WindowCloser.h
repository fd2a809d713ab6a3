#pragma once

#include <QString>

// Asks the top-level X11 window with the given title to close, as a window
// manager does when the user clicks the close button: a WM_DELETE_WINDOW
// client message. Returns false (with a reason) when no such window exists.
bool requestWindowClose(const QString& title, QString* error);
