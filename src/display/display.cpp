// Placeholder until the display engine lands: formats and writes.
#include "display/display.h"

#include <cstdarg>
#include <cstdio>

void show(const char *format, ...) {
    char text[SHOW_TEXT_CAP];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, stdout);
}
