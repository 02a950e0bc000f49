#include "agent/config_loader.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/text_readings.h"
#include "platform/system.h"

namespace vostrel {

namespace {

// A UTF-16 file is converted whole before it is read; no configuration comes near this size.
constexpr std::size_t kMaxConvertedConfiguration = 1024 * 1024;

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

const char* skipBlanks(const char* text) {
    while (*text != '\0' && isBlank(*text)) {
        ++text;
    }
    return text;
}

// The text without blanks at its end (the CR of a CR LF line end on Linux among them).
std::string trimEnd(const char* text) {
    std::string out(text);
    while (!out.empty() && isBlank(out.back())) {
        out.pop_back();
    }
    return out;
}

// What applying one value did.
struct Applied {
    bool changed = false;
    ValueReading reading = ValueReading::Whole;
    std::string ignored;
    bool fellBack = false;
    std::string unsound;  // the number as written, when it fell back
};

// What follows a value that was read whole: nothing, or a blank and text.
Applied afterValue(const char* rest) {
    Applied applied;
    applied.changed = true;
    const std::string tail = trimEnd(skipBlanks(rest));
    if (!tail.empty()) {
        applied.reading = ValueReading::FollowedByText;
        applied.ignored = tail;
    }
    return applied;
}

// Reads a number as a "%d" scan does and says what the reading left out.
Applied readNumber(const char* value, std::int32_t& number) {
    Applied applied;
    const DecimalReading read = readDecimalLikeStrtol(value);
    if (!read.found) {
        applied.reading = ValueReading::Missing;
        return applied;
    }
    number = read.value;
    if (read.beyond32Bits) {
        applied.changed = true;
        applied.reading = ValueReading::OutOfRange;
        return applied;
    }
    if (*read.end != '\0' && !isBlank(*read.end)) {
        applied.changed = true;
        applied.reading = ValueReading::StrayText;
        applied.ignored = trimEnd(read.end);
        return applied;
    }
    return afterValue(read.end);
}

// The sign and digits of the number after a key, as written.
std::string numberText(const char* value) {
    const char* start = skipBlanks(value);
    std::size_t length = (*start == '+' || *start == '-') ? 1 : 0;
    while (std::isdigit(static_cast<unsigned char>(start[length])) != 0) ++length;
    return std::string(start, length);
}

// Reads a number that is sound only from low to high. Outside that range the setting falls
// back to its start value, and the line says so. A number beyond 32 bits has saturated by then
// and falls back as well unless the range reaches the limit.
Applied readBounded(const char* value, const SoundRange& range, std::int32_t& number) {
    Applied applied = readNumber(value, number);
    if (applied.changed && (number < range.low || number > range.high)) {
        applied.fellBack = true;
        applied.unsound = numberText(value);
        if (applied.reading == ValueReading::OutOfRange) applied.reading = ValueReading::Whole;
    }
    return applied;
}

// A number with its sound range, held signed or unsigned. A time is given in seconds in the
// file and held in milliseconds; every time's range ends where the millisecond form would no
// longer fit 32 bits (2147483 seconds).
Applied applyNumber(const ConfigKeyRow& row, AgentSettings& settings, const char* value) {
    const std::int64_t scale = row.kind == ConfigKeyKind::Seconds ? 1000 : 1;
    std::int32_t number = 0;
    Applied applied = readBounded(value, *row.soundRange, number);
    if (applied.changed) {
        row.setNumber(settings, (applied.fellBack ? row.startValue.number : number) * scale);
    }
    return applied;
}

// Takes the run of non-blank characters after the key, at most 16 of them; with no value the
// setting keeps what it holds.
Applied applyText(const ConfigKeyRow& row, AgentSettings& settings, const char* value) {
    Applied applied;
    const char* start = skipBlanks(value);
    std::size_t length = 0;
    while (length < kMaxTextValue && start[length] != '\0' && !isBlank(start[length])) {
        ++length;
    }
    if (length == 0) {
        applied.reading = ValueReading::Missing;
        return applied;
    }
    char* field = row.text(settings);
    std::memcpy(field, start, length);
    field[length] = '\0';
    const char* rest = start + length;
    if (*rest != '\0' && !isBlank(*rest)) {
        applied.changed = true;
        applied.reading = ValueReading::Cut;
        std::size_t runEnd = 0;
        while (rest[runEnd] != '\0' && !isBlank(rest[runEnd])) ++runEnd;
        applied.ignored.assign(rest, runEnd);
        return applied;
    }
    return afterValue(rest);
}

// A flag is on when its value begins with "ENABLE" (so ENABLED counts too) and off otherwise,
// also when no value follows the key. The six letters are not blanks, so comparing them
// directly stays within the value's run.
Applied applyFlag(const ConfigKeyRow& row, AgentSettings& settings, const char* value) {
    const char* start = skipBlanks(value);
    const bool on = std::strncmp(start, "ENABLE", 6) == 0;
    row.setting<bool>(settings) = on;
    std::size_t length = 0;
    while (start[length] != '\0' && !isBlank(start[length])) ++length;
    Applied applied = afterValue(start + length);
    const std::string word(start, length);
    if (length == 0) {
        applied.reading = ValueReading::Missing;
    } else if (!on && word != "DISABLE") {
        applied.reading = ValueReading::NotAFlagWord;
        applied.ignored = word;
    }
    return applied;
}

// The whole rest of the line is the list, also after blanks.
Applied applySenderList(const ConfigKeyRow& row, AgentSettings& settings, const char* value,
                        bool lineGoesOn) {
    parseSenderList(value, lineGoesOn, row.setting<AllowedSenders>(settings));
    Applied applied;
    applied.changed = true;
    if (*skipBlanks(value) == '\0') {
        applied.reading = ValueReading::Missing;
    }
    return applied;
}

// Reads the value after a key into the key's setting, by the key's kind.
Applied applyValue(const ConfigKeyRow& row, AgentSettings& settings, const char* value,
                   bool lineGoesOn) {
    switch (row.kind) {
        case ConfigKeyKind::Number:
        case ConfigKeyKind::Seconds:
            return applyNumber(row, settings, value);
        case ConfigKeyKind::Text:
        case ConfigKeyKind::Secret:
            return applyText(row, settings, value);
        case ConfigKeyKind::Flag:
            return applyFlag(row, settings, value);
        case ConfigKeyKind::SenderList:
            break;
    }
    return applySenderList(row, settings, value, lineGoesOn);
}

// Keys count only at the very beginning of the line and with their exact letter case; no key
// is the beginning of another, so at most one matches.
void applyLine(AgentSettings& settings, const char* line, bool lineGoesOn,
               ConfigurationLine* record) {
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        const ConfigKeyRow& row = configKeyRow(static_cast<ConfigKey>(index));
        const std::size_t nameLength = std::strlen(row.name);
        if (std::strncmp(line, row.name, nameLength) == 0) {
            const Applied applied = applyValue(row, settings, line + nameLength, lineGoesOn);
            if (record != nullptr) {
                record->key = row.key;
                record->changedSetting = applied.changed;
                record->reading = applied.reading;
                record->ignoredText = applied.ignored;
                record->fellBack = applied.fellBack;
                record->unsoundValue = applied.unsound;
            }
        }
    }
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A key or its ignored spelling without its closing "=".
std::string withoutEquals(const char* name) {
    std::string text = name;
    text.pop_back();
    return text;
}

// The bytes of the file, one at a time, with a few bytes of look-ahead.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The next byte (0 to 255), or EOF at the end.
    int get() {
        if (ahead_ > 0) {
            const int byte = lookAhead_[0];
            for (int i = 1; i < ahead_; ++i) lookAhead_[i - 1] = lookAhead_[i];
            --ahead_;
            return byte;
        }
        return fetch();
    }
    // The byte `distance` places ahead (0: the next one) without taking it; distance < 4.
    int peek(int distance = 0) {
        while (ahead_ <= distance) lookAhead_[ahead_++] = fetch();
        return lookAhead_[distance];
    }

