#pragma once
// The key store tools of the command line (-k, -r, -m) on the console.

#include <string>

// Kept apart from the service's headers: the tools need the key store side
// only. Each blocks on standard input and returns the program's exit status.
namespace KeyStoreTools {

// -k: the key stores of a key storage template, with an empty master key text.
int create(const std::string& templatePath);
// -r: the tables of a key store file.
int read(const std::string& path);
// -m: a new master key from typed seeds; always 0.
int generateMasterKey();

} // namespace KeyStoreTools
