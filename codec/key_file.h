// The key table files: each program reads its secure-mode key table at start from a text file
// beside itself. A file holds comment lines ("#" first), blank lines and one line per entry:
// index, modulus and exponent as decimal numbers separated by spaces or tabs.
#pragma once

#include <cstdio>
#include <string>

#include "codec/secure_codec.h"

namespace vostrel {

enum class KeyFileStatus {
    Loaded,
    Missing,    // the file could not be opened
    Malformed,  // the file was read but does not hold five valid entries
};

// Reads a key table file. On any status but Loaded the table is left unchanged and problem
// says what is wrong, without quoting any key value.
KeyFileStatus loadSecureKeyTable(const std::string& path, SecureKeyTable& table,
                                 std::string& problem);

// Reads a key table from a file that is open already (one that the program's starter opened for
// it), by the same rules and within the same size bound; name stands for the file in problem.
// The file stays open, at its end.
KeyFileStatus loadSecureKeyTable(std::FILE* file, const std::string& name, SecureKeyTable& table,
                                 std::string& problem);

// File names of the two key tables, beside the agent and beside the sender.
constexpr const char* kAgentKeyFileName = "Vostrel.keys";
constexpr const char* kSenderKeyFileName = "Vostrelcmd.keys";

}  // namespace vostrel
