#pragma once

#include <QString>

#include <atomic>

// A new version of a file, written under a hidden temporary name in the
// file's own folder and moved over the file in one step by commit(). Until
// then the file keeps its old content whatever happens to the new version;
// an uncommitted staging file is removed when the object goes.
//
// A symbolic link is followed: the file it points to is replaced, the link
// stays.
class StagedFile
{
public:
    explicit StagedFile(const QString& path);
    ~StagedFile();

    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates the staging file; with `keepContent` it starts as a copy of the
    // file (which must then exist and be readable). The staging file gets the
    // permissions of the file, or rw-r--r-- for a new one. False, with
    // nothing made, when the file is no regular file (a folder, a pipe, a
    // device); false too when `stop` is set during the copy.
    bool prepare(bool keepContent, const std::atomic<bool>* stop = nullptr);

    // Where the new version is written (empty before prepare()).
    QString stagingPath() const { return staging; }

    // Moves the staging file over the file; false when that fails.
    bool commit();

private:
    QString target;
    QString staging;
    bool committed = false;
};
