#pragma once

class QuaZip;

// Whether a walk over the directory of `zip` (goToFirstFile, then
// goToNextFile until it gives false) that visited `visited` entries stopped
// at the directory's end, rather than at a damaged record.
//
// The zip library takes an entry count of 0xFFFF, the largest the 16-bit
// field holds, for "this many or more": after the last record it reads one
// more, finds the directory's end record there and stops with
// UNZ_BADZIPFILE. A package of exactly 65,535 entries (or one whose count
// overflowed the field) is whole all the same.
bool zipWalkReachedEnd(QuaZip& zip, long long visited);
