#pragma once
// Direct exports: a small text or binary file dropped straight into
// "<Downloads>/Rilo exports" without a save panel or a session. Nothing is
// ever overwritten: a taken name gets one unique suffix and the file is
// created exclusively. The file is flushed to stable storage before its
// path is answered; a file whose write or flush failed is removed again.

#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "platform/app.hpp"

namespace rilo::exports {

inline constexpr std::size_t kExportSizeLimit = 20'971'520;
inline constexpr const char* kExportFolderName = "Rilo exports";

// 1 to 200 bytes of UTF-8, not starting with ".", no control characters,
// no "/", "\" or ":".
bool is_valid_export_name(const std::string& name);

// The name with a suffix before its last extension: "report.csv" and
// "-123" give "report-123.csv"; "notes" gives "notes-123.".
std::string suffixed_export_name(const std::string& name, const std::string& suffix);

Result<std::string> export_text(platform::App& app, const std::string& name, const std::string& content);
Result<std::string> export_binary(platform::App& app, const std::string& name, ByteView bytes);

}  // namespace rilo::exports
