#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/records.h"

namespace tolm::store {

// "tavik-export-{}.json" with the export time, spaces made '-' and colons dropped.
std::string export_file_name(std::string_view exported_at);

// Two-space pretty JSON, no final line feed; invalid UTF-8 in stored texts becomes U+FFFD.
std::string export_document(const ExportData& data);

// The downloads folder, else the app-data folder, else "unknown path". Not created.
std::expected<std::filesystem::path, std::string> export_folder();

// Creates or truncates the file (0600 when new) in `folder` and writes the document in one go.
// The error is the system's message and " (os error {})".
std::expected<std::filesystem::path, std::string> write_export(const std::filesystem::path& folder,
                                                               const ExportData& data);

// A path as text; bytes that are not UTF-8 show as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace tolm::store
