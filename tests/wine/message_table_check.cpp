// Checks the message table built into the agent's executable against the agent's own list of
// event texts, the way the event viewer reads it.
//
//   message_table_check PATH_TO_Vostrel.exe
//
// For every entry of the agent's list it compares the text that FormatMessageA returns byte for
// byte, and it reads the resource itself to check what FormatMessageA hides: resource type 11,
// name 1, language 1033, exactly the listed IDs, each text Unicode and ending in CR LF.
// Prints one line per problem and a summary line; exits 0 only when everything matches.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "agent/event_reporting.h"

namespace {

int gProblems = 0;

void problem(const char* format, unsigned long id, const std::string& detail = std::string()) {
    std::printf("MISMATCH ");
    std::printf(format, id);
    if (!detail.empty()) {
        std::printf(": %s", detail.c_str());
    }
    std::printf("\n");
    ++gProblems;
}

// Shows control characters, so that a missing CR or a trailing blank is visible in the output.
std::string visible(const std::string& text) {
    std::string shown = "\"";
    for (char c : text) {
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

// The texts of the message-table resource, by ID, as stored (UTF-16 code units), with their
// Unicode flag. Returns false when there is no such resource.
struct StoredMessage {
    std::wstring text;
    bool unicode = false;
};

bool readResource(HMODULE module, std::map<unsigned long, StoredMessage>& stored) {
    HRSRC found =
        FindResourceExA(module, reinterpret_cast<LPCSTR>(RT_MESSAGETABLE), MAKEINTRESOURCEA(1),
                        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (found == nullptr) {
        return false;
    }
    HGLOBAL loaded = LoadResource(module, found);
    const auto* base = static_cast<const unsigned char*>(LockResource(loaded));
    DWORD size = SizeofResource(module, found);
    if (base == nullptr || size < sizeof(DWORD)) {
        return false;
    }
    const auto* data = reinterpret_cast<const MESSAGE_RESOURCE_DATA*>(base);
    for (DWORD block = 0; block < data->NumberOfBlocks; ++block) {
        const MESSAGE_RESOURCE_BLOCK& range = data->Blocks[block];
        DWORD offset = range.OffsetToEntries;
        for (DWORD id = range.LowId; id <= range.HighId; ++id) {
            if (offset + 4 > size) {
                return false;
            }
            const auto* entry = reinterpret_cast<const MESSAGE_RESOURCE_ENTRY*>(base + offset);
            if (entry->Length < 4 || offset + entry->Length > size) {
                return false;
            }
            StoredMessage message;
            message.unicode = (entry->Flags & 1) != 0;
            if (message.unicode) {
                const auto* units = reinterpret_cast<const wchar_t*>(entry->Text);
                std::size_t count = (entry->Length - 4) / 2;
                // The entry is padded with zeros to a multiple of four bytes.
                while (count > 0 && units[count - 1] == L'\0') {
                    --count;
                }
                message.text.assign(units, count);
            }
            stored[id] = message;
            offset += entry->Length;
        }
    }
    return true;
}

void checkResource(HMODULE module, const vostrel::MessageEntry* entries, int count) {
    std::map<unsigned long, StoredMessage> stored;
    if (!readResource(module, stored)) {
        problem("no readable message table (type 11, name 1, language %lu)", 1033);
        return;
    }
    if (stored.size() != static_cast<std::size_t>(count)) {
        problem("resource holds %lu messages", static_cast<unsigned long>(stored.size()),
                "expected " + std::to_string(count));
    }
    for (int i = 0; i < count; ++i) {
        auto it = stored.find(entries[i].eventId);
        if (it == stored.end()) {
            problem("0x%08lX missing from the resource", entries[i].eventId);
            continue;
        }
        const StoredMessage& message = it->second;
        if (!message.unicode) {
            problem("0x%08lX is not stored as Unicode", entries[i].eventId);
            continue;
        }
        std::size_t length = message.text.size();
        if (length < 2 || message.text[length - 2] != L'\r' || message.text[length - 1] != L'\n') {
            problem("0x%08lX does not end in CR LF", entries[i].eventId);
        }
        // The listed texts are ASCII, so each code unit must equal one byte.
        std::string expected = entries[i].text;
        bool same = expected.size() == length;
        for (std::size_t k = 0; same && k < length; ++k) {
            same = message.text[k] == static_cast<wchar_t>(static_cast<unsigned char>(expected[k]));
        }
        if (!same) {
            problem("0x%08lX stored text differs", entries[i].eventId,
                    "expected " + visible(expected));
        }
    }
}

void checkFormatMessage(HMODULE module, const vostrel::MessageEntry* entries, int count) {
    for (int i = 0; i < count; ++i) {
        char* buffer = nullptr;
        DWORD length =
            FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           module, entries[i].eventId, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
        if (length == 0) {
            problem("0x%08lX not found by FormatMessageA", entries[i].eventId,
                    "error " + std::to_string(GetLastError()));
            continue;
        }
        std::string actual(buffer, length);
        LocalFree(buffer);
        if (actual != entries[i].text) {
            problem("0x%08lX formatted text differs", entries[i].eventId,
                    visible(actual) + " expected " + visible(entries[i].text));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: message_table_check PATH_TO_AGENT_EXE\n");
        return 2;
    }
    // Loaded as data: none of the agent's code runs, as when the event viewer reads it.
    HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        std::printf("cannot load %s: error %lu\n", argv[1],
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    int count = 0;
    const vostrel::MessageEntry* entries = vostrel::messageTable(count);
    checkResource(module, entries, count);
    checkFormatMessage(module, entries, count);
    FreeLibrary(module);
    std::printf("checked %d messages, %d problems\n", count, gProblems);
    return gProblems == 0 ? 0 : 1;
}
