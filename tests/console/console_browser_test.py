#!/usr/bin/env python3
"""The web console in a real browser (chromium headless, driven by selenium).

The program runs headless in a temporary directory with a SQLite store and
ApiPort set, against the gateway simulator on a free port. The test signs in
(a wrong token first), sees the panels say the link is up, queues 20 rows and
sees them in the log and the charts, sends a test message from the form and
finds it at the simulator, reads the settings view, presses Shut (confirming
it) and sees the panel change and the logout lines, and checks that no
secret is in any page or answer and that nothing is served without the
session. A screenshot of the console is saved while the rows go out.
"""
import argparse
import http.client
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

GW_PASSWORD = 'gw-Passw0rd-31415'
TOKEN = 'console-Token-2718281828'
WEBHOOK_SECRET = 'whsec-Console-1618'
SECRETS = [GW_PASSWORD, TOKEN, WEBHOOK_SECRET]
SP_ID = '901234'
ROWS = 20


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_until(what, condition, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError('timed out waiting for: ' + what)


class Simulator:
    """ismg-sim on a free port; its event lines are collected as they come."""

    def __init__(self, build):
        self.proc = subprocess.Popen(
            [os.path.join(build, 'tools', 'ismg-sim'), '--port', '0', '--sp-id', SP_ID, '--secret', GW_PASSWORD],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        listen = wait_until('the simulator to listen', lambda: self.first('LISTEN '))
        self.port = int(listen.split()[2])

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode('utf-8', 'replace').rstrip('\n'))

    def first(self, prefix):
        with self.lock:
            return next((l for l in self.lines if l.startswith(prefix)), None)

    def matching(self, pattern):
        with self.lock:
            return [l for l in self.lines if re.search(pattern, l)]

    def stop(self):
        try:
            self.proc.stdin.write(b'quit\n')
            self.proc.stdin.flush()
            self.proc.wait(5)
        except Exception:
            self.proc.kill()


class Plain:
    """A plain HTTP client: what a browser is not needed for."""

    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, headers=None, read=True):
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        h = {'Host': '127.0.0.1:%d' % self.port}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read() if read else b''
        c.close()
        return r, data

    def stream_start(self, cookie, wanted=b'event: init'):
        """The first bytes of the event stream (up to its first state)."""
        s = socket.create_connection(('127.0.0.1', self.port), timeout=10)
        s.sendall(('GET /console/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\n\r\n' % cookie).encode())
        data = b''
        end = time.monotonic() + 10
        while time.monotonic() < end and not (wanted in data and data.endswith(b'\n\n')):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data

    def sign_in(self, token):
        body = urllib.parse.urlencode({'token': token})
        return self.request('POST', '/login', body,
                            {'Content-Type': 'application/x-www-form-urlencoded'})


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def no_secret(text, where):
    if isinstance(text, bytes):
        text = text.decode('utf-8', 'replace')
    for secret in SECRETS:
        check(secret not in text, 'a secret is in %s' % where)


def check_safety_headers(response, where):
    csp = response.getheader('Content-Security-Policy') or ''
    check(csp.startswith("default-src 'self'"), 'no CSP on %s: %r' % (where, csp))
    check(response.getheader('X-Content-Type-Options') == 'nosniff', 'no nosniff on ' + where)
    check(response.getheader('X-Frame-Options') == 'DENY', 'framing allowed on ' + where)
    check(response.getheader('Cache-Control') == 'no-store', 'cacheable: ' + where)


def write_home(home, sim_port, api_port):
    ini = '\r\n'.join([
        '[Option]',
        'IP=127.0.0.1',
        'Port=%d' % sim_port,
        'SPCorpID=' + SP_ID,
        'Passwd=' + GW_PASSWORD,
        'AdoConn=sqlite:CMPP2.db',
        'LoopTime=200',
        # Slow enough that the rows are seen going out.
        'DelayTime=250',
        'Window=4',
        'CheckTime=10000',
        'ClearInfoLineCount=1000',
        'ApiPort=%d' % api_port,
        'WebhookSecret=' + WEBHOOK_SECRET,
        '',
    ])
    with open(os.path.join(home, 'CMPP2.ini'), 'w', encoding='gbk') as f:
        f.write(ini)
    tokens = os.path.join(home, 'ApiTokens')
    with open(tokens, 'w') as f:
        f.write('console %s\n' % TOKEN)
    os.chmod(tokens, 0o600)
    open(os.path.join(home, 'BadWord.DB'), 'w').close()


