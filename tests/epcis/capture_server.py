#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A capture endpoint of an EPCIS 2.0 repository, for the feed's tests, the
line benchmark and the demo.

  capture_server.py --port-file FILE [--port N] [--store DIR] [--answers A,B,...]
                    [--default ANSWER] [--limit N] [--job-polls K]
                    [--basic USER:PASSWORD | --bearer TOKEN] [--tls CERT KEY] [--hide-limit] [--watch-stdin]

POST /capture answers the next of --answers, then --default (202):
  200, 201, 204   captured at once
  202             a capture job (Location /capture/<id>) that reports
                  "running" for --job-polls polls, then success
  202-fail        a capture job that ends without success
  400             a validation problem (application/problem+json)
  401, 404, 500, 503  that status with a problem body
  timeout         reads the document, never answers
  close           reads the document, closes the connection
With --limit N, OPTIONS /capture tells GS1-EPCIS-Capture-Limit: N (unless
--hide-limit) and a POST of more than N events gets 413 with that header. With --basic or --bearer a
request without those credentials gets 401 (and does not use up an answer).

Every request is a JSON line in DIR/log.jsonl (method, path, status, the
event identities, the headers that matter); an accepted document is kept as
DIR/<n>.json. POST /_control {"answers": [...], "default": ..., "limit": N}
changes the behaviour; POST /_quit ends the server. The port is written to
--port-file once the server listens.
"""
import argparse
import base64
import itertools
import json
import os
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

args = None
lock = threading.Lock()
answers = []
default_answer = '202'
limit = 0
jobs = {}
counter = itertools.count(1)
shutdown = threading.Event()


def log(entry):
    with lock:
        with open(os.path.join(args.store, 'log.jsonl'), 'a', encoding='utf-8') as f:
            f.write(json.dumps(entry, ensure_ascii=False) + '\n')


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *a):
        pass

    def answer(self, status, body=b'', headers=None, content_type='application/json'):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header('GS1-EPCIS-Version', '2.0.0')
        if body:
            self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def problem(self, status, title, detail='', extra_headers=None):
        body = json.dumps({'type': 'epcisException:ValidationException' if status == 400 else 'about:blank',
                           'title': title, 'status': status, 'detail': detail}).encode()
        self.answer(status, body, extra_headers, 'application/problem+json')

    def authorised(self):
        given = self.headers.get('Authorization', '')
        if args.basic:
            return given == 'Basic ' + base64.b64encode(args.basic.encode()).decode()
        if args.bearer:
            return given == 'Bearer ' + args.bearer
        return True

    def entry(self, status, **more):
        e = {'method': self.command, 'path': self.path, 'status': status,
             'time': time.time(),
             'content_type': self.headers.get('Content-Type'),
             'version': self.headers.get('GS1-EPCIS-Version'),
             'authorization': self.headers.get('Authorization')}
        e.update(more)
        log(e)

    def do_OPTIONS(self):
        headers = {'Allow': 'OPTIONS, POST, GET'}
        if limit and not args.hide_limit:
            headers['GS1-EPCIS-Capture-Limit'] = str(limit)
        self.entry(204)
        self.answer(204, b'', headers)

    def do_GET(self):
        job_id = self.path.rsplit('/', 1)[-1]
        with lock:
            job = jobs.get(job_id)
            if job:
                job['polls'] += 1
                running = job['polls'] <= args.job_polls
        if not job or not self.authorised():
            self.entry(404 if not job else 401)
            self.problem(404 if not job else 401, 'no such capture job' if not job else 'unauthorised')
            return
        if not running:
            job['done'] = True
        body = {'captureID': job_id, 'createdAt': '2026-01-01T00:00:00Z', 'running': running,
                'success': running or job['succeed'], 'captureErrorBehaviour': 'rollback',
                'errors': [] if running or job['succeed'] else [{'type': 'epcisException:ValidationException',
                                                                  'title': 'rejected by the job'}]}
        accepted = not running and job['succeed']
        self.entry(200, job=job_id, running=running, accepted=accepted,
                   event_ids=job['event_ids'] if accepted else [], file=job['file'] if accepted else None)
        self.answer(200, json.dumps(body).encode())

    def do_POST(self):
        global default_answer, limit
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length)
        if self.path == '/_quit':
            self.answer(200)
            shutdown.set()
            return
        if self.path == '/_control':
            change = json.loads(body)
            with lock:
                if 'answers' in change:
                    answers[:] = change['answers']
                default_answer = change.get('default', default_answer)
                limit = change.get('limit', limit)
            self.answer(200)
            return
        if not self.path.endswith('/capture'):
            self.entry(404)
            self.problem(404, 'not found')
            return
        if not self.authorised():
            self.entry(401)
            self.problem(401, 'unauthorised', extra_headers={'WWW-Authenticate': 'Basic realm="epcis"'})
            return
        n = next(counter)
        try:
            doc = json.loads(body)
            events = doc['epcisBody']['eventList']
            ids = [e.get('eventID') for e in events]
        except (ValueError, KeyError, TypeError):
            events, ids = [], []
        if limit and len(events) > limit:
            self.entry(413, n=n, event_ids=ids)
            self.problem(413, 'Capture Payload too large', extra_headers={'GS1-EPCIS-Capture-Limit': str(limit)})
            return
        with lock:
            answer = answers.pop(0) if answers else default_answer
        path = os.path.join(args.store, '%04d.json' % n)
        if answer in ('200', '201', '204'):
            with open(path, 'wb') as f:
                f.write(body)
            self.entry(int(answer), n=n, accepted=True, event_ids=ids, file=path)
            self.answer(int(answer))
        elif answer in ('202', '202-fail'):
            with open(path, 'wb') as f:
                f.write(body)
            job_id = 'job%d' % n
            with lock:
                jobs[job_id] = {'polls': 0, 'succeed': answer == '202', 'event_ids': ids, 'file': path}
            self.entry(202, n=n, job=job_id, event_ids=ids)
            self.answer(202, b'', {'Location': '/capture/' + job_id})
        elif answer == 'timeout':
            self.entry(0, n=n, answer='timeout', event_ids=ids)
            shutdown.wait(120)
            self.close_connection = True
        elif answer == 'close':
            self.entry(0, n=n, answer='close', event_ids=ids)
            self.close_connection = True
        else:
            status = int(answer)
            self.entry(status, n=n, event_ids=ids)
            if status == 400:
                self.problem(400, 'Invalid document', 'eventList[0]: not what this repository takes')
            else:
                self.problem(status, 'status %d' % status)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args, answers, default_answer, limit, counter
    parser = argparse.ArgumentParser()
    parser.add_argument('--port-file', required=True)
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--store', default='.')
    parser.add_argument('--answers', default='')
    parser.add_argument('--default', default='202')
    parser.add_argument('--limit', type=int, default=0)
    parser.add_argument('--job-polls', type=int, default=1)
    parser.add_argument('--basic')
    parser.add_argument('--bearer')
    parser.add_argument('--tls', nargs=2, metavar=('CERT', 'KEY'))
    parser.add_argument('--hide-limit', action='store_true')
    parser.add_argument('--watch-stdin', action='store_true')
    args = parser.parse_args()
    answers = [a for a in args.answers.split(',') if a]
    default_answer = args.default
    limit = args.limit
    os.makedirs(args.store, exist_ok=True)
    # Started again on the same store (an outage): the numbers go on, so that
    # no document accepted before is written over.
    kept = [int(name[:-5]) for name in os.listdir(args.store) if name[:-5].isdigit() and name.endswith('.json')]
    counter = itertools.count(max(kept, default=0) + 1)
    server = Server(('127.0.0.1', args.port), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + '.tmp', 'w') as f:
        f.write('%d\n' % server.server_address[1])
    os.replace(args.port_file + '.tmp', args.port_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends on /_quit, or with --watch-stdin when whoever started it closes
    # its standard input (a test that died leaves no server behind).
    if args.watch_stdin:
        threading.Thread(target=lambda: (sys.stdin.read(), shutdown.set()), daemon=True).start()
    shutdown.wait()
    server.shutdown()


if __name__ == '__main__':
    main()
