#pragma once
// Owning pointers for GLib, GObject and WebKit values: each releases its
// reference (or frees its memory) when it goes, so no path forgets to and
// none releases twice.
//
//   GObjectPtr<WebKitSettings> settings(webkit_settings_new());   // owns the new reference
//   GObjectPtr<T> kept = ref_object(borrowed);                    // takes one more
//   GCharPtr json(jsc_value_to_json(value, 0));                   // g_free
//   GErrorPtr error;  call(..., error.out());                     // g_error_free

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace rilo::platform::gtk {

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

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GSourceUnref {
  void operator()(GSource* source) const { g_source_unref(source); }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

struct FeatureListUnref {
  void operator()(WebKitFeatureList* list) const { webkit_feature_list_unref(list); }
};
using FeatureListPtr = std::unique_ptr<WebKitFeatureList, FeatureListUnref>;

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

}  // namespace rilo::platform::gtk
