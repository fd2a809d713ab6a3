#pragma once

// The log of writes that the file door refused: one warning per refusal
// (the path and why: "... is a FIFO", "... belongs to another user ..."),
// for the first refusals up to the miss log's bound, then one line saying
// that no further ones are logged. Lines are shortened as the miss log's
// are, so a page's long path makes a short line. Safe from any thread.
namespace RefusedWriteLog {

// Has the door report its refusals here, from now on.
void install();

} // namespace RefusedWriteLog
