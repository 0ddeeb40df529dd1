// Sysop editor: the full-screen menu and the entry edit screen.
//
// The editor keeps no copy of the entries: every screen is read afresh from
// the entry file and every change goes through the store at once, so the
// store's locking holds while callers count door uses. All text goes
// through show(); keys come from choose_key() and line_field().
#pragma once

void editor_run();           // returns when the sysop chooses Q
void editor_list(int page);  // the 15 entries of that page
void entry_edit(int index);  // 0 <= index < entry_total; returns on Q
