"""A web server for the web page test: serves DIRECTORY on 127.0.0.1:PORT.

usage: web_server.py PORT DIRECTORY

As Python's http.server does, with one addition for the page's refresh:
the first request for /rotating.json?KEY gets first.json, every later one
for the same KEY second.json.
"""

import functools
import http.server
import sys

rotations = {}


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/rotating.json?"):
            rotations[self.path] = rotations.get(self.path, 0) + 1
            self.path = "/first.json" if rotations[self.path] == 1 else "/second.json"
        super().do_GET()

    def log_message(self, format, *args):
        pass


handler = functools.partial(Handler, directory=sys.argv[2])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
