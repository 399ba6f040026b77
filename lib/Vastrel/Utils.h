#pragma once

#include <cstdint>
#include <iostream>
#include <list>
#include <string>
#include <vector>

// Static toolbox for files, paths, the process and byte layouts.
// File operations report failure by their result and never throw.
// No state; changeToAppPath() and changeToPath() change the process-wide
// working directory and belong to start-up.
class Utils
{
public:
    Utils() = delete;

    // Files. None of these block beyond the file system call.
    static bool fileExists(const std::string& path);
    // Unlinks the file; true on success.
    static bool deleteFile(const std::string& path);
    // Renames; true on success.
    static bool moveFile(const std::string& from, const std::string& to);
    // The whole file; no bytes when it cannot be opened or is empty.
    static std::vector<uint8_t> readFile(const std::string& path);
    // Writes all of text to fd, going on after short writes and signals;
    // false, with errno set, when a write fails.
    static bool writeAll(int fd, const std::string& text);
    // True only for an existing directory (links followed).
    static bool pathExists(const std::string& path);
    // The path itself (not followed) is a symbolic link.
    static bool isSymlink(const std::string& path);
    // The link's target; the path itself when it is no link or unreadable.
    static std::string readSymlink(const std::string& path);
    // Canonical absolute path; the path itself when it cannot be resolved.
    static std::string realPath(const std::string& path);
    // Creates the directory and every missing parent (mode 0777 less the
    // umask), like "mkdir -p" but without a shell; any character may appear
    // in the path. True when the directory exists afterwards.
    static bool makePath(const std::string& path);
    // Removes the path recursively, like "rm -fr" but without a shell and
    // without following symbolic links. A missing path counts as removed.
    // Refuses (false) the empty path, "/" and paths ending in "." or "..".
    static bool removePath(const std::string& path);

    // Full paths (combinePath(directory, name)) of the entries that are not
    // directories (links followed), whose names do not start with "." and
    // match pattern by match() (an empty pattern matches all), in the order
    // the directory yields them. Empty when the directory cannot be opened.
    static std::list<std::string> listFiles(const std::string& directory,
                                            const std::string& pattern = "");
    // Appends those paths to list; false when the directory cannot be opened.
    static bool listFilesInDir(const std::string& directory, std::list<std::string>& list,
                               const std::string& pattern = "");
    // Same for the entries that are directories.
    static std::list<std::string> listDirectories(const std::string& directory,
                                                  const std::string& pattern = "");
    static bool listDirectoriesInDir(const std::string& directory, std::list<std::string>& list,
                                     const std::string& pattern = "");

    // Joins two parts with one "/": a trailing "/" of a is kept, one leading
    // "/" of b is dropped; an empty a gives b less one leading "/", an empty
    // b gives a.
    static std::string combinePath(const std::string& a, const std::string& b);
    // The part after the last "/" or "\"; the whole text when neither occurs.
    static std::string getFilenameFromFilepath(const std::string& path);
    // The part before the last "/" or "\"; the whole text when neither occurs.
    static std::string getPathFromFilepath(const std::string& path);
    // From the last "." on, dot included; "" when there is no ".".
    static std::string getFileExtension(const std::string& path);
    // The text before the last "." (the whole path without one) + extension.
    static std::string changeFileExt(const std::string& path, const std::string& extension);
    // A name from outside that may be joined to a directory: nothing that
    // leaves the directory or hides in it ("..", "a/b", "..\\x", ".profile").
    static bool isPlainFileName(const std::string& name);

    // Directory of the running executable, canonical. Throws
    // std::runtime_error when it cannot be resolved.
    static std::string getAppPath();
    // Changes the working directory to getAppPath(); that path, or "" when
    // the change fails (may throw as getAppPath()).
    static std::string changeToAppPath();
    // Current working directory; "" on failure.
    static std::string getCurrPath();
    // Changes the working directory; the path, or "" on failure.
    static std::string changeToPath(const std::string& path);
    // Process id as decimal text.
    static std::string getProcessId();
    // Runs command through /bin/sh and returns its standard output; "" when
    // it cannot be started. Blocks until the command ends. The command is
    // shell text: never build it from outside input.
    static std::string execute(const std::string& command);

    // The bytes of an integer, as many as the type has, most significant
    // first when msbFirst. Instances: int, unsigned int, unsigned long.
    template <typename T>
    static std::vector<uint8_t> serialEncode(const T& value, bool msbFirst);
    // One decimal digit per byte, most significant first; 0 gives {0}, a
    // negative value gives no bytes.
    static std::vector<uint8_t> decToBCD(long long value);
    // "Size : n", then the bytes as lower-case hex, 16 per line.
    static void printVector(const std::vector<uint8_t>& bytes, std::ostream& stream = std::cout);
    // Hex dump, width (at least 1) bytes a line, optionally with a column of
    // the bytes as characters ('.' when not printable). The stream's fill
    // and flags are restored.
    static void dump(const std::vector<uint8_t>& bytes, std::ostream& stream = std::cout,
                     int width = 16, bool ascii = false);
    // Wildcard match of the whole text against the whole pattern: "*" any
    // run of characters ("/" included), "?" exactly one, anything else itself
    // (case counts).
    static bool match(const std::string& text, const std::string& pattern);
};