  protected:
    virtual int fetch() = 0;

  private:
    int lookAhead_[4] = {};
    int ahead_ = 0;
};

// An open file, read in blocks. A read error ends the bytes and is kept.
class FileBytes final : public ByteSource {
  public:
    explicit FileBytes(std::FILE* file) : file_(file) {}
    bool failed() const { return failed_; }
    std::string failure() const {
        return error_ != 0 ? std::strerror(error_) : std::string("it cannot be read");
    }

  protected:
    int fetch() override {
        if (position_ == length_) {
            if (ended_) return EOF;
            errno = 0;
            length_ = std::fread(block_, 1, sizeof block_, file_);
            position_ = 0;
            if (length_ == 0) {
                ended_ = true;
                if (std::ferror(file_) != 0) {
                    failed_ = true;
                    error_ = errno;
                }
                return EOF;
            }
        }
        return static_cast<unsigned char>(block_[position_++]);
    }

  private:
    std::FILE* file_;
    char block_[4096];
    std::size_t length_ = 0;
    std::size_t position_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    int error_ = 0;
};

// Text already in memory.
class TextBytes final : public ByteSource {
  public:
    explicit TextBytes(const std::string& text) : text_(text) {}

  protected:
    int fetch() override {
        return position_ < text_.size() ? static_cast<unsigned char>(text_[position_++]) : EOF;
    }

