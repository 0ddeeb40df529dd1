// Sysop editor: the full-screen menu and the entry edit screen.
//
// The editor keeps no copy of the entries' contents between screens: every
// screen is read afresh from the entry file and every change goes through
// the store at once, so the store's locking holds while door runs count.
// What it does keep for one session (the entries last listed, the number
// last typed, the count of entries) lives in one state in editor.cpp. A
// write that fails is shown at once with show_write_failure(), after the
// store has released its lock, and a count of the entries that could not
// be read with show_read_failure() (no first entry is made then). All text
// goes through show(); keys come from choose_key() and line_field().
//
// Names are code page 437 in the file and on the sysop's terminal as its
// locale says (term_charset_read()): as their characters and typed in UTF-8
// on a UTF-8 terminal, as the bytes themselves on any other. The session
// shows its texts without the display's byte map (show_bytes_as_given()).
#pragma once

// Runs the menu until the sysop chooses Q. True when every write and count
// of the session succeeded; false when at least one was shown as failed.
bool editor_run();
