// Files of the cache folder, reached only through descriptors of folders
// opened without following links, so nothing placed there leads outside.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "vx3260/common/result.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::remote::detail {

// The folder `rel` ('/'-separated, no '.' or '..') under the folder `at`,
// each component opened with O_NOFOLLOW and made when `create` is set.
Result<unique_fd> open_dir(int at, const std::string& rel, bool create);

// A new empty file "tmp-<random>" in a folder, open for reading and writing.
struct TempFile {
    unique_fd fd;
    std::string name;
};
Result<TempFile> create_temp(int dir, std::mt19937_64& random);

// Writes all of `data`; the error is errno's text.
Result<void> write_all(int fd, const std::string& data);
// Everything in a file by descriptor, from the start; the error is errno's text.
Result<std::string> read_all(int fd);

// Whether `rel` under `dir` is a regular file (a link is not).
bool is_regular(int dir, const std::string& rel);

// Removes everything inside `dir` (links themselves, never what they name).
void empty_dir(int dir);
// Removes the entry `name` of `dir`, with everything inside it.
void remove_tree(int dir, const std::string& name);

// Every entry that is not a folder, as a path relative to `dir`, skipping
// the names in `skip` at the top; folders are listed deepest first.
struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
};
Listing list_tree(int dir, const std::vector<std::string>& skip);

// The folders directly inside `dir` (not links to folders).
std::vector<std::string> folders_in(int dir);

std::string errno_text();

} // namespace vx3260::remote::detail