  private:
    const std::string& text_;
    std::size_t position_ = 0;
};

// Editors on Windows begin a file with a byte-order mark when they save it as UTF-8 or as
// "Unicode" (UTF-16). The mark is taken away; without one, the first bytes stay.
ConfigurationEncoding readByteOrderMark(ByteSource& bytes) {
    if (bytes.peek(0) == 0xEF && bytes.peek(1) == 0xBB && bytes.peek(2) == 0xBF) {
        for (int i = 0; i < 3; ++i) bytes.get();
        return ConfigurationEncoding::Utf8WithMark;
    }
    if (bytes.peek(0) == 0xFF && bytes.peek(1) == 0xFE) {
        for (int i = 0; i < 2; ++i) bytes.get();
        return ConfigurationEncoding::Utf16LittleEndian;
    }
    if (bytes.peek(0) == 0xFE && bytes.peek(1) == 0xFF) {
        for (int i = 0; i < 2; ++i) bytes.get();
        return ConfigurationEncoding::Utf16BigEndian;
    }
    return ConfigurationEncoding::Plain;
}

void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Turns the rest of a UTF-16 file into the same text in UTF-8, which the loader reads as it
// reads a file saved so. Returns why it could not, naming the encoding; the file is then read
// not at all. Keys and values are ASCII, which both forms write alike; other characters (in a
// comment, say) keep their meaning.
std::string convertUtf16(ByteSource& bytes, ConfigurationEncoding encoding, std::string& out) {
    const bool little = encoding == ConfigurationEncoding::Utf16LittleEndian;
    const std::string name = std::string("saved as ") + encodingName(encoding);
    std::size_t offset = 2;  // after the byte-order mark
    std::uint32_t pendingHigh = 0;
    for (;;) {
        const int a = bytes.get();
        if (a == EOF) break;
        const int b = bytes.get();
        if (b == EOF) {
            return name + ", but it ends in the middle of a character (an odd number of bytes)";
        }
        const std::uint32_t unit = little ? static_cast<std::uint32_t>(a | (b << 8))
                                          : static_cast<std::uint32_t>((a << 8) | b);
        const std::string at = " at byte " + std::to_string(offset);
        offset += 2;
        if (out.size() > kMaxConvertedConfiguration) {
            return name + ", and longer than any configuration file (over " +
                   std::to_string(kMaxConvertedConfiguration / 1024) + " KiB)";
        }
        if (pendingHigh != 0) {
            if (unit < 0xDC00 || unit > 0xDFFF) {
                return name + ", but it holds a broken character (a lone high surrogate)" + at;
            }
            appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
            pendingHigh = 0;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            pendingHigh = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return name + ", but it holds a broken character (a lone low surrogate)" + at;
        } else if (unit == 0) {
            return name + ", but it holds a zero character" + at;
        } else {
            appendUtf8(out, unit);
        }
    }
    if (pendingHigh != 0) {
        return name + ", but it ends in the middle of a character (a lone high surrogate)";
    }
    return std::string();
}

// The next byte with a CR LF pair read as one LF, as Windows reads a text file: the same pieces
// come out on every host, whatever line ends the file has.
int nextTextByte(ByteSource& bytes) {
    const int byte = bytes.get();
    if (byte == '\r' && bytes.peek() == '\n') return bytes.get();
    return byte;
}

// Reads the text in pieces of at most 259 characters, each ending at its line feed or at the
// limit, and applies each piece as a line of its own.
void readLines(ByteSource& bytes, AgentSettings& settings, ConfigurationReport* report) {
    int number = 0;
    bool continuing = false;
    std::string piece;
    for (;;) {
        piece.clear();
        bool endsLine = false;
        while (piece.size() < static_cast<std::size_t>(kConfigurationLineLimit)) {
            const int byte = nextTextByte(bytes);
            if (byte == EOF) break;
            piece += static_cast<char>(byte);
            if (byte == '\n') {
                endsLine = true;
                break;
            }
        }
        if (piece.empty()) break;
        // A piece without its line feed filled the limit: the rest of its line follows as pieces
        // of their own. goesOn tells whether that rest holds more than the line end.
        bool goesOn = false;
        if (!endsLine) {
            const int next = bytes.peek();
            goesOn = next != EOF && next != '\n' && next != '\r';
        }
        if (!continuing) ++number;
        if (piece.back() == '\n' || piece.back() == '\r') piece.pop_back();
        // As C text: what follows a zero byte is no part of the line.
        const std::string line(piece.c_str());
        ConfigurationLine* record = nullptr;
        if (report != nullptr) {
            report->lines.emplace_back();
            record = &report->lines.back();
            record->number = number;
            record->continuation = continuing;
            record->lineGoesOn = goesOn;
            record->text = line;
        }
        applyLine(settings, line.c_str(), goesOn, record);
        continuing = !endsLine;
    }
}

}  // namespace

