#pragma once

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

// Installs and releases as the update tests lay them out: files by their path below the prefix.
namespace tolm::test {

struct TreeFile {
  std::string content;
  unsigned mode = 0644;
  bool operator==(const TreeFile&) const = default;
};
using Tree = std::map<std::string, TreeFile>;

std::ostream& operator<<(std::ostream& out, const TreeFile& file);

// Puts `tree` below `prefix` with the record that the install rules write.
void install_tree(const std::filesystem::path& prefix, const Tree& tree);

// The record the install rules write for `tree` below `prefix`.
std::string install_record(const std::filesystem::path& prefix, const Tree& tree);

// Every file below `prefix`, the record and any stray file included.
Tree read_tree(const std::filesystem::path& prefix);

// The update package of a release: its files in a zip archive with their modes.
std::string package_of(const Tree& release);

}  // namespace tolm::test
