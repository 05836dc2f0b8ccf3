#!/usr/bin/env python3
"""A form-upload server of Python's own HTTP library, on loopback, for the client's upload path.

Prints "port N" once listening. A POST to /upload/<mode> is read (or not) as the mode says;
a form read whole is taken apart with the email library's header parser and reported on one
line, "upload {json}", before the reply goes out:
  length, chunked, close   the reply framed by Content-Length, by chunks, by the connection's end
  continue                 a 100 Continue and a 103 before the reply (framed by length)
  stall                    the body is never read ("stalled" printed); the connection stays open
  drop                     64 KiB are read, then the connection is closed ("dropped")
"end" on standard input (or its end) stops the server.
"""
import email.parser
import email.policy
import hashlib
import http.server
import json
import socket
import sys
import threading

released = threading.Event()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def take_form(content_type, body):
    """The form's one part: its field and file names as raw bytes, type, size and digest."""
    report = {"contentType": content_type, "received": len(body)}
    header = email.parser.HeaderParser().parsestr("Content-Type: " + content_type + "\r\n\r\n")
    boundary = header.get_param("boundary")
    report["boundary"] = boundary
    if header.get_content_type() != "multipart/form-data" or not boundary:
        report["error"] = "not a form"
        return report
    opening = b"--" + boundary.encode() + b"\r\n"
    closing = b"\r\n--" + boundary.encode() + b"--\r\n"
    if not body.startswith(opening) or not body.endswith(closing):
        report["error"] = "form not delimited by its boundary"
        return report
    inner = body[len(opening):-len(closing)]
    if (b"\r\n--" + boundary.encode()) in inner:
        report["error"] = "more than one part"
        return report
    head_end = inner.find(b"\r\n\r\n")
    if head_end < 0:
        report["error"] = "part without a head"
        return report
    try:
        part_head = inner[:head_end + 4].decode("utf-8")
    except UnicodeDecodeError:
        report["error"] = "part head not UTF-8"
        return report
    part = email.parser.HeaderParser(policy=email.policy.HTTP).parsestr(part_head)
    content = inner[head_end + 4:]
    disposition = part.get("Content-Disposition")
    report["disposition"] = part.get_content_disposition()
    report["dispositionLine"] = disposition.encode("utf-8", "strict").hex() if disposition else None
    name = part.get_param("name", header="content-disposition")
    filename = part.get_filename()
    report["field"] = name.encode("utf-8", "strict").hex() if isinstance(name, str) else None
    report["fileName"] = filename.encode("utf-8", "strict").hex() if filename is not None else None
    report["partType"] = part.get_content_type()
    report["size"] = len(content)
    report["sha256"] = hashlib.sha256(content).hexdigest()
    return report


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        mode = self.path.rsplit("/", 1)[-1]
        length = int(self.headers.get("Content-Length", "0"))
        if mode == "stall":
            say("stalled")
            released.wait()
            self.close_connection = True
            return
        if mode == "drop":
            self.rfile.read(min(length, 64 * 1024))
            say("dropped")
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if mode == "continue":
            self.send_response_only(100)
            self.end_headers()
            self.send_response_only(103)
            self.send_header("Link", "</style.css>; rel=preload")
            self.end_headers()
            self.wfile.flush()
        body = bytearray()
        while len(body) < length:
            piece = self.rfile.read(min(length - len(body), 1 << 20))
            if not piece:
                break
            body += piece
        report = take_form(self.headers.get("Content-Type", ""), bytes(body))
        report["mode"] = mode
        report["host"] = self.headers.get("Host")
        say("upload " + json.dumps(report))
        reply = json.dumps({"data": {"mode": mode, "size": report.get("size")}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(reply), 7):
                piece = reply[at:at + 7]
                self.wfile.write(b"%x;n=%d\r\n%s\r\n" % (len(piece), at, piece))
            self.wfile.write(b"0\r\nX-Trailer: done\r\n\r\n")
        elif mode == "close":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(reply)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    say("port %d" % server.server_address[1])
    for line in sys.stdin:
        if line.strip() == "end":
            break
    released.set()
    server.shutdown()


if __name__ == "__main__":
    main()
