#pragma once
// Owning pointers for GLib and GObject values: each releases its reference
// (or frees its memory) when it goes, so no path forgets to and none
// releases twice. Header-only; the including target brings GLib.
//
//   GObjectPtr<GFile> file(g_file_new_for_path(path));        // owns the new reference
//   GObjectPtr<T> kept = ref_object(borrowed);                 // takes one more
//   GCharPtr text(g_file_get_path(file.get()));                // g_free
//   GErrorPtr error;  call(..., error.out());                  // g_error_free
//   GPtr<WebKitUserScript, webkit_user_script_unref> script;   // any other release function

#include <glib-object.h>

#include <memory>

namespace rilo {

// Releases with the given function.
template <class T, auto Release>
struct ReleaseWith {
  void operator()(T* value) const { Release(value); }
};
template <class T, auto Release>
using GPtr = std::unique_ptr<T, ReleaseWith<T, Release>>;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// One more reference to a borrowed object.
template <class T>
GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

using GBytesPtr = GPtr<GBytes, g_bytes_unref>;
using GSourcePtr = GPtr<GSource, g_source_unref>;
using GHashTablePtr = GPtr<GHashTable, g_hash_table_unref>;

// A GError filled in by a call: pass out() where the call takes GError**.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  ~GErrorPtr() { reset(); }
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  GError** out() {
    reset();
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }

 private:
  void reset() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

}  // namespace rilo
