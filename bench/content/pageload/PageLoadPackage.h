#pragma once

#include <QString>

// Writes the benchmark's learning package under <root>/wrapper/wrapper/: a
// page that loads a few hundred members (scripts, style sheets, images and
// JSON documents read with XHR) and times its own load, alternating between
// the archive (kelzip) and an unpacked copy of itself (file://).
//
// The page reports on its console:
//   BENCH RESULT {"kelzip":[ms,...],"file":[ms,...],"members":n}
class PageLoadPackage
{
public:
    struct Counts
    {
        int scripts = 120;
        int styles = 60;
        int images = 80;
        int documents = 40;
        int total() const { return scripts + styles + images + documents; }
    };

    // unpackedRoot: the folder the copy served as file:// is placed in (the
    // page navigates there); rounds: measured loads of each kind.
    static bool write(const QString& root, const QString& unpackedRoot, const Counts& counts,
                      int rounds, QString* error);
};
