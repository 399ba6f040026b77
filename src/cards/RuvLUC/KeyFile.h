#pragma once
// RuvLUC::KeyFile: where the public key that checks the Ruv ticket's seal is looked for.

#include <cstdint>
#include <string>
#include <vector>

namespace RuvLUC {

// The key file holds Base64 text (white space and "=" ignored) of a DER
// SubjectPublicKeyInfo. Anyone who can replace it can issue tickets, so a
// file is taken only when it and its directory are owned by root or by the
// user the service runs as and neither is writable by group or others, and
// only from absolute directories (the relative entry of the standard list,
// "~/.config/pexo/keys" taken literally, is never searched). A file that
// fails the rule is skipped with a warning; the search goes on. The file is
// read afresh at every lookup. Any thread.
namespace KeyFile {

// What a lookup found: the key bytes, or why there are none.
struct Lookup {
    std::vector<uint8_t> key;
    // Empty when key holds the key; else "public key <name> is missing",
    // "... is not Base64" or "... is empty".
    std::string problem;
};

// "/opt/pexo/keys", "/usr/share/pexo/keys", "/var/lib/pexo/keys",
// "/etc/pexo/keys", "~/.config/pexo/keys", in search order.
const std::vector<std::string>& standardDirectories();
// The directories searched: the standard ones, or a test's list.
std::vector<std::string> directories();
// Test seam: replaces the searched directories for the whole process until
// resetDirectories().
void setDirectories(const std::vector<std::string>& list);
void resetDirectories();

// The file's key: a name with "/" is a path (its directory must be trusted
// too); any other name is searched in the directories in order and the first
// trusted directory holding a trusted file wins.
Lookup find(const std::string& name, const std::vector<std::string>& directories);

// Whether the file in the directory may be read, with the reason when not.
bool trusted(const std::string& directory, const std::string& path, std::string& reason);

} // namespace KeyFile
} // namespace RuvLUC
