// Display engine: show() and its markup stages.
//
// show() formats like printf into a text of its own, runs the stages (field
// codes, slot codes, byte map unless show_bytes_as_given(), colour codes,
// screen codes) in place, writes
// the result literally to standard output and then performs one pause per
// "~SP". It does not flush. Every replacement goes through replace_first()
// with capacity MARKUP_CAP, so no stage makes a text longer than 499
// characters, and every stage ends on any input. Nothing here allocates or
// throws; show() is re-entered (pauses, "@" files) and each call owns its
// buffers.
//
// How the engine settles texts that break the rules:
// - A formatted text longer than 511 characters is cut quietly to 511.
// - A replacement that would pass 499 characters is refused and ends the
//   loop that asked for it; the code it was for stays in the text as written.
//   A text already longer than 499 characters therefore takes no replacement
//   that leaves it longer than 499, not even one that shortens it.
// - A field code that cannot be read (count or width missing, written with a
//   leading zero, too long to fit, or the text ending before it is complete)
//   ends the handling of its kind; later kinds still run.
// - A replacement that holds the very code it replaces (a slot whose text
//   names its own slot) is not searched again, so that code stays as text.
// - "@" files nest at most FILE_NEST_MAX deep; a deeper one is not opened.
// - A colour code's foreground character that is a letter beyond "F", or a
//   lower-case letter, counts as 0, like any other byte that is no digit.
// - The slot setters ignore a slot number outside 0 to 9 and cut a text to
//   127 characters.
#pragma once

#include "failure/failure.h"

enum { SHOW_TEXT_CAP = 512 };  // formatted text and work text of one show() call

void show(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether show() writes the bytes of its texts as they are given. Off at
// start: the byte map then writes 0x94 and 0x80 as 0xCD and 0xBB, the
// double lines that callers' texts once held them for. The editor turns it
// on for its session: the names it shows are characters (code page 437,
// where 0x94 is "ö", or UTF-8, whose sequences hold both bytes), and none of
// its own texts holds either byte.
void show_bytes_as_given(bool on);

// One line on standard error, formatted like printf (the format ends in
// "\n"). Where standard error is the terminal that standard output shows on
// and the text last shown there left the cursor after text on its line (a
// prompt, a typed answer), standard output is flushed and the line starts
// on a new line: "\r\n" comes first. Anywhere else (a log file, a pipe)
// the line is written as formatted.
void message_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The message line of a failure (failure.h) on standard error, as
// message_line writes it: "quorvel: " and failure_text's line.
void failure_tell(const Failure *failure, FailureVerb verb);

// A file the program could not write, as the person at the terminal and the
// log learn of it: failure_tell's line, then "Unable to write to" and the
// path, a pause, and one more key, so that whoever sits at the terminal has
// seen it before the program goes on.
void show_write_failure(const Failure *failure);
// The same for a file the program could not read: "cannot read" and
// "Unable to read".
void show_read_failure(const Failure *failure);
