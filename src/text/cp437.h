// Code page 437 text: the byte set of the entry file, the bulletins and the
// drop files, converted for the readers that want Unicode (the JSON feed and
// door list, the play history, the editor and the door list on a UTF-8
// terminal), and back for the
// bulletins that show the history and for the keys typed on such a terminal.
//
// The whole code page is mapped: 0x80 to 0xFF as their letters and box and
// block characters, and 0x01 to 0x1F and 0x7F as the glyphs a PC screen
// shows for them (a smiling face, a heart, arrows ...), so a converted text
// holds no control character. A text ends at its first zero byte. Each
// byte becomes one to three bytes of UTF-8. Nothing here throws; the
// std::string forms allocate as any std::string does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum { CP437_UTF8_MAX = 3 };  // bytes of UTF-8 for one byte of code page 437
enum { UTF8_MAX = 4 };        // bytes of one UTF-8 character

// The UTF-8 of one byte (0x01 to 0xFF) into utf8, which has room for
// CP437_UTF8_MAX bytes and is not terminated; returns its length, 1 to 3.
size_t cp437_char_to_utf8(unsigned char byte, char *utf8);

// The byte of a Unicode character: 0x20 to 0x7E for ASCII's printable
// characters, 0x80 to 0xFF and the glyphs of 0x01 to 0x1F and 0x7F from the
// table; -1 when the code page has none (an ASCII control character, the
// euro sign ...).
int cp437_byte_of(uint32_t code_point);

// The length of the UTF-8 sequence that lead begins: 1 to 4, or 0 when no
// sequence begins with it (a continuation byte, 0xF8 and up).
size_t utf8_length(unsigned char lead);

// The character of the UTF-8 sequence at text, of which len bytes may be
// read, and its length in *used; *used is 0 when the sequence is broken,
// overlong, a surrogate, past U+10FFFF or cut short by len.
uint32_t utf8_decode(const char *text, size_t len, size_t *used);

// Appends a code page 437 text (ended by its zero byte) as UTF-8.
void cp437_to_utf8(const char *text, std::string *out);

// The same into out (capacity cap), always terminated when cap > 0. True
// when the whole text fit; false when it was cut, at a character's end.
// A cap of CP437_UTF8_MAX * strlen(text) + 1 always fits.
bool cp437_to_utf8_bounded(const char *text, char *out, size_t cap);

// Appends a code page 437 text (ended by its zero byte) as a JSON string,
// quotes included: its UTF-8, with '"' and '\' escaped. Any bytes give a
// valid JSON string, since the conversion leaves no control character.
void cp437_to_json(const char *text, std::string *out);

// Appends len bytes of UTF-8 as code page 437: each character as its byte,
// "?" for one the code page has no byte for and for each byte of a broken
// sequence. The glyphs of the control bytes (a smiling face for 0x01, an
// arrow for 0x1B ...) come out as "?" too: those bytes would be terminal
// controls on a caller's screen.
void utf8_to_cp437(const char *text, size_t len, std::string *out);
