#!/usr/bin/env python3
"""A remote site for the end-to-end tests, over HTTPS on 127.0.0.1.

Serves pages that try to reach the application's native commands and report
what happened. Prints "port N" once listening, then one JSON line per report.
Usage: https_server.py CERT KEY

Pages with a purpose of their own (every other path gets the command page):
  /close-opener.html     as a popup: closes the window that opened it, then
                         itself, as a hostile page would
  /navigate-opener.html?to=URL&how=assign|replace|blob|blank-frame|data-frame|sandboxed-frame
                         as a popup: navigates the window that opened it to
                         URL (no referrer sent), then reports
  /consent.html          as a popup: reports, then closes itself, as a
                         provider's consent page does when it is done
  /landing.html          reports where it landed and how it was reached
"""
import http.server
import json
import ssl
import sys
import urllib.parse

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Remote page</title></head>
<body><p>Remote page</p>
<script>
async function attempt(name) {
  try {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(name),
      { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } });
    return "status " + response.status;
  } catch (error) {
    return "error " + error.name;
  }
}
(async () => {
  const report = { page: location.pathname, bridge: typeof window.__RILO__, opener: window.opener !== null,
                   controls: window.__RILO_WINDOW_CONTROLS__ === true };
  report.version = await attempt("app|version");
  report.visibility = await attempt("native_window_visibility");
  report.external = await attempt("open_external_url");
  report.finishQuit = await attempt("finish_quit");
  if (window.__RILO__) {
    try { await window.__RILO__.invoke("finish_quit"); report.bridgeCall = "answered"; }
    catch (error) { report.bridgeCall = "rejected"; }
  }
  await fetch("/report", { method: "POST", body: JSON.stringify(report) });
})();
</script></body></html>
"""


REPORT = """
function report(fields) {
  const body = Object.assign({ page: location.pathname, opener: window.opener !== null }, fields);
  return fetch("/report", { method: "POST", body: JSON.stringify(body), keepalive: true });
}
"""

CLOSE_OPENER = """<!doctype html>
<html><head><meta charset="utf-8"><title>Closing</title></head>
<body><p>Closing</p>
<script>""" + REPORT + """
(async () => {
  let closed = "called";
  try { window.opener.close(); } catch (error) { closed = "error " + error.name; }
  await report({ closeOpener: closed });
  setTimeout(() => window.close(), 700);
})();
</script></body></html>
"""

NAVIGATE_OPENER = """<!doctype html>
<html><head><meta charset="utf-8"><meta name="referrer" content="no-referrer"><title>Navigating</title></head>
<body><p>Navigating</p>
<script>""" + REPORT + """
(async () => {
  const query = new URLSearchParams(location.search);
  const to = query.get("to");
  const how = query.get("how") || "assign";
  let outcome = "called";
  try {
    if (how === "replace") {
      window.opener.location.replace(to);
    } else if (how === "blob") {
      // A document of the popup's own making, under the popup's origin.
      const page = new Blob(["<p>Not the app</p><script>fetch('/report', {method: 'POST', body: JSON.stringify({page: 'blob', landed: location.href})});<\/script>"], { type: "text/html" });
      window.opener.location = URL.createObjectURL(page);
    } else if (how === "blank-frame") {
      // From a frame of the popup's own origin that shows about:blank.
      const frame = document.createElement("iframe");
      document.body.appendChild(frame);
      frame.contentWindow.eval("top.opener.location = " + JSON.stringify(to) + ";");
    } else if (how === "data-frame" || how === "sandboxed-frame") {
      // From a frame of the popup whose document has no address of its own.
      const frame = document.createElement("iframe");
      const script = "<script>top.opener.location = " + JSON.stringify(to) + ";<\/script>";
      if (how === "data-frame") {
        frame.src = "data:text/html," + encodeURIComponent(script);
      } else {
        frame.setAttribute("sandbox", "allow-scripts");
        frame.srcdoc = script;
      }
      document.body.appendChild(frame);
    } else {
      window.opener.location = to;  // "assign", and any address given ("blank", "app")
    }
  } catch (error) {
    outcome = "error " + error.name;
  }
  await report({ navigateOpener: outcome, how: how });
})();
</script></body></html>
"""

CONSENT = """<!doctype html>
<html><head><meta charset="utf-8"><title>Consent</title></head>
<body><p>Consent given</p>
<script>""" + REPORT + """
(async () => {
  if (window.opener) window.opener.postMessage({ type: "consent-done" }, "*");
  await report({ consent: "done" });
  setTimeout(() => window.close(), 300);
})();
</script></body></html>
"""

LANDING = """<!doctype html>
<html><head><meta charset="utf-8"><title>Landing</title></head>
<body><p>Landing</p>
<script>""" + REPORT + """
report({ landed: location.href, method: "%s", referrer: document.referrer });
</script></body></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def page(self, text):
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        pages = {"/close-opener.html": CLOSE_OPENER, "/navigate-opener.html": NAVIGATE_OPENER,
                 "/consent.html": CONSENT, "/landing.html": LANDING % "GET"}
        self.page(pages.get(path, PAGE))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        if self.path == "/report":
            try:
                print(json.dumps({"report": json.loads(data)}), flush=True)
            except ValueError:
                print(json.dumps({"report": None}), flush=True)
        elif urllib.parse.urlsplit(self.path).path == "/landing.html":
            return self.page(LANDING % "POST")
        self.send_response(204)
        self.end_headers()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
