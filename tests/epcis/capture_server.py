#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A capture endpoint of an EPCIS 2.0 repository, for the feed's tests, the
line benchmark and the demo.

  capture_server.py --port-file FILE [--port N] [--store DIR] [--answers A,B,...]
                    [--default ANSWER] [--limit N] [--job-polls K]
                    [--basic USER:PASSWORD | --bearer TOKEN] [--tls CERT KEY] [--hide-limit] [--watch-stdin]
                    [--dedupe] [--plain-json] [--refuse-epc TEXT]

POST /capture answers the next of --answers, then --default (202):
  200, 201, 204   captured at once
  202             a capture job (Location /capture/<id>) that reports
                  "running" for --job-polls polls, then success
  202-fail        a capture job that ends without success
  202-flaky       a capture job whose first poll gets 503, then as 202
  202-elsewhere   a capture job on http://localhost:PORT (another host than
                  127.0.0.1), polled without credentials
  lost            captured, but the connection is closed before the answer
  302             a redirect to /login, a page that answers GET with 200
  400             a validation problem (application/problem+json)
  401, 404, 500, 503  that status with a problem body
  timeout         reads the document, never answers
  close           reads the document, closes the connection
With --limit N, OPTIONS /capture tells GS1-EPCIS-Capture-Limit: N (unless
--hide-limit) and a POST of more than N events gets 413 with that header. With --basic or --bearer a
request without those credentials gets 401 (and does not use up an answer).
With --dedupe the server drops repeats by identity, as a repository may: a
capture holding an eventID it has accepted before gets 409 (the whole capture
is refused), and an eventID that comes again with other content is logged as
"conflicts". With --plain-json a capture sent as anything but application/json
gets 415. With --refuse-epc a capture with an event that names an EPC
containing TEXT gets 400, every time. None of these uses up an answer.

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
known = {}  # eventID -> the event as first accepted (with --dedupe)
counter = itertools.count(1)
shutdown = threading.Event()


def canonical(event):
    return json.dumps(event, sort_keys=True, ensure_ascii=False)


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
        if self.path == '/login':
            self.entry(200)
            self.answer(200, b'<html><body>Sign in</body></html>', None, 'text/html')
            return
        job_id = self.path.rsplit('/', 1)[-1]
        with lock:
            job = jobs.get(job_id)
            if job:
                job['polls'] += 1
                running = job['polls'] <= args.job_polls
        if not job or not (job.get('open') or self.authorised()):
            self.entry(404 if not job else 401)
            self.problem(404 if not job else 401, 'no such capture job' if not job else 'unauthorised')
            return
        if job.get('flaky') and job['polls'] == 1:
            job['polls'] = 0
            job['flaky'] = False
            self.entry(503, job=job_id)
            self.problem(503, 'status 503')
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
        content_type = (self.headers.get('Content-Type') or '').split(';')[0].strip()
        if args.plain_json and content_type != 'application/json':
            self.entry(415, n=n, event_ids=ids)
            self.problem(415, 'Unsupported Media Type')
            return
        if args.refuse_epc and any(args.refuse_epc in epc for e in events
                                   for epc in e.get('epcList', []) + e.get('childEPCs', [])):
            self.entry(400, n=n, event_ids=ids)
            self.problem(400, 'Invalid document', 'an EPC this repository does not take')
            return
        if args.dedupe:
            with lock:
                repeats = [i for i in ids if i in known]
                conflicts = [e.get('eventID') for e in events
                             if e.get('eventID') in known and known[e.get('eventID')] != canonical(e)]
            if repeats:
                self.entry(409, n=n, event_ids=ids, repeats=repeats, conflicts=conflicts)
                self.problem(409, 'Conflict', 'eventID already captured: ' + repeats[0])
                return
        if limit and len(events) > limit:
            self.entry(413, n=n, event_ids=ids)
            self.problem(413, 'Capture Payload too large', extra_headers={'GS1-EPCIS-Capture-Limit': str(limit)})
            return
        with lock:
            answer = answers.pop(0) if answers else default_answer
        path = os.path.join(args.store, '%04d.json' % n)
        if answer in ('200', '201', '204', '202', '202-elsewhere', '202-flaky', 'lost') and args.dedupe:
            with lock:
                for e in events:
                    known.setdefault(e.get('eventID'), canonical(e))
        if answer in ('200', '201', '204'):
            with open(path, 'wb') as f:
                f.write(body)
            self.entry(int(answer), n=n, accepted=True, event_ids=ids, file=path)
            self.answer(int(answer))
        elif answer in ('202', '202-fail', '202-elsewhere', '202-flaky'):
            with open(path, 'wb') as f:
                f.write(body)
            job_id = 'job%d' % n
            elsewhere = answer == '202-elsewhere'
            with lock:
                jobs[job_id] = {'polls': 0, 'succeed': answer != '202-fail', 'event_ids': ids, 'file': path,
                                'open': elsewhere, 'flaky': answer == '202-flaky'}
            self.entry(202, n=n, job=job_id, event_ids=ids, answer=answer, file=path)
            where = 'http://localhost:%d' % self.server.server_address[1] if elsewhere else ''
            self.answer(202, b'', {'Location': where + '/capture/' + job_id})
        elif answer == 'lost':
            with open(path, 'wb') as f:
                f.write(body)
            self.entry(0, n=n, answer='lost', accepted=True, event_ids=ids, file=path)
            self.close_connection = True
        elif answer == '302':
            self.entry(302, n=n, event_ids=ids)
            self.answer(302, b'', {'Location': '/login'})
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


