/*
 * Turns a requested path into an entry of the asset table, unpacks that entry's brotli data in
 * memory and picks a content type from a path's ending. Lookup returns a pointer into the table's
 * own array, which can go straight to decompression. Unpacked bytes are not kept, so each call
 * decodes again.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace rilo::platform {

const AssetEntry* AssetTable::find(std::string_view path) const {
  for (const auto& e : entries)
    if (e.path == path) return &e;
  return nullptr;
}

const AssetEntry* lookup_asset(const AssetTable& table, std::string_view path) {
  // An empty path becomes "/", so front() below has a character to read.
  std::string wanted(path.empty() ? "/" : path);
  if (wanted.front() != '/') wanted.insert(wanted.begin(), '/');
  if (const auto* e = table.find(wanted)) return e;
  std::string with_index = wanted;
  // Dropping the slash turns "/docs/" into "/docs/index.html", not "/docs//index.html"; "/"
  // becomes "/index.html".
  if (with_index.back() == '/') with_index.pop_back();
  with_index += "/index.html";
  if (const auto* e = table.find(with_index)) return e;
  // Null comes back only when the table lacks "/index.html"; an unknown path gets the entry page.
  return table.find("/index.html");
}

Result<Bytes> decompress_asset(const AssetEntry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("the asset decoder is unavailable");
  Bytes out;
  std::size_t available_in = entry.size;
  const std::uint8_t* next_in = entry.data;
  BrotliDecoderResult r;
  do {
    std::uint8_t buffer[65536];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    // The decoder moves next_in and available_in forward itself, so the next round resumes there;
    // next_out ends what this round wrote.
    r = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // All input was offered at once, so a request for more means truncated data and fails too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("the asset " + std::string(entry.path) + " is damaged");
  return out;
}

bool is_html(std::string_view path) { return path.ends_with(".html") || path.ends_with(".htm"); }

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".bcmap", "application/octet-stream"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Matching is case-sensitive: "a.PNG" falls through to the generic type.
  for (const auto& [ext, type] : types)
    if (path.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

}  // namespace rilo::platform
