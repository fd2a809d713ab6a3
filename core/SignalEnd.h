#pragma once

// Ends the process by the signal `number`, as if it had never been caught:
// the signal gets its default action back, is unblocked alone (the other
// signals stay as they are, so that a second one cannot take the place of
// the first) and is raised. Only async-signal-safe calls, for a signal
// handler; returns only when the default action does not end the process.
void raiseWithDefaultAction(int number);
