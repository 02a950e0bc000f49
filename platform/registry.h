// The registry's local machine hive, as far as the installation tools use it: the event-source
// key and its two values. Windows only; the tools are not built for other hosts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vostrel::platform {

// An open registry key. Destroying it closes the key.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // Writes an expandable string value, stored with its terminating zero. Returns false with
    // the error code on failure.
    virtual bool setExpandableString(const std::string& name, const std::string& value,
                                     std::uint32_t& error) = 0;
    // Writes a 32-bit number value. Returns false with the error code on failure.
    virtual bool setNumber(const std::string& name, std::uint32_t value, std::uint32_t& error) = 0;
    // Deletes a subkey that has no subkeys of its own. Returns false with the error code on
    // failure, also when it does not exist.
    virtual bool deleteSubkey(const std::string& name, std::uint32_t& error) = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Creates the key under the local machine hive, or opens it when it exists, non-volatile,
    // with the right to set values. Returns null with the error code on failure.
    virtual std::unique_ptr<RegistryKey> createLocalMachineKey(const std::string& path,
                                                               std::uint32_t& error) = 0;
    // Opens an existing key under the local machine hive with all access. Returns null with
    // the error code on failure.
    virtual std::unique_ptr<RegistryKey> openLocalMachineKey(const std::string& path,
                                                             std::uint32_t& error) = 0;
};

// The host's registry.
Registry& systemRegistry();

}  // namespace vostrel::platform
