#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Runs Debian's python3 for the Windows tests under Wine: a Windows program
# there cannot reliably start a Linux one and read its output, so the tests'
# independent readers run here, on the Linux side. One request per
# connection: a JSON line {"script", "args", "timeout_ms"}; the answer is a
# JSON line {"rc", "out", "err"} (out and err in base64).
# Usage: python-runner.py PORT_FILE   (writes the port it listens on there)
import base64, json, socketserver, subprocess, sys


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        request = json.loads(self.rfile.readline())
        try:
            done = subprocess.run(['/usr/bin/python3', '-c', request['script']] + request['args'],
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=request.get('timeout_ms', 60000) / 1000)
            rc, out, err = done.returncode if done.returncode >= 0 else -1, done.stdout, done.stderr
        except subprocess.TimeoutExpired:
            rc, out, err = -1, b'', b'python timed out'
        answer = {'rc': rc, 'out': base64.b64encode(out).decode(), 'err': base64.b64encode(err).decode()}
        self.wfile.write(json.dumps(answer).encode() + b'\n')


socketserver.ThreadingTCPServer.daemon_threads = True
with socketserver.ThreadingTCPServer(('127.0.0.1', 0), Handler) as server:
    with open(sys.argv[1], 'w') as port_file:
        port_file.write('%d\n' % server.server_address[1])
    server.serve_forever()
