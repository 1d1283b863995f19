// The terminal the player reads its keys from: raw keys (no line editing, no echo) while it
// plays, with the terminal's own settings given back on every way out.
#pragma once

namespace tessera {

// Puts the terminal on fd into raw keys until restoreTerminal. Its settings come back at
// restoreTerminal, at exit(), and on the signals that end the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT: restored, then the signal takes its default course) or stop it (SIGTSTP:
// restored while stopped, raw again on return to the foreground). False when fd is not a
// terminal. Main thread; once.
bool enterRawTerminal(int fd);
void restoreTerminal();

// The width of the terminal on fd in columns; 0 when it is not known.
int terminalColumns(int fd);

}  // namespace tessera
