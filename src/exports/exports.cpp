/*
 * Checks a name and a size, makes the export folder and writes the bytes to a new file there,
 * answering with its path. Both exports share the same helpers and differ in the suffix for a
 * taken name: the wall clock in milliseconds for text, random hex digits for binary. The look for
 * a taken name only picks the path; the exclusive create in write_new_file() decides.
 */
#include "exports/exports.hpp"

#include <cerrno>

#include "common/os_error.hpp"
#include "common/random.hpp"
#include "common/sys.hpp"
#include "common/utf8.hpp"

namespace rilo::exports {
namespace {

// The export folder, created with every missing parent.
Result<std::string> export_folder(const std::string& downloads) {
  std::string folder = downloads;
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += kExportFolderName;
  if (auto made = sys::create_directories(folder, 0777); !made) return fail(os_error_text(made.error()));
  return folder;
}

// A failed stat also reads as free. A file that appears between this check and the create makes
// the export fail instead of being overwritten.
bool is_taken(const std::string& path) { return sys::stat_path(path).has_value(); }

// Creates path exclusively, writes everything and flushes it. A failed
// write or flush removes the file again, so no partial export is left
// looking like a finished one.
Result<void> write_new_file(const std::string& path, ByteView bytes) {
  auto fd = sys::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fail(os_error_text(fd.error()));
  auto written = sys::write_all(fd->get(), bytes);
  // Flushes only after a complete write, so written keeps the first error.
  if (written) written = sys::full_flush(fd->get());
  if (!written) {
    fd->reset();
    (void)sys::unlink_at(AT_FDCWD, path);
    return fail(os_error_text(written.error()));
  }
  return {};
}

std::string random_u64_hex() {
  Bytes random = secure_random_bytes(8);
  return hex_encode(random);
}

}  // namespace

bool is_valid_export_name(const std::string& name) {
  // The size counts bytes, not characters. Refusing a leading dot also rules out "." and "..".
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  auto scalars = decode_utf8(name);
  if (!scalars) return false;
  for (char32_t c : *scalars)
    if (is_control_character(c) || c == U'/' || c == U'\\' || c == U':') return false;
  return true;
}

std::string suffixed_export_name(const std::string& name, const std::string& suffix) {
  // Only the last dot counts: "a.tar.gz" with the suffix "5" becomes "a.tar-5.gz".
  auto dot = name.rfind('.');
  // A name that starts with its only dot has no extension.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string extension = (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot + 1);
  return stem + "-" + suffix + "." + extension;
}

Result<std::string> export_text(platform::App& app, const std::string& name, const std::string& content) {
  if (content.size() > kExportSizeLimit) return fail("Export exceeds the local sample limit.");
  if (!is_valid_export_name(name)) return fail("Invalid export filename.");
  std::string downloads = TRY(app.downloads_dir());
  std::string folder = TRY(export_folder(downloads));
  std::string path = folder + "/" + name;
  // Read before the path is looked up, so a negative clock fails the export even when the name is
  // free.
  std::int64_t wall_ns = app.clock().wall_ns();
  if (wall_ns < 0) return fail("second time provided was later than self");
  if (is_taken(path)) path = folder + "/" + suffixed_export_name(name, std::to_string(wall_ns / 1'000'000));
  TRY(write_new_file(path, as_bytes(content)));
  return lossy_utf8(path);
}

Result<std::string> export_binary(platform::App& app, const std::string& name, ByteView bytes) {
  // Looked up first but reported second: an oversized export gets the size message even when there
  // is no downloads folder.
  auto downloads = app.downloads_dir();
  if (bytes.size() > kExportSizeLimit) return fail("Original exceeds the local export limit.");
  if (!downloads) return fail(downloads.error());
  if (!is_valid_export_name(name)) return fail("Invalid export filename.");
  std::string folder = TRY(export_folder(*downloads));
  std::string path = folder + "/" + name;
  if (is_taken(path)) path = folder + "/" + suffixed_export_name(name, random_u64_hex());
  TRY(write_new_file(path, bytes));
  return lossy_utf8(path);
}

}  // namespace rilo::exports
