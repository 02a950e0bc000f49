#include "codec/key_file.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/text_readings.h"

namespace vostrel {

namespace {

// Every value the cipher carries must come back from it, so a modulus lies above the largest.
constexpr std::uint32_t kSmallestModulus = kLargestEncipheredValue + 1;
constexpr std::uint32_t kLargestModulus = 65536;

// A key table takes a few hundred bytes; anything beyond this is no key table and is not read
// further.
constexpr std::size_t kLargestKeyFile = 1024 * 1024;

// Reads the whole of an open file; name stands for it in problems. Returns Loaded when content
// holds it, else the status of the load and its problem.
KeyFileStatus readKeyFile(std::FILE* file, const std::string& name, std::string& content,
                          std::string& problem) {
    char chunk[4096];
    std::size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        content.append(chunk, count);
        if (content.size() > kLargestKeyFile) {
            break;
        }
    }
    if (std::ferror(file) != 0) {
        problem = "cannot read the key file " + name;
        return KeyFileStatus::Missing;
    }
    if (content.size() > kLargestKeyFile) {
        problem = "the key file " + name + " is far too large to be a key table";
        return KeyFileStatus::Malformed;
    }
    return KeyFileStatus::Loaded;
}

// The lines of a file's content, one at a time, without their LF or the CR of a CR LF. Text
// after the last LF is a line of its own; nothing after it is none.
class LineReader {
  public:
    explicit LineReader(const std::string& content) : content_(content) {}

    bool next(std::string& line) {
        if (start_ >= content_.size()) {
            return false;
        }
        std::size_t end = content_.find('\n', start_);
        if (end == std::string::npos) {
            end = content_.size();
        }
        line.assign(content_, start_, end - start_);
        start_ = end + 1;
        ++number_;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return true;
    }

    // The number of the line that next gave last, counted from 1.
    std::size_t number() const { return number_; }

  private:
    const std::string& content_;
    std::size_t start_ = 0;
    std::size_t number_ = 0;
};

// The words of a line, split at spaces and tabs.
std::vector<std::string> splitOnBlanks(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) {
            ++position;
        }
        std::size_t start = position;
        while (position < line.size() && line[position] != ' ' && line[position] != '\t') {
            ++position;
        }
        if (position > start) {
            tokens.push_back(line.substr(start, position - start));
        }
    }
    return tokens;
}

// One line of a key file read: an entry, or nothing for a comment or a blank line.
struct KeyLine {
    bool isEntry = false;
    std::uint32_t index = 0;
    SecureKeyEntry entry;
};

// Reads one line into keyLine. Returns what is wrong with it, an index that seen marks as given
// before among it, or an empty text for a comment, a blank line or a sound entry.
std::string readKeyLine(const std::string& line, const bool (&seen)[kSecureKeyEntries],
                        KeyLine& keyLine) {
    const std::vector<std::string> tokens = splitOnBlanks(line);
    if (tokens.empty() || tokens[0][0] == '#') {
        return {};
    }
    if (tokens.size() != 3) {
        return "expected three numbers (index, modulus, exponent) separated by blanks";
    }
    std::uint32_t index = 0;
    std::uint32_t modulus = 0;
    std::uint32_t exponent = 0;
    if (!readDecimalStrictUnsigned32(tokens[0], index) || index >= kSecureKeyEntries) {
        return "the index must be a number from 0 to 4";
    }
    if (seen[index]) {
        return "index " + std::to_string(index) + " is given more than once";
    }
    if (!readDecimalStrictUnsigned32(tokens[1], modulus) || modulus < kSmallestModulus ||
        modulus > kLargestModulus) {
        return "the modulus must be a decimal number from " + std::to_string(kSmallestModulus) +
               " to " + std::to_string(kLargestModulus);
    }
    if (!readDecimalStrictUnsigned32(tokens[2], exponent) || exponent < 1) {
        return "the exponent must be a decimal number from 1 to 4294967295";
    }
    keyLine.isEntry = true;
    keyLine.index = index;
    keyLine.entry.modulus = modulus;
    keyLine.entry.exponent = exponent;
    return {};
}

// The indexes that no line gave, as "0, 3"; empty when the table is complete.
std::string absentIndexes(const bool (&seen)[kSecureKeyEntries]) {
    std::string absent;
    for (int index = 0; index < kSecureKeyEntries; ++index) {
        if (!seen[index]) {
            absent += absent.empty() ? "" : ", ";
            absent += std::to_string(index);
        }
    }
    return absent;
}

}  // namespace

KeyFileStatus loadSecureKeyTable(std::FILE* file, const std::string& name, SecureKeyTable& table,
                                 std::string& problem) {
    std::string content;
    const KeyFileStatus read = readKeyFile(file, name, content, problem);
    if (read != KeyFileStatus::Loaded) {
        return read;
    }

    SecureKeyTable loaded;
    bool seen[kSecureKeyEntries] = {};
    LineReader lines(content);
    std::string line;
    while (lines.next(line)) {
        KeyLine keyLine;
        const std::string wrong = readKeyLine(line, seen, keyLine);
        if (!wrong.empty()) {
            // Problems name the line, never its contents: a wrong line may still hold a real key.
            problem =
                "key file " + name + ", line " + std::to_string(lines.number()) + ": " + wrong;
            return KeyFileStatus::Malformed;
        }
        if (keyLine.isEntry) {
            seen[keyLine.index] = true;
            loaded.entries[keyLine.index] = keyLine.entry;
        }
    }

    const std::string absent = absentIndexes(seen);
    if (!absent.empty()) {
        problem = "key file " + name + ": no entry for index " + absent +
                  " (indexes 0 to 4 must each appear once)";
        return KeyFileStatus::Malformed;
    }
    table = loaded;
    problem.clear();
    return KeyFileStatus::Loaded;
}

KeyFileStatus loadSecureKeyTable(const std::string& path, SecureKeyTable& table,
                                 std::string& problem) {
    // Binary mode: line ends are handled by the line reader, so CRLF files read the same on
    // every host.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        problem = "cannot open the key file " + path + ": " + std::strerror(errno);
        return KeyFileStatus::Missing;
    }
    const KeyFileStatus status = loadSecureKeyTable(file, path, table, problem);
    std::fclose(file);
    return status;
}

}  // namespace vostrel
