#pragma once

#include <QTemporaryDir>

// Prepares a test process that runs the web engine the way the program
// prepares itself: the program's names, the "kelzip" scheme and the engine
// initialised, all before the application object exists. HOME and the XDG
// folders point into a temporary folder of the test's own, so that nothing
// lands in the real ones unseen. Create it first thing in main() and keep it
// for the life of the process.
class WebEngineTestEnvironment
{
public:
    WebEngineTestEnvironment();

private:
    QTemporaryDir home;
};
