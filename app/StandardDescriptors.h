#pragma once

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, as a
// launcher that starts the program with `2>&-` leaves it. Otherwise the next
// file the program opens takes that number and whatever is written to the
// closed stream lands in it: the connection to the display server took
// descriptor 2, a failed start's line on stderr was written into it, and the
// garbled connection held the start up forever instead of ending it. Called
// first thing in main, before anything is opened.
void openClosedStandardDescriptors();