def queue_rows(home, first_dest, count):
    db = sqlite3.connect(os.path.join(home, 'CMPP2.db'), timeout=10)
    with db:
        for i in range(count):
            db.execute("INSERT INTO CMPP2_SendQueue (Service_Id, Src_Id, Dest_terminal_Id, Msg_Fmt, Msg_Content) "
                       "VALUES ('CONSOLE', '10660001', ?, 15, ?)", (str(first_dest + i), '控制台行 %d' % i))
    db.close()


def queued_left(home):
    db = sqlite3.connect(os.path.join(home, 'CMPP2.db'), timeout=10)
    n = db.execute('SELECT COUNT(*) FROM CMPP2_SendQueue WHERE MT_Status = 0').fetchone()[0]
    db.close()
    return n


def make_browser():
    options = Options()
    options.binary_location = '/usr/bin/chromium'
    for arg in ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                '--window-size=1280,800', '--lang=zh-CN', '--no-first-run',
                # Nothing may be fetched from elsewhere: the page works with no network.
                '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1']:
        options.add_argument(arg)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    parser.add_argument('--out', required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    home = tempfile.mkdtemp(prefix='console-browser-')
    sim = Simulator(args.build)
    api_port = free_port()
    write_home(home, sim.port, api_port)
    out = open(os.path.join(home, 'cmpp2sp.out'), 'wb')
    program = subprocess.Popen([os.path.join(args.build, 'app', 'cmpp2sp'), '--headless', '--home', home],
                               stdout=out, stderr=subprocess.STDOUT)
    driver = None
    try:
        base = 'http://127.0.0.1:%d' % api_port
        plain = Plain(api_port)

        def api_up():
            try:
                socket.create_connection(('127.0.0.1', api_port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until('the console port', api_up)
        wait_until('the login at the simulator', lambda: sim.first('LOGIN ok'))

        # --- nothing without the session, from a plain client
        r, body = plain.request('GET', '/console/events')
        check(r.status == 401, 'the stream without a session: %d' % r.status)
        check_safety_headers(r, 'a refused stream')
        r, _ = plain.request('POST', '/console/start', '')
        check(r.status == 401, 'Start without a session: %d' % r.status)
        r, _ = plain.request('POST', '/console/shut', '')
        check(r.status == 401, 'Shut without a session: %d' % r.status)
        r, _ = plain.request('GET', '/')
        check(r.status == 303 and r.getheader('Location') == '/login', 'the page without a session')
        r, body = plain.sign_in('not-' + TOKEN)
        check(r.status == 401 and r.getheader('Set-Cookie') is None, 'a wrong token got in')
        check('令牌不正确' in body.decode(), 'no clear message for a wrong token')
        r, _ = plain.sign_in(TOKEN)
        check(r.status == 303, 'the right token: %d' % r.status)
        set_cookie = r.getheader('Set-Cookie')
        check('HttpOnly' in set_cookie and 'SameSite=Strict' in set_cookie, 'cookie attributes: ' + set_cookie)
        cookie = set_cookie.split(';')[0]
        r, _ = plain.request('POST', '/console/start', '', {'Cookie': cookie})
        check(r.status == 403, 'Start without the anti-forgery token: %d' % r.status)
        r, _ = plain.request('POST', '/console/start', '', {'Cookie': cookie, 'X-CSRF-Token': 'forged'})
        check(r.status == 403, 'Start with a forged anti-forgery token: %d' % r.status)
        r, page = plain.request('GET', '/', headers={'Cookie': cookie})
        check(r.status == 200, 'the page with the session')
        check_safety_headers(r, 'the console page')
        check(b'<script>' not in page and b' style=' not in page and b'onclick' not in page,
              'inline script or style in the page')
        for path, with_session in [('/login', False), ('/', True), ('/console/app.js', True),
                                   ('/console/app.css', True), ('/console/settings', True)]:
            r, body = plain.request('GET', path, headers={'Cookie': cookie} if with_session else {})
            check(r.status == 200, '%s: %d' % (path, r.status))
            check_safety_headers(r, path)
            no_secret(body, path)
        stream = plain.stream_start(cookie)
        check(b'HTTP/1.1 200' in stream and b'event: init' in stream, 'no stream: %r' % stream[:200])
        no_secret(stream, 'the event stream')

        # --- the browser
        driver = make_browser()
        wait = WebDriverWait(driver, 20)
        driver.get(base + '/')
        wait.until(lambda d: d.current_url.endswith('/login'))
        token_box = driver.find_element(By.ID, 'token')
        token_box.send_keys('wrong-token')
        token_box.send_keys(Keys.ENTER)  # the keyboard alone signs in
        wait.until(lambda d: '令牌不正确' in d.find_element(By.ID, 'signin-error').text)
        check(not any(c['name'] == 'cmpp2sp_console' for c in driver.get_cookies()), 'a cookie for a wrong token')
        driver.find_element(By.ID, 'token').send_keys(TOKEN)
        driver.find_element(By.ID, 'signin').click()
        wait.until(lambda d: d.find_elements(By.ID, 'panel1'))
        wait.until(lambda d: text(d, 'panel1') == '网络：已连接')
        wait.until(lambda d: text(d, 'link0') == '连接1：网络：已连接')
        check(text(driver, 'panel0') != '', 'the database panel is empty')
        session_cookie = [c for c in driver.get_cookies() if c['name'] == 'cmpp2sp_console']
        check(session_cookie and session_cookie[0]['httpOnly'] and session_cookie[0].get('sameSite') == 'Strict',
              'the session cookie: %r' % session_cookie)
        wait.until(lambda d: '网关回应:登陆成功.' in text(d, 'log'))

        # --- 20 rows: the log and the charts move; a screenshot while they go out
        before = len(sim.matching(r'^SUBMIT seq='))
        queue_rows(home, 13800000000, ROWS)
        wait.until(lambda d: text(d, 'log').count('Submit OK,ID:') >= 3)
        # The first second's sample is in the chart before the picture.
        wait.until(lambda d: float(d.find_element(By.ID, 'c-submit').get_attribute('data-sum') or 0) > 0)
        shot = os.path.join(args.out, 'console-sending.png')
        sent_at_shot = text(driver, 'log').count('Submit OK,ID:')
        driver.save_screenshot(shot)
        print('screenshot: %s (%d of %d rows answered in the log when taken)' % (shot, sent_at_shot, ROWS))
        wait = WebDriverWait(driver, 40)
        wait.until(lambda d: text(d, 'log').count('Submit OK,ID:') >= ROWS)
        check(len(sim.matching(r'^SUBMIT seq=')) - before >= ROWS, 'the simulator did not get the rows')
        wait.until(lambda d: float(d.find_element(By.ID, 'c-submit').get_attribute('data-sum') or 0) >= 2 * ROWS)
        check(re.match(r'^\d+ / \d+$', text(driver, 'v-submit')), 'no latest figure: %r' % text(driver, 'v-submit'))
        wait.until(lambda d: float(d.find_element(By.ID, 'c-window').get_attribute('data-max') or 0) >= 1)
        wait.until(lambda d: text(d, 'q-queued') == '0' and text(d, 'q-awaiting') == '0')
        check(queued_left(home) == 0, 'rows left in the queue')

        # --- a test message from the form reaches the simulator
        driver.find_element(By.ID, 'test-to').send_keys('13912340000')
        driver.find_element(By.ID, 'test-text').send_keys('控制台测试短信')
        driver.find_element(By.ID, 'test-send').click()
        wait.until(lambda d: text(d, 'test-result').startswith('已排队'))
        wait_until('the test message at the simulator', lambda: sim.matching(r'^SUBMIT .*dest=13912340000 '), 30)

        # --- the settings view: every key, secrets hidden
        driver.find_element(By.CSS_SELECTOR, '#settings summary').click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, '#settings-rows tr')) >= 12)
        rows = {tr.find_element(By.TAG_NAME, 'th').text: tr.find_element(By.TAG_NAME, 'td').text
                for tr in driver.find_elements(By.CSS_SELECTOR, '#settings-rows tr')}
        check(rows.get('Passwd') == '***', 'Passwd shown: %r' % rows.get('Passwd'))
        check(rows.get('WebhookSecret') == '***', 'WebhookSecret shown')
        check(rows.get('ApiPort') == str(api_port) and rows.get('SPCorpID') == SP_ID, 'settings: %r' % rows)
        check(rows.get('AdoConn', '').startswith('sqlite:'), 'AdoConn: %r' % rows.get('AdoConn'))
        no_secret(driver.page_source, 'the console page')

        # --- labels, focus and the phone size
        unlabelled = driver.execute_script(
            "return [...document.querySelectorAll('input:not([type=hidden]), textarea')]"
            ".filter(e => !document.querySelector('label[for=\"' + e.id + '\"]')).map(e => e.id);")
        check(unlabelled == [], 'fields without a label: %r' % unlabelled)
        # Focus moved by the keyboard: Tab from the page's start reaches the first button.
        driver.find_element(By.TAG_NAME, 'body').send_keys(Keys.TAB)
        outline = driver.execute_script(
            "return getComputedStyle(document.activeElement).outlineStyle")
        check(outline not in ('', 'none'), 'no visible focus: %r' % outline)
        driver.set_window_size(390, 844)
        time.sleep(0.5)
        overflow = driver.execute_script('return document.documentElement.scrollWidth - window.innerWidth')
        check(overflow <= 1, 'the page is wider than a phone by %dpx' % overflow)
        driver.save_screenshot(os.path.join(args.out, 'console-phone.png'))
        driver.set_window_size(1280, 800)

        # --- Shut, confirmed in the page
        driver.find_element(By.ID, 'shut').click()
        wait.until(lambda d: d.execute_script("return document.getElementById('confirm-shut').open"))
        driver.find_element(By.ID, 'confirm-no').click()
        time.sleep(0.5)
        check(text(driver, 'panel1') == '网络：已连接', 'Cancel shut the link')
        driver.find_element(By.ID, 'shut').click()
        wait.until(lambda d: d.execute_script("return document.getElementById('confirm-shut').open"))
        driver.find_element(By.ID, 'confirm-yes').click()
        wait.until(lambda d: text(d, 'panel1') == '网络：已断开')
        wait.until(lambda d: '正在退出网关,请稍候...' in text(d, 'log'))
        wait.until(lambda d: '服务器断开连接成功.' in text(d, 'log'))
        wait_until('the logout at the simulator', lambda: sim.first('TERMINATE recv'))

        # --- Start again from the page
        driver.find_element(By.ID, 'start').click()
        wait.until(lambda d: text(d, 'panel1') == '网络：已连接')
        wait.until(lambda d: '网关回应:登陆成功.' in text(d, 'log'))

        no_secret(driver.page_source, 'the console page')
        csp = [e for e in driver.get_log('browser') if 'Content Security Policy' in e.get('message', '')]
        check(not csp, 'the page broke its CSP: %r' % csp)

        # --- sign-out ends the session
        driver.find_element(By.ID, 'signout').click()
        wait.until(lambda d: d.current_url.endswith('/login'))
        r, _ = plain.request('GET', '/console/events', headers={'Cookie': 'cmpp2sp_console=' + session_cookie[0]['value']})
        check(r.status == 401, 'the stream after sign-out: %d' % r.status)

        # The program ends cleanly with consoles' streams open.
        driver.get(base + '/login')
        plain_stream = socket.create_connection(('127.0.0.1', api_port), timeout=10)
        plain_stream.sendall(('GET /console/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\n\r\n'
                              % cookie).encode())
        time.sleep(0.5)
        program.send_signal(signal.SIGTERM)
        code = program.wait(30)
        plain_stream.close()
        check(code == 0, 'cmpp2sp exited with %s after SIGTERM' % code)
        with open(os.path.join(home, 'cmpp2sp.out'), 'rb') as f:
            no_secret(f.read(), "the program's output")
        print('console browser test passed')
        return 0
    except (AssertionError, TimeoutException) as e:
        print('FAILED: %s' % (e or type(e).__name__), file=sys.stderr)
        if driver:
            driver.save_screenshot(os.path.join(args.out, 'console-failure.png'))
            print(driver.find_element(By.TAG_NAME, 'body').text[:4000], file=sys.stderr)
        with open(os.path.join(home, 'cmpp2sp.out'), 'rb') as f:
            sys.stderr.write(f.read().decode('utf-8', 'replace')[-4000:])
        return 1
    finally:
        if driver:
            driver.quit()
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(20)
            except subprocess.TimeoutExpired:
                program.kill()
        sim.stop()


if __name__ == '__main__':
    sys.exit(main())
