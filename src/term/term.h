// Terminal input: modes of file descriptor 0, single-key waits with the
// inactivity limit, the choice prompt and the line entry field.
//
// Only this subsystem touches the terminal's settings, and only through
// its mode switch (term/internal.h), which starts from the current settings
// and changes nothing but its own mode's flags. The terminal leaves cooked mode for one wait or
// one line field and is switched back before the wait returns. No read
// ever blocks: a wait sleeps in poll() on fd 0 until a key comes or the
// whole-second clock of the limit is next due to move, and a byte is read
// only when one is waiting.
//
// The first switch keeps the settings it found. Every way the run ends puts
// them back exactly: term_restore() at the end of the run, the inactivity
// exits, and SIGHUP, SIGINT and SIGTERM, each handled where its action is
// the default: the settings are put back, then the signal ends the process
// as it would have. After SIGCONT a wait in progress makes its switches
// again, since the shell has put its own settings back meanwhile.
//
// Returns: a key is a signed 8-bit value (bytes 0x80 to
// 0xFF are negative) and -1 also stands for no key. An escape sequence (ESC,
// "[" or "O", and the bytes up to its final byte, even when a slow link
// splits them) is one key, ESC, which no choice set and no field takes.
// Nothing here throws or allocates.
//
// Overflow: keys typed on after a line field ended because it was full are
// the field's, not the next prompt's. Every wait drops them, up to and
// including the Enter meant for the field, for as long as each comes less
// than OVERFLOW_GAP_MS after the one before; the first key after such a
// pause is an answer again.
//
// Inactivity: INACTIVITY_SECONDS of the whole-second clock without a key
// end the process with status 1 (exit(), so standard output is flushed),
// after a notice and with the settings found put back. A terminal that
// has gone away (hung up: EIO, POLLHUP or POLLERR) ends the wait that
// meets it the same way at once, notice and status alike. Input that
// cannot be used otherwise (no terminal, reads failing) never makes a wait
// spin: every repeated attempt sleeps, and the limit ends it.
#pragma once

enum { INACTIVITY_SECONDS = 300 };

enum {
    // The bytes of one escape sequence may come this far apart; a lone ESC
    // is known as such after this long.
    SEQUENCE_GAP_MS = 500,
    // After a field that ended full, keys that come less than this after
    // the one before are still the field's.
    OVERFLOW_GAP_MS = 1000,
};

// Puts back the settings that the first switch of this process found, if
// fd 0 is still that terminal; nothing when no switch was made. Never waits,
// also on a terminal that has gone away. The driver calls it once as the run
// ends; the exits of this subsystem call it themselves.
void term_restore();

// A full screen is up whose colours stay in force: until term_screen_end(),
// an exit from a wait (inactivity, a terminal gone, a signal) writes the
// attribute reset "\x1b[0m" before it ends the run.
void term_screen_begin();

// Writes the attribute reset "\x1b[0m" for the screen that
// term_screen_begin() announced, if it is still up.
void term_screen_end();

// Waits for one key with its own inactivity limit. Type-ahead is dropped
// when the wait begins, and so is the overflow of a full field. Returns
// the key, or -1 at once when the terminal cannot be switched (the modes
// already applied stay), or -1 after a failed read. Leaves the terminal in
// cooked mode unless a switch failed.
int key_wait();

// Waits until a key of set comes (letters a to z folded to upper case) and
// returns it. Keys outside the set are ignored and each starts a new wait;
// a NUL key and bytes 0x80 to 0xFF match no set. Waits that fail sleep
// 100 ms before the next attempt and end the process once they have gone on
// for more than the inactivity limit since the call or the last key.
int choose_key(const char *set);

// Reads the character set of the sysop's terminal from the locale
// (setlocale(LC_CTYPE, "") and nl_langinfo(CODESET)) and sets the line
// fields to it; returns true when it is UTF-8. A locale that is named but
// not installed is taken by its name's codeset ("en_GB.UTF-8": UTF-8). The
// process's own LC_CTYPE is put back at once, so nothing else changes with
// it. Until this is called the fields take single bytes, as on a code page
// 437 terminal.
bool term_charset_read();

// Draws a field of width cells over the text already in buffer (shorter
// than width; buffer holds width + 1 bytes), then takes characters whose
// byte lies from low to high (compared as unsigned bytes; 0xFF is never
// taken, as it marks the key layer's lookahead empty) with its own echo;
// Backspace and DEL erase, and escape sequences are ignored. Ends at "\n" or
// when full; buffer then holds the typed text, one byte a character and a
// cell. The terminal is switched once for the whole field. The keys typed
// on after a full field are its overflow (see above).
//
// Texts are code page 437. On a terminal that term_charset_read() found to
// be UTF-8, a character is typed as UTF-8: it is taken as its code page 437
// byte, and the field's text and echo are drawn in UTF-8. A character that
// has no byte in the range, or a broken sequence, is refused with the bell
// ("\a") and leaves the field as it was, where the range reaches past ASCII
// (high 0x80 or more); a field of ASCII alone, such as digits, ignores it
// as it ignores any other key outside its range. On other terminals each
// byte is a character, taken and echoed as typed.
void line_field(char *buffer, int width, unsigned char low, unsigned char high);

// True when the flush at the start of the last line field dropped keys
// typed before the field began (a burst that arrived with the key that
// opened its prompt, say): what was typed for the field is lost, so an
// empty answer there is not one the person at the terminal chose.
bool line_field_dropped();
