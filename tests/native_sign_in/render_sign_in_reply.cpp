// Renders the sign-in reply pages with the real web engine (WebKitGTK) as
// the browser sees them: the page is fetched from the real loopback
// listener, with its real headers (Content-Security-Policy included), and a
// snapshot of each variant is written as PNG so it can be looked at.
//
//   render_sign_in_reply <output prefix>   → <prefix>-success.png, <prefix>-failure.png,
//                                            <prefix>-failure-narrow.png
//
// Exits non-zero when a page does not load with its status, when the font,
// the logo or the background picture did not load under the policy, or when
// the listener's outcome is not the expected one. Run under a display
// (xvfb-run).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <string>

#include "native_sign_in/loopback_callback.hpp"

namespace {

using rilo::native_sign_in::await_current_callback;
using rilo::native_sign_in::bind_loopback_listener;
using rilo::native_sign_in::CallbackWait;

// Loads each reply page into an offscreen web view on the main thread while a worker thread serves
// it from one callback wait. The GTK callbacks share one state object with the function that
// renders: each stores its result there and quits the main loop, so the asynchronous steps run as
// a sequence of load, status check, script checks, a short pause and snapshot. The checks come
// back as JSON text, which is searched for the expected values, and the listener's result is
// compared last. The exit status combines all variants.
struct Run {
  GMainLoop* loop = nullptr;
  bool loaded = false;
  bool failed = false;
  std::string checks;
  cairo_surface_t* snapshot = nullptr;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<Run*>(data);
  // Earlier events, such as the start or commit of the load, are passed over; quitting on them
  // would let the checks run on an unfinished page.
  if (event == WEBKIT_LOAD_FINISHED) {
    run->loaded = true;
    g_main_loop_quit(run->loop);
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* run = static_cast<Run*>(data);
  std::fprintf(stderr, "load failed: %s: %s\n", uri, error ? error->message : "?");
  // WebKit also reports a failed load as finished, so loaded alone does not mean success and
  // render tests both flags.
  run->failed = true;
  g_main_loop_quit(run->loop);
  // TRUE marks the failure as handled and keeps WebKit from showing its own error page.
  return TRUE;
}

// Runs as the body of an async function, which is why it can use await and return. Failed decodes
// are swallowed, so a blocked picture shows up as size 0x0 and not as a script error. The
// background is loaded again through an Image because a CSS background does not expose its size.
// fonts.check can be true for a family that has no font face, so a face with status loaded is
// required too. JSON.stringify adds no spaces, and the searches in render_variant depend on that.
constexpr const char* kChecks = R"JS(
  await document.fonts.ready;
  const logo = document.querySelector('header img');
  await logo.decode().catch(() => {});
  const logoImage = new Image();
  logoImage.src = logo.src;
  await logoImage.decode().catch(() => {});
  const bgUrl = getComputedStyle(document.querySelector('.atmosphere')).backgroundImage.replace(/^url\("?|"?\)$/g, '');
  const bg = new Image();
  bg.src = bgUrl;
  await bg.decode().catch(() => {});
  const fonts = [...document.fonts].map(f => f.family + ':' + f.status).join(',');
  return JSON.stringify({
    font: document.fonts.check('16px "Rilo Text"') && fonts.includes('loaded'),
    fonts, logo: logoImage.naturalWidth + 'x' + logoImage.naturalHeight,
    logoShown: logo.getBoundingClientRect().width, background: bg.naturalWidth + 'x' + bg.naturalHeight,
    heading: document.getElementById('sign-in-heading').textContent, title: document.title
  });
)JS";

void on_checks(GObject* view, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    // Both the string and the value belong to the caller and are released here. On an error checks
    // stays empty, which render_variant reports as a page that was not rendered.
    char* text = jsc_value_to_string(value);
    run->checks = text;
    g_free(text);
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "checks failed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }
  g_main_loop_quit(run->loop);
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  // The surface belongs to the caller; render destroys it after writing the PNG.
  run->snapshot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!run->snapshot) {
    std::fprintf(stderr, "snapshot failed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }
  g_main_loop_quit(run->loop);
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  // Removes the source after one call, so the same function serves as the 30 second limit and as
  // the short pause before the snapshot.
  return G_SOURCE_REMOVE;
}

// Loads the URL in a fresh view of the given size; returns the checks JSON
// and writes the snapshot. Empty on failure.
std::string render(const std::string& url, int width, int height, const std::string& png, int expected_status) {
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  // An offscreen window lays out and draws the view without putting a window on the display.
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &run);
  // If the page does not finish within 30 seconds, this quits the loop with loaded still false,
  // and render returns an empty string.
  guint guard = g_timeout_add_seconds(30, quit_loop, run.loop);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  g_main_loop_run(run.loop);

  std::string checks;
  if (run.loaded && !run.failed) {
    WebKitWebResource* resource = webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(view));
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    // An error page with a 400 status also finishes loading, so the status has to be compared
    // separately. A missing resource or response counts as 0 and matches no expected status.
    guint status = response ? webkit_uri_response_get_status_code(response) : 0;
    if (static_cast<int>(status) != expected_status) {
      std::fprintf(stderr, "%s: status %u, expected %d\n", url.c_str(), status, expected_status);
    } else {
      // The length -1 tells WebKit that the script ends at its null byte. The result reaches
      // on_checks through the main loop, so the loop has to run again.
      webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kChecks, -1, nullptr, nullptr, nullptr,
                                                     nullptr, on_checks, &run);
      g_main_loop_run(run.loop);
      // Let the last frame with the web font settle before the snapshot.
      g_timeout_add(300, quit_loop, run.loop);
      g_main_loop_run(run.loop);
      // Only the visible region is captured, so the picture shows what fits the requested width
      // and height.
      webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                   nullptr, on_snapshot, &run);
      g_main_loop_run(run.loop);
      if (run.snapshot) {
        // The checks are handed back only once the PNG is written, so a non-empty result means
        // that both succeeded.
        if (cairo_surface_write_to_png(run.snapshot, png.c_str()) == CAIRO_STATUS_SUCCESS) checks = run.checks;
        cairo_surface_destroy(run.snapshot);
      }
    }
  }
  g_source_remove(guard);
  gtk_widget_destroy(window);
  g_main_loop_unref(run.loop);
  return checks;
}

