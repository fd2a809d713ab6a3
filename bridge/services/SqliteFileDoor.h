#pragma once

// Puts the file door (zipio/FileDoor.h) in front of every file that the
// SQLite library opens in this process: the storage's database, its journal,
// WAL and shared-memory file, SQLite's temporary files, and any file that the
// page's own SQL names (ATTACH DATABASE, VACUUM INTO). SQLite never opens a
// name itself then, so a link or a node planted at one in a folder that
// others may write in is refused as it is for every other writer, and new
// files get the door's modes.
//
// It replaces the open call of SQLite's unix VFS, which the system's
// libsqlite3 (the one Qt's SQLite driver links) shares between all its unix
// VFSes, and the look with which SQLite would follow the links in a name
// itself, by name, and hand the door the link's target instead of the link.
// The web engine keeps its own copy of SQLite, which it does not touch.
//
// - Every open of a file goes through FileDoor::openForWriting: the file is
//   never truncated, made when missing (0600 where the door says, or where
//   SQLite asks for a file of the user's alone), and O_EXCL keeps its
//   meaning. The door's descriptor is then reopened with the access SQLite
//   asked for through /proc/self/fd, which reaches the very file it holds,
//   never a name.
// - So a read-only open of a file (SQLite's fallback when a file cannot be
//   opened for writing, its look at a journal left by a crash) is made only
//   where the door lets the user write, of the file the door opened: the
//   page never reads through a link the door refuses, and SQLite never
//   reaches a file behind one (it sets a new journal's mode even on a
//   descriptor open for reading). A database that the user may not write is
//   not opened at all, as the storage refuses it for writing anyway.
// - Read-only opens that SQLite makes of its own accord stay as they are:
//   the folder it syncs (opened as a folder only) and /dev/urandom.
//
// A refused open fails with EACCES, which SQLite reports as a file that
// cannot be opened; the door reports the refusal, naming the file and why,
// to the program's log of refused writes.
namespace SqliteFileDoor {

// Installs the door once for the process, before the first connection is
// made (SQLite's call table must not change while another thread opens a
// file). True when it is in place; never undone.
bool install();

} // namespace SqliteFileDoor
