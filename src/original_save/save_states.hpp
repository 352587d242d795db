#pragma once
// Shared state: one save registry for originals and one for exports.

namespace rilo {

struct OriginalSaves {};
struct ExportSaves {};

}  // namespace rilo