def logged():
    try:
        with open(os.path.join(args.store, 'log.jsonl'), encoding='utf-8') as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def accepted_numbers():
    # A job's poll names the document by its file, a capture by its number.
    return {int(os.path.basename(e['file'])[:-5]) if e.get('file') else e.get('n')
            for e in logged() if e.get('accepted')}


def restore_jobs(kept):
    """A capture job taken before a stop (202) whose end nobody asked about
    is captured all the same: the repository holds its document, answers a
    poll for it with 404 (the job list is gone) and a resend with 409. It is
    logged as accepted, so that what the tests count matches what the server
    holds."""
    accepted = accepted_numbers()
    for e in logged():
        n = e.get('n')
        if (e.get('status') == 202 and e.get('answer') != '202-fail' and n in kept and n not in accepted):
            log({'method': 'RESTART', 'path': '', 'status': 0, 'time': time.time(), 'n': n,
                 'answer': 'job-kept', 'accepted': True, 'event_ids': e.get('event_ids', []),
                 'file': e.get('file')})
            accepted.add(n)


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
    parser.add_argument('--dedupe', action='store_true')
    parser.add_argument('--plain-json', action='store_true')
    parser.add_argument('--refuse-epc')
    args = parser.parse_args()
    answers = [a for a in args.answers.split(',') if a]
    default_answer = args.default
    limit = args.limit
    os.makedirs(args.store, exist_ok=True)
    # Started again on the same store (an outage): the numbers go on, so that
    # no document accepted before is written over.
    kept = [int(name[:-5]) for name in os.listdir(args.store) if name[:-5].isdigit() and name.endswith('.json')]
    counter = itertools.count(max(kept, default=0) + 1)
    restore_jobs(kept)
    # What it accepted before it was stopped, it still knows.
    if args.dedupe:
        for number in sorted(kept):
            if number not in accepted_numbers():
                continue
            try:
                with open(os.path.join(args.store, '%04d.json' % number), encoding='utf-8') as f:
                    for e in json.load(f)['epcisBody']['eventList']:
                        known.setdefault(e.get('eventID'), canonical(e))
            except (OSError, ValueError, KeyError, TypeError):
                pass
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
