#!/usr/bin/env python3
"""A model hub on 127.0.0.1 for trying the sidecar without the network: serves FOLDER as every
repository at every revision, through the two requests the downloader makes (a folder's listing and
a file's bytes). Prints the port it listens on, then serves until it is ended.

    loopback_hub.py FOLDER
"""
import hashlib
import http.server
import json
import os
import re
import sys

ROOT = os.path.realpath(sys.argv[1])
LISTING = re.compile(r"^/api/models/[^/]+/[^/]+/tree/[^/]+(?:/(.*))?$")
RESOLVE = re.compile(r"^/[^/]+/[^/]+/resolve/[^/]+/(.+)$")


def inside(relative):
    path = os.path.realpath(os.path.join(ROOT, relative))
    return path if path == ROOT or path.startswith(ROOT + os.sep) else None


def blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Hub(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body, kind="application/json", etag=None):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        if etag:
            self.send_header("ETag", '"%s"' % etag)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        listing, resolve = LISTING.match(path), RESOLVE.match(path)
        if listing:
            folder = listing.group(1) or ""
            where = inside(folder)
            if not where or not os.path.isdir(where):
                return self.reply(404, b'{"error":"Entry not found"}')
            entries = []
            for name in sorted(os.listdir(where)):
                relative = os.path.join(folder, name) if folder else name
                full = os.path.join(where, name)
                if os.path.isdir(full):
                    entries.append({"type": "directory", "oid": blob_id(relative.encode()), "path": relative})
                    continue
                data = open(full, "rb").read()
                entry = {"type": "file", "oid": blob_id(data), "size": len(data), "path": relative}
                if name.endswith(".bin"):
                    entry["lfs"] = {"oid": hashlib.sha256(data).hexdigest(), "size": len(data), "pointerSize": 134}
                entries.append(entry)
            return self.reply(200, json.dumps(entries).encode())
        if resolve:
            where = inside(resolve.group(1))
            if not where or not os.path.isfile(where):
                return self.reply(404, b'{"error":"Entry not found"}')
            data = open(where, "rb").read()
            return self.reply(200, data, "application/octet-stream", blob_id(data))
        self.reply(404, b'{"error":"Not found"}')

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
print(server.server_address[1], flush=True)
server.serve_forever()
