// The shared libraries the built program asks the dynamic loader for, read
// from its own ELF dynamic section: the C library only, once the C++
// runtime is linked in.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness/fixture.h"

namespace {

template <typename T>
bool read_at(const std::string &file, uint64_t offset, T *out) {
    if (offset > file.size() || file.size() - offset < sizeof *out) {
        return false;
    }
    std::memcpy(out, file.data() + offset, sizeof *out);
    return true;
}

// The file offset of a virtual address, through the loadable segments.
bool file_offset(const std::string &file, const std::vector<Elf64_Phdr> &segments, uint64_t address,
                 uint64_t *offset) {
    for (const Elf64_Phdr &p : segments) {
        if (p.p_type == PT_LOAD && address >= p.p_vaddr && address < p.p_vaddr + p.p_filesz) {
            *offset = address - p.p_vaddr + p.p_offset;
            return *offset < file.size();
        }
    }
    return false;
}

// The DT_NEEDED names of a 64-bit little-endian ELF file; false when the
// file is not one or its dynamic section cannot be read.
bool needed_libraries(const std::string &file, std::vector<std::string> *names) {
    Elf64_Ehdr header;
    if (!read_at(file, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return false;
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    for (size_t i = 0; i < segments.size(); i++) {
        if (!read_at(file, header.e_phoff + i * header.e_phentsize, &segments[i])) {
            return false;
        }
    }
    std::vector<Elf64_Dyn> dynamic;
    for (const Elf64_Phdr &p : segments) {
        for (uint64_t at = 0; p.p_type == PT_DYNAMIC && at + sizeof(Elf64_Dyn) <= p.p_filesz;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            if (!read_at(file, p.p_offset + at, &d)) {
                return false;
            }
            dynamic.push_back(d);
        }
    }
    uint64_t strtab = 0;
    for (const Elf64_Dyn &d : dynamic) {
        if (d.d_tag == DT_STRTAB && !file_offset(file, segments, d.d_un.d_ptr, &strtab)) {
            return false;
        }
    }
    if (strtab == 0) {
        return false;
    }
    for (const Elf64_Dyn &d : dynamic) {
        if (d.d_tag == DT_NEEDED && strtab + d.d_un.d_val < file.size()) {
            names->push_back(file.c_str() + strtab + d.d_un.d_val);
        }
    }
    return true;
}

TEST(Link, ProgramNeedsOnlyTheCLibrary) {
    if (!QUORVEL_STATIC_RUNTIME) {
        GTEST_SKIP() << "this build links the C++ runtime as shared libraries (sanitizers)";
    }
    std::string program = read_file(QUORVEL_BIN);
    std::vector<std::string> names;
    ASSERT_TRUE(needed_libraries(program, &names)) << QUORVEL_BIN << " is no ELF file we can read";
    std::string all;
    for (const std::string &name : names) {
        all += name + " ";
    }
    // The C library stays shared, so that libfaketime can be preloaded.
    EXPECT_NE(all.find("libc.so."), std::string::npos) << all;
    for (const char *runtime : {"libstdc++", "libgcc_s"}) {
        EXPECT_EQ(all.find(runtime), std::string::npos) << runtime << " is still needed: " << all;
    }
    // SQLite is linked in too; what it and the program need beside the C
    // library proper is the C library's own (libm cannot be linked in beside
    // a shared libc), all of Debian's libc6.
    for (const std::string &name : names) {
        EXPECT_TRUE(name == "libc.so.6" || name == "libm.so.6" || name == "ld-linux-x86-64.so.2")
            << name << " is needed: " << all;
    }
}

}  // namespace
