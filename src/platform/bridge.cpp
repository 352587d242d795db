#include "platform/bridge.hpp"

namespace rilo::platform {

const std::string& bridge_script() {
  // The first byte argument becomes the body and later ones go as number arrays: {a: bytes, b: 1}
  // sends a's bytes, with "a" in Rilo-Binary-Key and {"b":1} percent-encoded in Rilo-Args. An
  // empty answer resolves to null; a failed status rejects with the parsed value. listen stores
  // the handler before calling the host, since events held for the first listener may arrive as
  // soon as the host registers it, and removes it again if the call fails. deliver rethrows a
  // handler's error from a timer, so the remaining listeners still run and the error still
  // surfaces as uncaught.
  static const std::string script = R"JS((function () {
  "use strict";
  if (window.__RILO__) return;
  var base = "ipc://localhost/";
  var listeners = new Map();
  var nextListener = 1;

  function asBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function invoke(command, args) {
    args = args || {};
    var init = { method: "POST", cache: "no-store", headers: {} };
    var binaryKey = null;
    var rest = {};
    Object.keys(args).forEach(function (key) {
      var bytes = asBytes(args[key]);
      if (bytes && binaryKey === null) {
        binaryKey = key;
        init.body = bytes;
      } else {
        rest[key] = bytes ? Array.from(bytes) : args[key];
      }
    });
    if (binaryKey !== null) {
      init.headers["Content-Type"] = "application/octet-stream";
      init.headers["Rilo-Binary-Key"] = binaryKey;
      init.headers["Rilo-Body-Length"] = String(init.body.byteLength);
      init.headers["Rilo-Args"] = encodeURIComponent(JSON.stringify(rest));
    } else {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(rest);
    }
    return fetch(base + encodeURIComponent(command), init).then(function (response) {
      return response.text().then(function (text) {
        var value = null;
        if (text) {
          try {
            value = JSON.parse(text);
          } catch (e) {
            value = text;
          }
        }
        if (response.ok) return value;
        throw value;
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    var id = nextListener++;
    listeners.set(id, { event: event, handler: handler });
    return invoke("event|listen", { event: event, id: id }).then(
      function () {
        return id;
      },
      function (error) {
        listeners.delete(id);
        throw error;
      });
  }

  function unlisten(id) {
    var listener = listeners.get(id);
    if (!listener) return Promise.resolve(null);
    listeners.delete(id);
    return invoke("event|unlisten", { event: listener.event, id: id });
  }

  function deliver(event, payload) {
    listeners.forEach(function (listener) {
      if (listener.event !== event) return;
      try {
        listener.handler({ event: event, payload: payload });
      } catch (error) {
        setTimeout(function () {
          throw error;
        });
      }
    });
  }

  var api = {};
  Object.defineProperty(api, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(api, "listen", { value: listen, enumerable: true });
  Object.defineProperty(api, "unlisten", { value: unlisten, enumerable: true });
  Object.defineProperty(api, "__deliver", { value: deliver });
  Object.freeze(api);
  Object.defineProperty(window, "__RILO__", { value: api, enumerable: false, configurable: false, writable: false });
})();
)JS";
  return script;
}

// Both values are written as JSON text, which quotes them for use as script arguments: event
// "saved" with payload {"id":3} calls __deliver("saved", {"id":3}). In a page without the bridge
// the && guard makes the script do nothing.
std::string event_delivery_script(const std::string& event, const Json& payload) {
  return "window.__RILO__&&window.__RILO__.__deliver(" + to_json_text(Json(event)) + "," + to_json_text(payload) + ");";
}

const std::string& console_script() {
  // Nothing is wrapped unless the riloConsole handler already exists, so the host has to register
  // it before the script runs. frames[0] is the wrapper itself, which is why the caller is read
  // from frames[1]. Values that JSON cannot express, such as undefined or a cyclic object, fall
  // back to String(). post swallows its own errors, so a failed forward does not keep the original
  // console method from being called.
  static const std::string script = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.riloConsole;
  if (!channel || window.__RILO_CONSOLE__) return;
  Object.defineProperty(window, "__RILO_CONSOLE__", { value: true });

  function text(value) {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value) + (value.stack ? "\n" + value.stack : "");
    try {
      var json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (e) {
      return String(value);
    }
  }

  function post(level, message, source) {
    try {
      channel.postMessage({ level: level, message: message, source: source });
    } catch (e) {}
  }

  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      // The caller's frame: "name@url:line:column".
      var frames = (new Error().stack || "").split("\n");
      var caller = frames.length > 1 ? frames[1].replace(/^[^@]*@/, "") : "";
      post(level, Array.prototype.map.call(arguments, text).join(" "), caller || location.href);
      return original.apply(console, arguments);
    };
  });
  window.addEventListener("error", function (event) {
    var where = event.filename ? event.filename + ":" + event.lineno + ":" + event.colno : location.href;
    post("error", "Uncaught " + (event.error !== undefined ? text(event.error) : event.message), where);
  });
  window.addEventListener("unhandledrejection", function (event) {
    post("error", "Unhandled rejection: " + text(event.reason), location.href);
  });
})();
)JS";
  return script;
}

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative, pass the < 0x20 test and get
  // escaped.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      static const char digits[] = "0123456789abcdef";
      // One hex digit per half byte: a tab, 0x09, becomes \x09.
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The page decides what it posts, so a message that is not an object, or a key that is missing or
// not a string, reads as empty text instead of throwing.
std::string member(const Json& message, const char* key) {
  if (!message.is_object()) return "";
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string console_line(const Json& message) {
  std::string level = member(message, "level");
  // The level is printed unescaped, so only these five names get through; anything else, including
  // a missing level, becomes "log".
  if (level != "log" && level != "info" && level != "warn" && level != "error" && level != "debug") level = "log";
  // The result has no newline of its own; the caller adds it.
  return "console." + level + " " + escaped(member(message, "source")) + ": " + escaped(member(message, "message"));
}

}  // namespace rilo::platform
