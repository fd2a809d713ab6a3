#pragma once

#include <list>
#include <utility>

class QQmlApplicationEngine;
class QSingleInstance;
class ShellApplication;

// Arguments the program always runs with: "--disable-web-security".
extern const std::list<const char*> extraArguments;

// The incoming arguments followed by every extra argument that is not
// already there (compared without regard to case). Returns the new count and
// a new array of exactly that many pointers; the caller owns the array (not
// the strings) and must keep it alive as long as the application object.
std::pair<int, char**> adjustArguments(int argc, char** argv, const std::list<const char*>& extra);

// Publishes the context properties, creates the storage and contents
// folders, registers the QML types and loads "qrc:/Main.qml".
void mainInitialization(ShellApplication& app, QQmlApplicationEngine& engine);

// What the master runs before its event loop: removes the temporary copies
// of programs that no longer run (CopyFolder), creates the engine (stored in
// `engine`, owned by the caller), initialises, handles the program's own
// "--open-uri=" arguments and lets later starts raise the first window.
// Returns 0, or non-zero (with a critical log line and no engine left) when
// the front end could not be loaded or reported a StartupFailure while it
// loaded (the content archive cannot be served); the event loop must then
// not run.
int startupFunction(QQmlApplicationEngine*& engine, ShellApplication& app, QSingleInstance& guard);

// The first step of the orderly end, while the front end still runs: a
// running recording is finished as a stop would finish it (its file keeps
// its index), within recordingFinishMs.
void finishBeforeQuit(QQmlApplicationEngine& engine);

// How long the orderly end waits for the recorder to finish its file; well
// within the deadline a signal gives the orderly end (TerminationSignals).
constexpr int recordingFinishMs = 2000;
