#pragma once

#include <QString>
#include <QVariantMap>

// What the kelzip handler needs of the service object to serve audio and
// video: one archive member copied to a file on disk, through the service's
// copy cache, so that the player can seek in it. Content serving stands below
// the page methods and knows them only through this.
class MemberCopier
{
public:
    virtual ~MemberCopier() = default;

    // Copies the archive member `archivePath` (as the archive names it,
    // without a leading "/") to `target` in `location` as a file of `type`,
    // cached under `key` unless `force` is set. Returns 0 and fills "filepath"
    // (with "filename", "filedir" and "size") in `result`, or a copy error code.
    virtual int copyArchiveMember(const QString& key, const QString& archivePath,
                                  const QString& target, const QString& location,
                                  const QString& type, QVariantMap& result, bool force) = 0;
};
