// The registry's local machine hive on Windows. The event-log keys live under SYSTEM, which
// Windows does not redirect for 32-bit programs on 64-bit systems, so no view flag is needed.
#include "platform/registry.h"

#include <windows.h>

namespace vostrel::platform {
namespace {

// Wraps keys under HKEY_LOCAL_MACHINE behind the portable registry interface. The registry object
// creates or opens a key and hands back a wrapper that owns the HKEY and closes it when destroyed.
// Values are written and subkeys deleted through that wrapper. The registry functions return their
// error code directly, so it is passed on from the return value and GetLastError is not asked.
class Win32RegistryKey final : public RegistryKey {
public:
    explicit Win32RegistryKey(HKEY key) : key_(key) {}
    ~Win32RegistryKey() override { RegCloseKey(key_); }
    // A copy would close the same HKEY a second time.
    Win32RegistryKey(const Win32RegistryKey&) = delete;
    Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

    bool setExpandableString(const std::string& name, const std::string& value,
                             std::uint32_t& error) override {
        // The byte count includes the terminating null, which string values must store: "abc" is
        // passed as 4 bytes.
        const LONG status =
            RegSetValueExA(key_, name.c_str(), 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1));
        return succeeded(status, error);
    }

    bool setNumber(const std::string& name, std::uint32_t value, std::uint32_t& error) override {
        const DWORD data = value;
        const LONG status = RegSetValueExA(key_, name.c_str(), 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&data), sizeof data);
        return succeeded(status, error);
    }

    bool deleteSubkey(const std::string& name, std::uint32_t& error) override {
        // RegDeleteKeyA refuses a subkey that has subkeys of its own, so nested keys must go from
        // the innermost outwards.
        return succeeded(RegDeleteKeyA(key_, name.c_str()), error);
    }

private:
    // On success error keeps its former value; callers must go by the returned bool.
    static bool succeeded(LONG status, std::uint32_t& error) {
        if (status != ERROR_SUCCESS) {
            error = static_cast<std::uint32_t>(status);
            return false;
        }
        return true;
    }

    HKEY key_;
};

class Win32Registry final : public Registry {
public:
    std::unique_ptr<RegistryKey> createLocalMachineKey(const std::string& path,
                                                       std::uint32_t& error) override {
        HKEY key = nullptr;
        DWORD disposition = 0;
        // An existing key is opened rather than replaced. The handle carries only the right to set
        // values.
        const LONG status =
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, &disposition);
        if (status != ERROR_SUCCESS) {
            error = static_cast<std::uint32_t>(status);
            return nullptr;
        }
        return std::make_unique<Win32RegistryKey>(key);
    }

    std::unique_ptr<RegistryKey> openLocalMachineKey(const std::string& path,
                                                     std::uint32_t& error) override {
        HKEY key = nullptr;
        // Unlike creation, this fails when the key is absent, and full access is refused to users
        // without administrator rights.
        const LONG status =
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (status != ERROR_SUCCESS) {
            error = static_cast<std::uint32_t>(status);
            return nullptr;
        }
        return std::make_unique<Win32RegistryKey>(key);
    }
};

}  // namespace

Registry& systemRegistry() {
    static Win32Registry registry;
    return registry;
}

}  // namespace vostrel::platform
