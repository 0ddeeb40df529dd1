// The tally as JSON for a web page: one object with the program, the time it
// was written, the total and every entry in the list's order.
//
// Texts are code page 437 bytes in the entry file. They are written as UTF-8
// through the whole code page: 0x80 to 0xFF as their letters and box and
// block characters, and 0x01 to 0x1F and 0x7F as the glyphs a PC screen
// shows for them (a smiling face, a heart, arrows ...), so no control
// character reaches the JSON; '"' and '\' are escaped. Any bytes therefore
// give valid JSON.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"

// The Unicode code point of every code page 437 byte. 0x00 never occurs:
// a text ends at its first zero byte.
static const uint16_t CP437[256] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 0x00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 0x08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 0x10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 0x18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 0x28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 0x38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 0x48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 0x50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 0x58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 0x68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 0x70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 0x78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

void cp437_to_utf8(const char *text, std::string *out) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        uint16_t c = CP437[*p];
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// A JSON string of a code page 437 text, quotes included.
static void put_string(std::string *out, const char *text) {
    std::string utf8;
    cp437_to_utf8(text, &utf8);
    out->push_back('"');
    for (char c : utf8) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
        }
        out->push_back(c);
    }
    out->push_back('"');
}

static void put_text(std::string *out, const char *text) {
    out->append(text);
}

static void put_number(std::string *out, long long value) {
    char number[24];
    std::snprintf(number, sizeof number, "%lld", value);
    out->append(number);
}

// The time as ISO 8601 in UTC, for example "2026-12-22T09:30:00Z".
static void put_time(std::string *out, time_t now) {
    struct tm utc;
    char stamp[32] = "1970-01-01T00:00:00Z";
    if (gmtime_r(&now, &utc) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    }
    out->push_back('"');
    out->append(stamp);
    out->push_back('"');
}

// The share as a number with one decimal, from the percentage the bulletins
// show; "-0.0" would be valid JSON but reads oddly, so it is written "0.0".
static void put_percent(std::string *out, float percentage) {
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", static_cast<double>(percentage));
    out->append(std::strcmp(number, "-0.0") == 0 ? "0.0" : number);
}

void json_build(const EntryList *list, time_t now, std::string *out) {
    out->clear();
    put_text(out, "{\n  \"program\": \"quorvel\",\n  \"version\": \"" QUORVEL_VERSION "\",\n");
    put_text(out, "  \"written\": ");
    put_time(out, now);
    put_text(out, ",\n  \"total\": ");
    put_number(out, static_cast<long long>(list->total));
    put_text(out, ",\n  \"doors\": [");
    long long rank = 0;
    for (const EntryRow &entry : list->rows) {
        put_text(out, rank == 0 ? "\n    {\"rank\": " : ",\n    {\"rank\": ");
        put_number(out, ++rank);
        put_text(out, ", \"tag\": ");
        put_string(out, entry.tag);
        put_text(out, ", \"display\": ");
        put_string(out, entry.display);
        put_text(out, ", \"count\": ");
        put_number(out, entry.count);
        put_text(out, ", \"percent\": ");
        put_percent(out, bulletin_percentage(entry.count, list->total));
        put_text(out, "}");
    }
    put_text(out, rank == 0 ? "]\n}\n" : "\n  ]\n}\n");
}

bool bulletin_json(const EntryList *list, const char *path, time_t now, FileError *failure) {
    std::string json;
    json_build(list, now, &json);
    return file_write(path, json.data(), json.size(), FILE_DERIVED, failure);
}

// The code point of the UTF-8 sequence at p (of at most n bytes) and its
// length; length 0 for a broken, overlong or surrogate sequence.
static uint32_t utf8_next(const unsigned char *p, size_t n, size_t *len) {
    *len = 0;
    size_t want = p[0] < 0x80             ? 1
                  : (p[0] & 0xE0) == 0xC0 ? 2
                  : (p[0] & 0xF0) == 0xE0 ? 3
                  : (p[0] & 0xF8) == 0xF0 ? 4
                                          : 0;
    if (want == 0 || want > n) {
        return 0;
    }
    static const uint32_t LEAD_MASK[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static const uint32_t SHORTEST[5] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t c = p[0] & LEAD_MASK[want];
    for (size_t i = 1; i < want; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < SHORTEST[want] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    *len = want;
    return c;
}

void utf8_to_cp437(const char *text, size_t len, std::string *out) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    while (p < end) {
        size_t n = 0;
        uint32_t c = utf8_next(p, static_cast<size_t>(end - p), &n);
        char byte = '?';
        if (n == 0) {
            n = 1;  // each byte of a broken sequence stands for one character
        } else if (c >= 0x20 && c < 0x7F) {
            byte = static_cast<char>(c);
        } else {
            // Only 0x80 to 0xFF: the bytes below 0x20 and 0x7F are terminal
            // controls on a caller's screen (0x1B starts an escape sequence),
            // whatever glyph a PC shows for them, and 0x00 would end the text.
            for (int b = 0x80; b < 256; b++) {
                if (CP437[b] == c) {
                    byte = static_cast<char>(b);
                    break;
                }
            }
        }
        out->push_back(byte);
        p += n;
    }
}