bool expect(bool condition, const std::string& what) {
  if (!condition) std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  // Returns the condition, so callers can collect results with &= and still print every later
  // failure.
  return condition;
}

// Serves one wait on the real listener while the engine loads the target.
bool render_variant(const std::string& name, const std::string& target, int status, int width, int height,
                    const std::string& prefix, const std::string& expected_outcome) {
  auto listener = bind_loopback_listener("listener");
  if (!listener) return expect(false, "bind " + name);
  std::string url = "http://127.0.0.1:" + std::to_string(listener->port) + target;
  CallbackWait wait;
  wait.overall = std::chrono::seconds(60);
  // The wait blocks until a callback arrives, so it needs its own thread while the main thread
  // runs the GTK loop. The lambda is mutable because it moves the socket on into the wait. Code
  // and error are folded into one prefixed string that can be compared directly.
  auto outcome = std::async(std::launch::async, [socket = std::move(listener->socket), wait]() mutable {
    auto result = await_current_callback(std::move(socket), "rendered-state", wait);
    return result ? "code:" + *result : "error:" + result.error();
  });
  std::string png = prefix + "-" + name + ".png";
  std::string checks = render(url, width, height, png, status);
  bool ok = expect(!checks.empty(), name + " rendered");
  std::fprintf(stdout, "%s: %s -> %s\n", name.c_str(), png.c_str(), checks.c_str());
  ok &= expect(checks.find("\"font\":true") != std::string::npos, name + ": the embedded font loaded");
  ok &= expect(checks.find("\"logo\":\"680x220\"") != std::string::npos, name + ": the logo loaded");
  ok &= expect(checks.find("\"background\":\"1600x1000\"") != std::string::npos, name + ": the picture loaded");
  if (expected_outcome.empty()) return ok;  // the wait goes on; ended by the next variant
  // Returning here still waits for the worker, because the future of a std::async task blocks in
  // its destructor. The 60 second overall limit set above is what the wait was given to end by.
  if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return expect(false, name + " outcome");
  std::string got = outcome.get();
  // The single & evaluates both sides, so a wrong outcome is printed even when an earlier check
  // has failed.
  return ok & expect(got == expected_outcome, name + ": listener outcome " + got);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_sign_in_reply <output prefix>\n");
    return 2;
  }
  // GTK has to be initialised before render creates the first widget.
  gtk_init(&argc, &argv);
  std::string prefix = argv[1];
  bool ok = true;
  // The state equals the one the wait was given, and the additional iss parameter does not prevent
  // success.
  ok &= render_variant("success", "/?code=rendered-code&state=rendered-state&iss=https%3A%2F%2Fidp", 200, 1280, 820,
                       prefix, "code:rendered-code");
  ok &= render_variant("failure", "/?error=access_denied&state=rendered-state", 400, 1280, 820, prefix,
                       "error:Rilo rejected an invalid sign-in callback.");
  // The state is right but code appears twice, which is refused with status 400. The 420 pixel
  // width shows the failure page in a narrow layout.
  ok &= render_variant("failure-narrow", "/?code=a&code=b&state=rendered-state", 400, 420, 860, prefix,
                       "error:Rilo rejected an invalid sign-in callback.");
  std::fprintf(stdout, ok ? "rendered: all pages as expected\n" : "rendered: FAILED\n");
  // 1 means that at least one variant failed; 2 is used above for a wrong number of arguments.
  return ok ? 0 : 1;
}