const char* encodingName(ConfigurationEncoding encoding) {
    switch (encoding) {
        case ConfigurationEncoding::Utf8WithMark:
            return "UTF-8 with a byte-order mark";
        case ConfigurationEncoding::Utf16LittleEndian:
            return "UTF-16 (little-endian)";
        case ConfigurationEncoding::Utf16BigEndian:
            return "UTF-16 (big-endian)";
        case ConfigurationEncoding::Plain:
            break;
    }
    return "8-bit text";
}

DecidingLines::DecidingLines(const ConfigurationReport& report) : DecidingLines() {
    for (std::size_t index = 0; index < report.lines.size(); ++index) {
        const ConfigurationLine& line = report.lines[index];
        if (line.key && line.changedSetting) {
            lines_[static_cast<std::size_t>(*line.key)] = static_cast<int>(index);
        }
    }
}

IgnoredLine classifyIgnoredLine(const char* line) {
    IgnoredLine result;
    const char* start = skipBlanks(line);
    if (*start == '\0') {
        result.kind = IgnoredLineKind::Blank;
        return result;
    }
    if (*start == '#' || *start == ';') {
        result.kind = IgnoredLineKind::Comment;
        return result;
    }
    std::size_t length = 0;
    while (std::isalnum(static_cast<unsigned char>(start[length])) != 0 || start[length] == '_') {
        ++length;
    }
    const std::string name(start, length);
    const char* after = start + length;
    const bool directEquals = *after == '=';
    const bool laterEquals = *skipBlanks(after) == '=';

    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        const ConfigKeyRow& row = configKeyRow(static_cast<ConfigKey>(index));
        const std::string keyName = withoutEquals(row.name);
        const bool misspelled = row.ignoredAlias != nullptr &&
                                equalsIgnoringCase(name, withoutEquals(row.ignoredAlias));
        if (!misspelled && !equalsIgnoringCase(name, keyName)) continue;
        result.key = row.key;
        if (misspelled) {
            result.kind = IgnoredLineKind::MisspelledKey;
        } else if (start != line) {
            result.kind = IgnoredLineKind::KeyAfterBlanks;
        } else if (name != keyName) {
            result.kind = IgnoredLineKind::KeyLetterCase;
        } else {
            result.kind = IgnoredLineKind::KeyWithoutEquals;
        }
        return result;
    }
    result.kind = length > 0 && (directEquals || laterEquals) ? IgnoredLineKind::UnknownKey
                                                              : IgnoredLineKind::Text;
    return result;
}

void applyConfigurationLine(AgentSettings& settings, const char* line) {
    if (line == nullptr) {
        return;
    }
    applyLine(settings, line, false, nullptr);
}

std::string loadConfiguration(AgentSettings& settings, const std::string& path,
                              ConfigurationReport* report) {
    // Binary: the reader folds CR LF into LF itself, the same way on every host, and a UTF-16
    // file reaches it byte for byte.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        // Only a file that is not there at all is the quiet case of running on the start values.
        if (!platform::pathEntryExists(path)) {
            return std::string();
        }
        return error != 0 && error != ENOENT ? std::strerror(error) : "it cannot be opened";
    }
    std::string problem = loadConfigurationFrom(settings, file, report);
    std::fclose(file);
    return problem;
}

std::string loadConfigurationFrom(AgentSettings& settings, std::FILE* file,
                                  ConfigurationReport* report) {
    if (report != nullptr) {
        report->opened = true;
        report->encoding = ConfigurationEncoding::Plain;
        report->lines.clear();
    }
    FileBytes bytes(file);
    const ConfigurationEncoding encoding = readByteOrderMark(bytes);
    if (report != nullptr) report->encoding = encoding;

    std::string converted;
    TextBytes text(converted);
    ByteSource* source = &bytes;
    if (encoding == ConfigurationEncoding::Utf16LittleEndian ||
        encoding == ConfigurationEncoding::Utf16BigEndian) {
        // Converted whole before any line is applied: a file that is not valid UTF-16 to its
        // end changes no setting at all.
        std::string problem = convertUtf16(bytes, encoding, converted);
        if (problem.empty() && bytes.failed()) problem = bytes.failure();
        if (!problem.empty()) {
            return problem;
        }
        source = &text;
    }
    readLines(*source, settings, report);
    // A folder opens on some hosts and fails at the first read.
    return bytes.failed() ? bytes.failure() : std::string();
}

std::string printableConfigurationText(const std::string& text) {
    return escapeText(text, EscapedBytes::AllButPrintableAscii);
}

}  // namespace vostrel
