// Drop files as the boards' writers lay them out, for the tests of the
// reader and of the door wrapper. The caller in each is on node 3 (DORINFO
// files take the node from their name) as user 17, named "Ada Lovelace"
// and known by the alias "Countess"; DORINFO files have only the real name.
#pragma once

#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// The lines joined by eol, and eol after the last one too when final.
inline std::string joined(const Lines &lines, const std::string &eol = "\r\n", bool final = true) {
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        out += lines[i];
        if (i + 1 < lines.size() || final) {
            out += eol;
        }
    }
    return out;
}

// A full DOOR.SYS: the 31 lines of the old layout, then the 21 the newer
// one adds. The caller is on node 3 as user 17, named "Ada Lovelace" and
// known by the alias "Countess" (line 36); line 14 is the password.
inline const Lines DOOR_SYS_31 = {"COM0:",
                                  "115200",
                                  "8",
                                  "3",
                                  "115200",
                                  "Y",
                                  "Y",
                                  "Y",
                                  "Y",
                                  "Ada Lovelace",
                                  "Penzance, Cornwall",
                                  "555-0100",
                                  "555-0101",
                                  "PLAINTEXT",
                                  "50",
                                  "120",
                                  "12/20/26",
                                  "5400",
                                  "90",
                                  "GR",
                                  "24",
                                  "N",
                                  "1,2,3,4",
                                  "1",
                                  "12/31/99",
                                  "17",
                                  "Z",
                                  "0",
                                  "0",
                                  "0",
                                  "9999"};
inline const Lines DOOR_SYS_NEWER = {"12/10/15",
                                     "C:\\BBS\\MAIN\\",
                                     "C:\\BBS\\GEN\\",
                                     "Harbour Master",
                                     "Countess",
                                     "00:00",
                                     "Y",
                                     "Y",
                                     "Y",
                                     "7",
                                     "0",
                                     "12/20/26",
                                     "13:02",
                                     "11:45",
                                     "9999",
                                     "0",
                                     "0",
                                     "0",
                                     "Likes long games",
                                     "0",
                                     "0"};

inline Lines door_sys_52(const std::string &alias) {
    Lines lines = DOOR_SYS_31;
    lines.insert(lines.end(), DOOR_SYS_NEWER.begin(), DOOR_SYS_NEWER.end());
    lines[35] = alias;
    return lines;
}

// DOOR32.SYS: line 2 is the socket handle (5 here), line 5 the user number.
inline const Lines DOOR32_SYS = {
    "2", "5", "115200", "Harbour 1.12 A48", "17", "Ada Lovelace", "Countess", "50", "90", "1", "3"};

// DORINFO1.DEF in its 13-line form: the caller's first and last name on
// lines 7 and 8, in upper case as the boards write them.
inline const Lines DORINFO_DEF = {"THE QUIET HARBOUR BBS",
                                  "HARBOUR",
                                  "MASTER",
                                  "COM0",
                                  "115200 BAUD,N,8,1",
                                  " 0",
                                  "ADA",
                                  "LOVELACE",
                                  "PENZANCE, CORNWALL",
                                  "1",
                                  "50",
                                  "90",
                                  "-1"};

// CHAIN.TXT with the two lines some boards add after the 30 (the port's
// speed and the node): user number, alias, real name first.
inline const Lines CHAIN_TXT = {"17",
                                "Countess",
                                "Ada Lovelace",
                                "",
                                "36",
                                "F",
                                "0",
                                "12/20/26",
                                "80",
                                "25",
                                "50",
                                "0",
                                "0",
                                "1",
                                "1",
                                "5400.000000",
                                "C:\\WWIV\\GFILES\\",
                                "C:\\WWIV\\DATA\\",
                                "20261220.LOG",
                                "115200",
                                "1",
                                "The Quiet Harbour",
                                "Harbour Master",
                                "46800",
                                "120",
                                "0",
                                "0",
                                "0",
                                "0",
                                "8N1",
                                "115200",
                                "3"};
