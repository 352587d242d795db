#pragma once
// The embedded web client: absolute paths mapped to brotli-compressed bytes,
// built from a folder at build time and linked into the program.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace rilo::platform {

struct AssetEntry {
  std::string_view path;  // "/index.html"
  const std::uint8_t* data;
  std::size_t size;  // compressed size
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  const AssetEntry* find(std::string_view path) const;
};

// Defined by the asset table library that the program links.
const AssetTable& embedded_asset_table();

// Lookup with the client-routing fallback: the path itself, the path
// followed by "/index.html", otherwise the entry page "/index.html".
const AssetEntry* lookup_asset(const AssetTable& table, std::string_view path);

Result<Bytes> decompress_asset(const AssetEntry& entry);

// Content type by file type ("text/html; charset=utf-8" for .html ...).
std::string mime_type_for(std::string_view path);

bool is_html(std::string_view path);

}  // namespace rilo::platform
