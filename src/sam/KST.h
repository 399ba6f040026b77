#pragma once
// KST: the key store tool of the command line (options -k, -r and -m).

#include "Vastrel/Variant.h"
#include "sam/Key.h"
#include "sam/KeyStore.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The three console entry operations and the key normalisation. Each talks
// to the user through the streams it is given (the console by default) and
// blocks on the input stream; nothing is kept between calls. The derivation
// labels and the password are RFID::Secrets and never printed.
class KST
{
public:
    using Bytes = std::vector<uint8_t>;

    // A key storage template in memory.
    struct Template {
        std::string name; // the template path up to its last "."
        Bytes masterKey;  // normalised, at least 16 bytes
        std::string salt;
        std::map<std::string, RFID::KeyStore> sams; // by SAM name
    };

    // Option -k: reads the template, derives the missing key values and
    // writes one ".dat" store per SAM ("<name>-<sam in lower case>.dat").
    // 0 when every store was written; 1 when the template cannot be read
    // (nothing written), or when a store could not be derived whole (a key
    // left without key A, no key at position 0) or saved: that store is
    // reported on err and skipped, the others are still written.
    static int create(const std::string& path, const std::string& masterKey, std::istream& in = std::cin,
                      std::ostream& out = std::cout, std::ostream& err = std::cerr);
    // Option -r: asks for the password (without echo on a terminal) and
    // prints the store's tables, key values in clear. 1 for a wrong password
    // or a file that does not load.
    static int read(const std::string& path, std::istream& in = std::cin, std::ostream& out = std::cout,
                    std::ostream& err = std::cerr);
    // Option -m: the seed dialogue of genMasterKey(16); always 0.
    static int generateMSK(std::istream& in = std::cin, std::ostream& out = std::cout);

    // Hex text (a "0" put in front of an odd count) or else a pass phrase
    // (the first 16 bytes of its SHA-256), zero-filled in front up to
    // minLength bytes.
    static Bytes normalizeKey(const std::string& text, size_t minLength);
};

// Writes the prompt (no newline) and returns the next input line without
// its line end; "" at the end of the input.
Variant input(const std::string& prompt, std::istream& in = std::cin, std::ostream& out = std::cout);
// Every character is a hex digit (true for "").
bool isHexadecimal(const std::string& text);
// Asks for the seed components, prints them and their XOR with key check
// values, and returns the XOR (as long as the first component; empty with
// none).
KST::Bytes genMasterKey(size_t length, std::istream& in = std::cin, std::ostream& out = std::cout);
// Fills the template from a JSON file; false after "ERROR: Could not parse
// JSON file : ..." on err for any problem.
bool readTemplate(const std::string& path, KST::Template& templ, std::ostream& err = std::cerr);
// Fills the empty values of the master key entry: key A with the master key,
// keys B and C by HKDF-SHA256 from it. Returns the entry.
std::shared_ptr<RFID::Key> deriveMasterKey(const KST::Bytes& masterKey, std::shared_ptr<RFID::Key> entry,
                                           const std::string& salt);
// Sets each value i of the key by HKDF-SHA256 from the master entry's value
// i, unless that is 16 zero bytes. Returns the key.
std::shared_ptr<RFID::Key> deriveKey(std::shared_ptr<RFID::Key> master, std::shared_ptr<RFID::Key> key,
                                     const std::string& salt);
