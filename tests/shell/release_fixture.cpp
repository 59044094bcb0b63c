/*
 * Test helpers for release trees, each a map from relative path to content and mode. install_tree
 * writes the files and then the install record that install_record builds. read_tree reads
 * everything below a prefix back into the same shape for comparison, and package_of zips a tree
 * with its modes.
 */
#include "tests/shell/release_fixture.h"

#include <sys/stat.h>

#include <vector>

#include "base/paths.h"
#include "shell/update_install.h"
#include "tests/support/documents/documents.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {

namespace fs = std::filesystem;

std::ostream& operator<<(std::ostream& out, const TreeFile& file) {
  // The mode is shown in octal with at most 40 content bytes, so failure messages stay short.
  return out << "{mode " << std::oct << file.mode << std::dec << ", " << file.content.size()
             << " bytes: " << file.content.substr(0, 40) << "}";
}

std::string install_record(const fs::path& prefix, const Tree& tree) {
  std::string record;
  // One prefix-joined path per line, in the map's sorted order, each ending in a newline.
  for (const auto& [path, file] : tree) record += (prefix / path).string() + "\n";
  return record;
}

void install_tree(const fs::path& prefix, const Tree& tree) {
  for (const auto& [path, file] : tree) {
    fs::create_directories((prefix / path).parent_path());
    write_file(prefix / path, file.content);
    // Replaces the permission bits with exactly the listed mode, whatever the umask left.
    fs::permissions(prefix / path, fs::perms(file.mode));
  }
  // The record is written after the files it lists.
  const fs::path record = prefix / shell::updater::kInstallRecord;
  fs::create_directories(record.parent_path());
  write_file(record, install_record(prefix, tree));
}

Tree read_tree(const fs::path& prefix) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    if (e.is_directory()) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    tree[fs::relative(e.path(), prefix).string()] = {paths::read_file(e.path()).value_or(""),
                                                     static_cast<unsigned>(st.st_mode & 07777)};
  }
  return tree;
}

std::string package_of(const Tree& release) {
  std::vector<ZipEntry> entries;
  for (const auto& [path, file] : release)
    entries.push_back({.name = path, .content = file.content, .unix_mode = 0100000 | file.mode});
  return zip_bytes(entries);
}

}  // namespace tolm::test
