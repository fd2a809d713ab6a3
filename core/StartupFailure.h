#pragma once

#include <QString>

// A failure that ends the program because it cannot serve its package (an
// archive that cannot be opened, a front end that does not load).
//
// report() logs the line as a critical message and writes it to stderr too,
// so that a user who started the program from a terminal sees why it ended.
// It then ends the program with the exit code:
//  - while a StartupFailure object exists (the start-up function holds one
//    while it loads the front end, before the event loop runs), the failure
//    is only recorded: the start-up function tears the front end down and
//    returns the code, and the event loop never starts. Quitting through the
//    event loop instead would let the web engine begin loading the page it
//    has just been given and tear it down half started;
//  - otherwise the event loop is asked to exit with the code.
//
// Used on the GUI thread only.
class StartupFailure
{
public:
    StartupFailure();
    ~StartupFailure();
    StartupFailure(const StartupFailure&) = delete;
    StartupFailure& operator=(const StartupFailure&) = delete;

    // The exit code of the first failure reported while this object
    // existed; 0 when there was none.
    int exitCode() const;

    static void report(int exitCode, const QString& line);
    // Logs the line as critical and writes it to stderr; ends nothing.
    static void logCritical(const QString& line);

private:
    StartupFailure* outer;
    int code = 0;
};
