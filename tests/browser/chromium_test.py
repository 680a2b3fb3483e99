#!/usr/bin/env python3
"""The browser extension in a real Chromium, headless, with no network.

Chromium loads the built extension, with the helper's manifest (as built, its
path pointing at a copy of the helper) in the profile's NativeMessagingHosts.
A stand-in for the running program listens on the program's channel for the
helper's folder. Over the DevTools protocol the test opens a loopback page and
hands the page's link to the function the context menu calls; then it clicks
a hub link on the page (the hub's name led to a loopback TLS server), which
the browser downloads itself, turns the download option on in the options
page and clicks another:
the menu's link and the second click's must arrive at the stand-in,
and the browser's own download must be gone.

Exit status 0 passed, 1 failed, 77 skipped (no Chromium on this machine).
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SKIPPED = 77
HOST_NAME = 'org.quorvel.browser_host'
SCALE = max(1.0, float(os.environ.get('QUORVEL_TEST_TIME_SCALE') or 1))


def scaled(seconds):
    return seconds * SCALE


def eventually(check, seconds, what):
    deadline = time.monotonic() + scaled(seconds)
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.1)


def extension_id(manifest_path):
    """The id Chromium gives an extension whose manifest has a "key"."""
    with open(manifest_path, encoding='utf-8') as f:
        key = base64.b64decode(json.load(f)['key'])
    digest = hashlib.sha256(key).hexdigest()[:32]
    return ''.join(chr(ord('a') + int(c, 16)) for c in digest)


class Page(http.server.BaseHTTPRequestHandler):
    """The loopback pages: a page with links, and model files sent as downloads."""
    page = b''
    requested = []

    def do_GET(self):
        Page.requested.append(self.path)
        if self.path == '/':
            body, kind, extra = Page.page, 'text/html; charset=utf-8', {}
        else:
            name = self.path.rsplit('/', 1)[-1]
            body, kind = b'q' * 4096, 'application/octet-stream'
            extra = {'Content-Disposition': f'attachment; filename="{name}"'}
        # hub.safetensors comes slowly, as a large file would: the download is
        # still running when the extension takes it over.
        slow = self.path.endswith('/hub.safetensors')
        self.send_response(200)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body) * (1000 if slow else 1)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        try:
            for _ in range(1000 if slow else 1):
                self.wfile.write(body)
                if slow:
                    time.sleep(0.05)
        except OSError:
            pass  # the browser gave the download up

    def log_message(self, *args):
        pass


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


def tls_server(work):
    """A loopback HTTPS server with a certificate of its own (the browser is
    told to take any certificate)."""
    key, cert = os.path.join(work, 'key.pem'), os.path.join(work, 'cert.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                    '-subj', '/CN=huggingface.co', '-keyout', key, '-out', cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Page)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return serve(server)


class DevTools:
    """Just enough of a WebSocket client for the DevTools protocol."""

    def __init__(self, url, timeout):
        parts = urllib.parse.urlparse(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f'GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\n'
                           f'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n'
                           'Sec-WebSocket-Version: 13\r\n\r\n').encode())
        self.buffer = b''
        while b'\r\n\r\n' not in self.buffer:
            self.buffer += self._receive()
        head, self.buffer = self.buffer.split(b'\r\n\r\n', 1)
        if b' 101 ' not in head.split(b'\r\n', 1)[0]:
            raise AssertionError(f'DevTools refused the connection: {head!r}')
        self.next_id = 0

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError('DevTools closed the connection')
        return data

    def _take(self, size):
        while len(self.buffer) < size:
            self.buffer += self._receive()
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def _send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        if len(payload) < 126:
            head = struct.pack('!BB', 0x81, 0x80 | len(payload))
        elif len(payload) < 65536:
            head = struct.pack('!BBH', 0x81, 0x80 | 126, len(payload))
        else:
            head = struct.pack('!BBQ', 0x81, 0x80 | 127, len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def _message(self):
        text = b''
        while True:
            first, second = self._take(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack('!H', self._take(2))[0]
            elif size == 127:
                size = struct.unpack('!Q', self._take(8))[0]
            payload = self._take(size)
            if first & 0x0F in (0x1, 0x0):
                text += payload
                if first & 0x80:
                    return json.loads(text)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        self._send(message)
        while True:
            answer = self._message()
            if answer.get('id') == self.next_id:
                if 'error' in answer:
                    raise AssertionError(f'{method}: {answer["error"]}')
                return answer['result']

    def evaluate(self, session, expression):
        result = self.call('Runtime.evaluate', {'expression': expression, 'awaitPromise': True,
                                                'returnByValue': True}, session)
        if 'exceptionDetails' in result:
            raise AssertionError(f'{expression}: {result["exceptionDetails"]}')
        return result['result'].get('value')


def start_chromium(chromium, profile, extension, tls_port, xvfb):
    rules = f'MAP huggingface.co:443 127.0.0.1:{tls_port}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'
    command = [chromium, f'--user-data-dir={profile}', f'--load-extension={extension}',
               f'--disable-extensions-except={extension}', '--remote-debugging-port=0',
               '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
               '--disable-component-update', '--disable-sync', '--disable-features=HttpsUpgrades',
               '--ignore-certificate-errors', f'--host-resolver-rules={rules}', '--no-sandbox',
               '--disable-gpu', 'about:blank']
    if xvfb:
        command = ['xvfb-run', '-a'] + command
    else:
        command.insert(1, '--headless=new')
    log = open(os.path.join(profile, '..', 'chromium.log'), 'wb')
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def attach(devtools, target_id):
    return devtools.call('Target.attachToTarget', {'targetId': target_id, 'flatten': True})['sessionId']


def run(args, work):
    program = os.path.join(work, '程序')
    os.makedirs(program)
    helper = os.path.join(program, 'quorvel-browser-host')
    shutil.copy2(args.host, helper)
    shutil.copy2(args.stand_in, os.path.join(program, 'stand-in'))
    received = os.path.join(program, 'received.txt')
    stand_in = subprocess.Popen([os.path.join(program, 'stand-in'), program])
    try:
        eventually(lambda: os.path.exists(os.path.join(program, 'listening')), 30, 'the stand-in')
        return browse(args, work, helper, received)
    finally:
        stand_in.kill()
        stand_in.wait()


def browse(args, work, helper, received):
    ext_id = extension_id(os.path.join(args.extension, 'manifest.json'))
    with open(args.host_manifest, encoding='utf-8') as f:
        host_manifest = json.load(f)
    if host_manifest['allowed_origins'] != [f'chrome-extension://{ext_id}/']:
        raise AssertionError(f'the helper\'s manifest names {host_manifest["allowed_origins"]}, '
                             f'the extension is {ext_id}')
    profile = os.path.join(work, 'profile')
    os.makedirs(os.path.join(profile, 'NativeMessagingHosts'))
    host_manifest['path'] = helper
    with open(os.path.join(profile, 'NativeMessagingHosts', f'{HOST_NAME}.json'), 'w', encoding='utf-8') as f:
        json.dump(host_manifest, f)

    plain = serve(http.server.ThreadingHTTPServer(('127.0.0.1', 0), Page))
    tls = tls_server(work)
    model = f'http://127.0.0.1:{plain.server_port}/org/m/resolve/main/model.safetensors'
    hub_file = 'https://huggingface.co/org/m/resolve/main/hub.safetensors'
    kept_file = 'https://huggingface.co/org/m/resolve/main/kept.safetensors'
    Page.page = (f'<html><body><a id="model" href="{model}">model</a> <a id="hub" href="{hub_file}">hub</a> '
                 f'<a id="kept" href="{kept_file}">kept</a></body></html>').encode()
    browser = start_chromium(args.chromium, profile, args.extension, tls.server_port, args.xvfb)
    try:
        port_file = os.path.join(profile, 'DevToolsActivePort')
        eventually(lambda: os.path.exists(port_file) and open(port_file).read().count('\n') >= 1, 60,
                   'Chromium to listen for DevTools')
        port = open(port_file).read().split('\n')[0]
        with urllib.request.urlopen(f'http://127.0.0.1:{port}/json/version', timeout=scaled(30)) as answer:
            ws_url = json.load(answer)['webSocketDebuggerUrl']
        devtools = DevTools(ws_url, scaled(60))
        drive(devtools, ext_id, plain.server_port, model, hub_file, received, os.path.join(work, 'downloads'))
    finally:
        os.killpg(browser.pid, 15)
        try:
            browser.wait(timeout=scaled(20))
        except subprocess.TimeoutExpired:
            os.killpg(browser.pid, 9)
            browser.wait()
        plain.shutdown()
        tls.shutdown()


def drive(devtools, ext_id, port, model, hub_file, received, downloads):
    worker_url = f'chrome-extension://{ext_id}/background.js'

    def find_worker():
        targets = devtools.call('Target.getTargets')['targetInfos']
        return next((t['targetId'] for t in targets if t['url'] == worker_url), None)

    worker = attach(devtools, eventually(find_worker, 60, "the extension's service worker"))
    eventually(lambda: devtools.evaluate(worker, "typeof onMenuClicked === 'function'"), 30,
               "the extension's script")
    devtools.call('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
    page_id = devtools.call('Target.createTarget', {'url': f'http://127.0.0.1:{port}/'})['targetId']
    page = attach(devtools, page_id)
    eventually(lambda: devtools.evaluate(page, "document.readyState === 'complete' && "
                                               "!!document.getElementById('model')"), 30, 'the page')

    # The context menu's 用 Quorvel 下载 on the page's link.
    link = devtools.evaluate(page, "document.getElementById('model').href")
    reply = devtools.evaluate(worker, f"onMenuClicked({{menuItemId: 'quorvel-download', linkUrl: {json.dumps(link)}}})")
    if reply != {'ok': True, 'sent': 1, 'refused': 0}:
        raise AssertionError(f'the menu\'s hand-over answered {reply}')
    eventually(lambda: os.path.exists(received) and model in open(received).read(), 30, 'the menu\'s link')

    # Off by default: a download from the hub stays the browser's.
    devtools.evaluate(page, "document.getElementById('kept').click()")
    eventually(lambda: devtools.evaluate(worker, "api.downloads.search({state: 'complete'}).then(d => d.length)"),
               30, 'the browser to download the hub file itself')
    if open(received).read().splitlines() != [model]:
        raise AssertionError('a download was taken over with the option off')
    devtools.evaluate(worker, "api.downloads.erase({})")

    # Turned on as the user does, in the options page.
    options_id = devtools.call('Target.createTarget', {'url': f'chrome-extension://{ext_id}/options.html'})['targetId']
    options = attach(devtools, options_id)
    switch = "document.getElementById('take-over')"
    eventually(lambda: devtools.evaluate(options, f"document.readyState === 'complete' && !!{switch}"), 30,
               'the options page')
    label = devtools.evaluate(options, f"{switch}.parentElement.textContent.trim()")
    if label != '接管模型文件的下载':
        raise AssertionError(f'the options page shows {label!r}')
    if devtools.evaluate(options, f"{switch}.checked") is not False:
        raise AssertionError('the options page shows the switch on')
    devtools.evaluate(options, f"{switch}.click()")
    eventually(lambda: devtools.evaluate(worker, "api.storage.local.get({takeOver: false}).then(s => s.takeOver)"),
               30, 'the option to be kept')
    devtools.evaluate(page, "document.getElementById('hub').click()")
    eventually(lambda: hub_file in open(received).read(), 30, 'the hub download\'s link')
    eventually(lambda: devtools.evaluate(worker, "api.downloads.search({}).then(d => d.length === 0)"), 30,
               'the browser to drop its download')
    def nothing_left():
        return not any(name.startswith('hub.safetensors') or name.endswith('.crdownload')
                       for name in os.listdir(downloads))
    eventually(nothing_left, 30, 'the browser to drop its partial file')
    lines = open(received).read().splitlines()
    if lines != [model, hub_file]:
        raise AssertionError(f'the stand-in received {lines}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--stand-in', required=True)
    parser.add_argument('--extension', required=True, help='the built Chromium extension folder')
    parser.add_argument('--host-manifest', required=True, help="the helper's built Chromium manifest")
    parser.add_argument('--xvfb', action='store_true', help='a browser with a window under Xvfb')
    args = parser.parse_args()
    args.chromium = shutil.which('chromium') or shutil.which('chromium-browser')
    if not args.chromium:
        print('SKIPPED: chromium is not installed (scripts/bootstrap.sh installs it)')
        return SKIPPED
    work = tempfile.mkdtemp(prefix='quorvel-chromium-')
    try:
        run(args, work)
    except AssertionError as failure:
        print(f'FAILED: {failure}')
        log = os.path.join(work, 'chromium.log')
        if os.path.exists(log):
            print('--- chromium ---\n' + open(log, errors='replace').read()[-4000:])
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
