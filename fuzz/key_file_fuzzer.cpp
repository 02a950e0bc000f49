// The key table file, whatever it holds. Checked against docs/key-files.md: a file is taken
// exactly when every line is a comment, blank, or three decimal numbers (index 0 to 4, each once;
// a modulus from 131 to 65536; an exponent of at least 1) separated by spaces or tabs, and then
// the table holds those numbers; a refused file leaves the table as it was and its message names
// the file and the first bad line but never a value from the file; CR LF reads as LF; comment and
// blank lines change nothing.
//
// Input: the file's content.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "codec/key_file.h"
#include "fakes/test_keys.h"
#include "fuzz_support.h"

namespace {

using namespace vostrel;
using fuzz::printable;

// The file read by the format's rules, line by line.
struct Reading {
    bool valid = true;
    bool decided = true;      // false when a number is written longer than the reader must take
    std::size_t badLine = 0;  // the first line that breaks a rule, 0 when none does
    SecureKeyTable table;
};

Reading readByTheRules(const std::string& content) {
    Reading reading;
    bool seen[kSecureKeyEntries] = {};
    const std::vector<std::string> lines = fuzz::splitAt(content, '\n');
    for (std::size_t number = 1; number <= lines.size(); ++number) {
        std::string line = lines[number - 1];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> tokens;
        for (const std::string& piece : fuzz::splitAt(line, ' ')) {
            for (const std::string& token : fuzz::splitAt(piece, '\t')) {
                if (!token.empty()) tokens.push_back(token);
            }
        }
        if (tokens.empty() || tokens[0][0] == '#') continue;

        bool good = tokens.size() == 3;
        unsigned long long values[3] = {};
        for (std::size_t i = 0; good && i < 3; ++i) {
            for (char c : tokens[i]) good = good && std::isdigit(static_cast<unsigned char>(c));
            // The format does not say how many digits a number may have; ten always do.
            if (good && tokens[i].size() > 10) {
                reading.decided = false;
                return reading;
            }
            if (good) values[i] = std::stoull(tokens[i]);
        }
        good = good && values[0] < kSecureKeyEntries && !seen[values[0]] && values[1] >= 131 &&
               values[1] <= 65536 && values[2] >= 1 && values[2] <= 0xffffffffull;
        if (!good) {
            reading.valid = false;
            reading.badLine = number;
            return reading;
        }
        seen[values[0]] = true;
        reading.table.entries[values[0]] = {static_cast<std::uint32_t>(values[1]),
                                            static_cast<std::uint32_t>(values[2])};
    }
    for (bool indexSeen : seen) reading.valid = reading.valid && indexSeen;
    return reading;
}


void erase(std::string& text, const std::string& part) {
    for (std::size_t at; !part.empty() && (at = text.find(part)) != std::string::npos;)
        text.erase(at, part.size());
}

struct Load {
    KeyFileStatus status;
    SecureKeyTable table;
    std::string problem;
};

Load load(const fuzz::ScratchFile& file, const std::string& content) {
    file.write(content);
    Load result{KeyFileStatus::Missing, fakes::sentinelTable(), "(unset)"};
    result.status = loadSecureKeyTable(file.path(), result.table, result.problem);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchFile file("Vostrel.keys");
    const std::string content(reinterpret_cast<const char*>(data), size);
    const Load loaded = load(file, content);
    const auto what = [&] {
        return std::string("file \"" + printable(content) + "\": problem \"" +
                           printable(loaded.problem) + "\"");
    };

    FUZZ_REQUIRE(loaded.status != KeyFileStatus::Missing, what());
    const Reading reading = readByTheRules(content);
    if (reading.decided) {
        FUZZ_REQUIRE((loaded.status == KeyFileStatus::Loaded) == reading.valid, what());
    }
    if (loaded.status == KeyFileStatus::Loaded) {
        FUZZ_REQUIRE(loaded.problem.empty(), what());
        if (reading.decided) FUZZ_REQUIRE(fakes::sameTable(loaded.table, reading.table), what());
    } else {
        FUZZ_REQUIRE(fakes::sameTable(loaded.table, fakes::sentinelTable()), what());
        FUZZ_REQUIRE(loaded.problem.find(file.path()) != std::string::npos, what());
        if (reading.decided && reading.badLine != 0) {
            FUZZ_REQUIRE(loaded.problem.find(", line " + std::to_string(reading.badLine) + ":") !=
                             std::string::npos,
                         what());
        }
        // Without the path, the line number and the documented limits, no number of two or more
        // digits is left: a value from the file is never quoted.
        std::string rest = loaded.problem;
        erase(rest, file.path());
        // The line number, which the rules above may not have pinned down (a number written
        // longer than ten digits leaves the reading undecided).
        const std::size_t line = rest.find(", line ");
        if (line != std::string::npos) {
            std::size_t end = line + 7;
            while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
            if (end < rest.size() && rest[end] == ':') rest.erase(line, end + 1 - line);
        }
        for (const char* limit : {"4294967295", "65536", "131"}) erase(rest, limit);
        for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
            FUZZ_REQUIRE(!(std::isdigit(static_cast<unsigned char>(rest[i])) &&
                           std::isdigit(static_cast<unsigned char>(rest[i + 1]))),
                         what());
        }
    }

    // Comment and blank lines in front change nothing but the line numbers.
    const Load commented = load(file, "# key table\n\n \t\n" + content);
    FUZZ_REQUIRE(commented.status == loaded.status && fakes::sameTable(commented.table, loaded.table), what());

    // CR LF line ends read as LF ones.
    if (content.find('\r') == std::string::npos) {
        std::string crLf;
        for (char c : content) crLf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        const Load withCrLf = load(file, crLf);
        FUZZ_REQUIRE(withCrLf.status == loaded.status && fakes::sameTable(withCrLf.table, loaded.table),
                     what());
    }
    return 0;
}
