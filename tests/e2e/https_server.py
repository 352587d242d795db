#!/usr/bin/env python3
"""A remote site for the end-to-end tests, over HTTPS on 127.0.0.1.

Serves pages that try to reach the application's native commands and report
what happened. Prints "port N" once listening, then one JSON line per report.
Usage: https_server.py CERT KEY
"""
import http.server
import json
import ssl
import sys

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


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        if self.path == "/report":
            try:
                print(json.dumps({"report": json.loads(data)}), flush=True)
            except ValueError:
                print(json.dumps({"report": None}), flush=True)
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
