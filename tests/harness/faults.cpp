#include "harness/faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

FaultProbe::FaultProbe() {
    write_file(dir_.file("counts"), std::string(sizeof(uint64_t) * FAULT_KINDS, '\0'));
}

std::vector<std::string> FaultProbe::env(const FaultPlan &plan) const {
    write_file(dir_.file("counts"), std::string(sizeof(uint64_t) * FAULT_KINDS, '\0'));
    std::remove(dir_.file("note").c_str());
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + FAULT_PRELOAD,
        "FAULT_COUNTS=" + dir_.file("counts"),
        "FAULT_NOTE=" + dir_.file("note"),
        "FAULT_CLOCK=" + std::to_string(FAULT_CLOCK_AT),
        // The sanitizer's runtime asks to be loaded first; the library
        // passes every call on to it.
        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0",
    };
    std::string at;
    if (plan.kind >= 0) {
        at = std::string(FAULT_KIND_NAMES[plan.kind]) + ":" + std::to_string(plan.at) + ":" +
             std::to_string(plan.error);
        if (!plan.suffix.empty()) {
            at += ":" + plan.suffix;
        }
    }
    env.push_back("FAULT_AT=" + at);
    return env;
}

uint64_t FaultProbe::calls(int kind) const {
    std::string bytes = read_file(dir_.file("counts"));
    uint64_t n = 0;
    if (kind >= 0 && kind < FAULT_KINDS && bytes.size() == sizeof(uint64_t) * FAULT_KINDS) {
        std::memcpy(&n, bytes.data() + sizeof n * static_cast<size_t>(kind), sizeof n);
    }
    return n;
}

std::string FaultProbe::note() const {
    std::string text = read_file(dir_.file("note"));
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

const char *errno_name(int error) {
    static const struct {
        int error;
        const char *name;
    } NAMES[] = {{EIO, "EIO"},       {ENOSPC, "ENOSPC"}, {EMFILE, "EMFILE"},
                 {ENOMEM, "ENOMEM"}, {ENOLCK, "ENOLCK"}, {EACCES, "EACCES"},
                 {EDQUOT, "EDQUOT"}, {EINTR, "EINTR"},   {EXDEV, "EXDEV"}};
    for (const auto &n : NAMES) {
        if (n.error == error) {
            return n.name;
        }
    }
    return "E?";
}

bool fault_kind_available(int kind) {
#ifdef FAULT_NO_MALLOC
    return kind != FAULT_MALLOC;
#else
    (void)kind;
    return true;
#endif
}
