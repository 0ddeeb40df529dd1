// Reports made by hand for the renderers' tests: lines of doors with the
// counts chosen, and a report's output written as a run writes it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bulletin/bulletin.h"
#include "files/files.h"
#include "report/report.h"

// A door's line: its tag, display name (cut to the record's 40 bytes) and
// count, in the view and in the tally alike.
inline DoorLine door_line(const std::string &tag, const std::string &display, int32_t count) {
    DoorLine line;
    std::snprintf(line.tag, sizeof line.tag, "%s", tag.c_str());
    std::memcpy(line.display, display.data(), std::min(display.size(), size_t{REPORT_DISPLAY_MAX}));
    line.count = count;
    line.count_all = count;
    return line;
}

// A report of all time over lines, every one listed, with total as the
// view's and the tally's total.
inline Report report_of(std::vector<DoorLine> lines, int64_t total) {
    Report report;
    report.doors = std::move(lines);
    report.listed = report.doors.size();
    report.total = total;
    report.total_all = total;
    return report;
}

using Render = void (*)(const Report *, const char *, OutputBytes *);

// The bulletin render makes of report.
inline std::string rendered(Render render, const Report &report, const char *trailer) {
    OutputBytes bytes;
    render(&report, trailer, &bytes);
    return std::string(bytes.data.get(), bytes.len);
}

// The same written to path as a run writes its outputs (files.h): true
// when written, false with *failure filled.
inline bool bulletin_written(Render render, const Report &report, const std::string &path,
                             const char *trailer, Failure *failure = nullptr) {
    std::string bytes = rendered(render, report, trailer);
    Failure ignored = {};
    return file_write(path.c_str(), bytes.data(), bytes.size(), FILE_DERIVED,
                      failure != nullptr ? failure : &ignored);
}
