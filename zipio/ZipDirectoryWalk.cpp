/*
 * Tells a finished walk of a zip directory from one stopped by damage, allowing for the 0xFFFF
 * count.
 */
#include "ZipDirectoryWalk.h"

#include <quazip/quazip.h>
#include <quazip/unzip.h>

namespace {
const unsigned long long countFieldLimit = 0xFFFF;
}

bool zipWalkReachedEnd(QuaZip& zip, long long visited)
{
    // QuaZip reports the library's UNZ_END_OF_LIST_OF_FILE as UNZ_OK.
    const int code = zip.getZipError();
    if (code == UNZ_OK)
        return true;
    if (code != UNZ_BADZIPFILE || visited < 0)
        return false;
    unz_global_info64 info;
    if (!zip.getUnzFile() || unzGetGlobalInfo64(zip.getUnzFile(), &info) != UNZ_OK)
        return false;
    // 65,535 or 131,071 visits fill the low 16 bits and pass; 65,534 does not.
    return info.number_entry == countFieldLimit
        && (static_cast<unsigned long long>(visited) & countFieldLimit) == countFieldLimit;
}
