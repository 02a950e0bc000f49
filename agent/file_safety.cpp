/*
 * Turns the access facts of the agent's own files into warning text. The paths come from
 * guardedFiles, inspectGuardedFiles fills in their facts through the caller's function, and
 * fileSafetyWarnings words what changeableByOthers finds. No state is kept between calls, and the
 * disk is reached only through that function.
 */
#include "agent/file_safety.h"

#include "agent/config_loader.h"

namespace vostrel {

namespace {

const char* consequence(GuardedFile file) {
    switch (file) {
        case GuardedFile::Folder:
            return "they could replace the agent's files, its shutdown script and configuration "
                   "among them";
        case GuardedFile::Configuration:
            return "they could decide who may command a shutdown and how two UPS units are "
                   "judged";
        case GuardedFile::Script:
            break;
    }
    return "they could run commands as the agent";
}

}  // namespace

bool mayChangeAgentFiles(platform::AccountKind kind) {
    // Only Other is refused, so a kind added to the enumeration counts as permitted until it is
    // named here.
    return kind != platform::AccountKind::Other;
}

std::string othersWhoCanChange(const platform::FileFacts& facts) {
    // Unknown rights give the same empty text as no outsiders, hence no warning; rightsKnown tells
    // the two apart.
    if (!facts.rightsKnown) return {};
    std::string others;
    for (const platform::Changer& changer : facts.changers) {
        if (mayChangeAgentFiles(changer.kind)) continue;
        if (!others.empty()) others += ", ";
        others += changer.account;
    }
    return others;
}

std::string changeableByOthers(GuardedFile file, const platform::FileFacts& facts) {
    const std::string others = othersWhoCanChange(facts);
    if (others.empty()) return {};
    return "users other than the administrators can change it (" + others +
           "): " + consequence(file);
}

std::string folderOf(const std::string& directory) {
    std::string folder = directory;
    // "C:\Agent\" becomes "C:\Agent", but "C:\" stays, since "C:" alone means the drive's current
    // directory. The size test comes first because it keeps "/" whole and the index below in
    // range.
    if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') &&
        folder[folder.size() - 2] != ':') {
        folder.pop_back();
    }
    return folder;
}

std::vector<std::string> fileSafetyWarnings(const std::vector<InspectedFile>& files) {
    std::vector<std::string> lines;
    for (const InspectedFile& inspected : files) {
        const std::string finding = changeableByOthers(inspected.file, inspected.facts);
        if (!finding.empty()) lines.push_back(inspected.path + ": " + finding);
    }
    return lines;
}

std::vector<InspectedFile> guardedFiles(const AgentFiles& files) {
    // The directory must end with its separator, as the name is appended directly. main.cpp's
    // inspectedNow keys its stored facts by these exact paths.
    return {{GuardedFile::Folder, folderOf(files.directory), {}},
            {GuardedFile::Configuration, files.directory + kConfigurationFileName, {}},
            {GuardedFile::Script, files.script, {}}};
}

std::vector<InspectedFile> inspectGuardedFiles(
    const AgentFiles& files, const std::function<platform::FileFacts(const std::string&)>& inspect) {
    std::vector<InspectedFile> found;
    // Calling an empty std::function would throw.
    if (!inspect) return found;
    for (InspectedFile inspected : guardedFiles(files)) {
        inspected.facts = inspect(inspected.path);
        if (inspected.facts.exists) found.push_back(inspected);
    }
    return found;
}

}  // namespace vostrel
