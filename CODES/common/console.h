// The console: what the programs print for the network software's screen
// and the sysop. The run log holds the record of a run; the console only
// echoes it, so a console that cannot be written does not fail the run,
// but it is said where it can be, on standard error.
#ifndef MORV_COMMON_CONSOLE_H
#define MORV_COMMON_CONSOLE_H

// Sends what is buffered for the console on; when it could not all be
// written, says so on standard error ("PROGRAM: unable to write to the
// console: REASON") and returns false.
bool finish_console(const char *program);

#endif
