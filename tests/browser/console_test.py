#!/usr/bin/python3
"""The web console in a real browser against the real service.

Debian's headless Chromium, driven through chromedriver by Selenium, walks what an
operator does on a fresh system: the install page in install mode, a restart into
normal operation, a wrong password and the sign-in, a proxy user created in the
console and then used by curl through the SOCKS5 port, a node created in the
console and brought online by an agent's heartbeat, and an IP-refresh rule created,
changed and deleted. Screenshots of each page go to --out.

Over the browser's DevTools connection the test also watches for the browser's
own login prompt: the console's failed sign-in must not raise one. Chromium does
raise it for a fetch or XHR answered 401 with "WWW-Authenticate: Basic" even when
the script sent its own Authorization header, unless the call's credentials mode
is "omit"; the controls show the watch sees such prompts.

Exit status 77 (skipped) when web/dist or the browser is missing, unless CI is set.
"""

import argparse
import base64
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def skip_or_fail(why):
    if os.environ.get("CI"):
        print(f"FAIL: {why}")
        sys.exit(1)
    print(f"SKIP: {why}")
    sys.exit(SKIP)


try:
    import trio
    import trio_websocket
    import yaml
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:  # pragma: no cover - depends on the machine
    skip_or_fail(f"python module missing: {e}")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise AssertionError(f"service exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port}")


def request(port, method, path, body=None, auth=None):
    """(status, headers, body text) of one HTTP request to the service; redirects
    are not followed."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {}
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    data = None if body is None else json.dumps(body)
    try:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return r.status, r.headers, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


class NodeServer:
    """The origin that curl asks for through the service and the node."""

    BODY = b"hello from the node\n"

    def __init__(self):
        body = self.BODY

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Microsocks:
    """A real SOCKS5 node (Debian's microsocks) on a free loopback port."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("microsocks did not start listening")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Service_:
    """The scheduler binary in its working directory, its log in a file."""

    def __init__(self, binary, workdir):
        self.binary = binary
        self.workdir = workdir
        self.proc = None
        self.log = None
        self.runs = 0

    def start(self, port):
        self.runs += 1
        self.log = open(os.path.join(self.workdir, f"service-{self.runs}.log"), "wb")
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, stdout=self.log, stderr=self.log)
        wait_port(port, self.proc)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("service did not stop on SIGTERM")
        self.log.close()
        assert code == 0, f"service exit status {code}"

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def log_text(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")


class AuthPromptWatch:
    """Counts the browser's own login prompts for one page, over DevTools.

    With the Fetch domain's handleAuthRequests, every time the browser would ask
    the user for credentials it sends Fetch.authRequired instead; the watch
    records it and cancels the prompt. Requests paused on the way are let go at
    once. Runs a trio loop on a thread of its own."""

    def __init__(self, ws_url):
        self.ws_url = ws_url
        self.prompts = []
        self.error = None
        self._stop = threading.Event()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        if not self._ready.wait(10):
            raise AssertionError(f"DevTools watch did not start: {self.error}")
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)

    def _run(self):
        try:
            trio.run(self._main)
        except BaseException as e:  # reported by __enter__ or the checks
            self.error = e
            self._ready.set()

    async def _main(self):
        async with trio_websocket.open_websocket_url(self.ws_url, max_message_size=2**24) as ws:
            ids = iter(range(1, 1 << 30))

            async def send(method, params):
                await ws.send_message(json.dumps({"id": next(ids), "method": method, "params": params}))

            await send("Fetch.enable", {"patterns": [{"urlPattern": "*"}], "handleAuthRequests": True})
            while True:
                msg = json.loads(await ws.get_message())
                if msg.get("id") == 1:
                    if "error" in msg:
                        raise AssertionError(f"Fetch.enable: {msg['error']}")
                    break
            self._ready.set()
            while not self._stop.is_set():
                with trio.move_on_after(0.1):
                    msg = json.loads(await ws.get_message())
                    method = msg.get("method")
                    params = msg.get("params", {})
                    if method == "Fetch.requestPaused":
                        await send("Fetch.continueRequest", {"requestId": params["requestId"]})
                    elif method == "Fetch.authRequired":
                        self.prompts.append(params.get("request", {}).get("url"))
                        await send(
                            "Fetch.continueWithAuth",
                            {"requestId": params["requestId"], "authChallengeResponse": {"response": "CancelAuth"}},
                        )
            await send("Fetch.disable", {})


class Browser:
    def __init__(self, out_dir, profile_dir):
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for flag in (
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-proxy-server",
            "--lang=en-US",
            "--window-size=1280,900",
            f"--user-data-dir={profile_dir}",
        ):
            opts.add_argument(flag)
        # Chromium refuses to start as root with its sandbox; other users keep it.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.out_dir = out_dir
        self.shots = []

    def quit(self):
        self.driver.quit()

    def wait(self, cond, what, timeout=15):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: cond())
        except TimeoutException:
            self.shot("failure")
            raise AssertionError(f"timed out waiting for {what}") from None

    def find(self, css):
        els = self.driver.find_elements(By.CSS_SELECTOR, css)
        return els[0] if els else None

    def el(self, css):
        return self.wait(lambda: self.find(css), css)

    def tid(self, testid):
        return self.el(f'[data-testid="{testid}"]')

    def text_of(self, css):
        e = self.find(css)
        return e.text if e else ""

    def wait_text(self, css, text, timeout=15):
        self.wait(lambda: text in self.text_of(css), f"{text!r} in {css} (have {self.text_of(css)!r})", timeout)

    def wait_gone(self, css):
        self.wait(lambda: self.find(css) is None, f"{css} to go")

    def fill(self, name, value, scope=""):
        e = self.el(f'{scope} [name="{name}"]'.strip())
        e.clear()
        e.send_keys(value)

    def click(self, testid):
        self.tid(testid).click()

    def shot(self, name):
        path = os.path.join(self.out_dir, f"{len(self.shots) + 1:02d}-{name}.png")
        self.driver.save_screenshot(path)
        self.shots.append(path)

    def devtools_page_ws(self):
        addr = self.driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
        host, port = addr.rsplit(":", 1)
        host = "127.0.0.1" if host == "localhost" else host
        with urllib.request.urlopen(f"http://{host}:{port}/json", timeout=5) as r:
            targets = json.loads(r.read())
        pages = [t for t in targets if t.get("type") == "page"]
        assert pages, targets
        return pages[0]["webSocketDebuggerUrl"]


def make_config(src, workdir, port):
    with open(os.path.join(src, "configs/scheduler.yaml.template")) as f:
        cfg = yaml.safe_load(f)
    cfg["server"]["host"] = "127.0.0.1"
    cfg["server"]["port"] = port
    os.makedirs(os.path.join(workdir, "configs"))
    write_yaml(os.path.join(workdir, "configs/scheduler.yaml"), cfg)


def write_yaml(path, cfg):
    with open(path, "w") as f:
        yaml.safe_dump(cfg, f)
    os.chmod(path, 0o600)


def check_normal_mode_files(port):
    """Normal operation serves the console's files outside /api/ and keeps the API's
    own answers under /api/."""
    with open("web/dist/index.html") as f:
        index = f.read()
    for path in ("/", "/users/list", "/assets/missing.js", "/api-docs"):
        st, h, body = request(port, "GET", path)
        assert (st, body) == (200, index), (path, st, body[:80])
        assert h["Content-Type"].startswith("text/html"), (path, h["Content-Type"])
    st, h, _ = request(port, "GET", "/favicon.ico")
    assert st == 200 and h["Content-Type"] == "image/x-icon", (st, h["Content-Type"])
    st, h, _ = request(port, "GET", "/index.html")
    assert st == 301 and h["Location"] == "./", (st, h["Location"])
    asset = next(n for n in os.listdir("web/dist/assets") if n.endswith(".js"))
    st, h, _ = request(port, "HEAD", f"/assets/{asset}")
    assert st == 200 and h["Content-Type"].startswith("text/javascript"), (st, h["Content-Type"])
    for method, path in (("GET", "/api/v1/nothing"), ("GET", "/api"), ("HEAD", "/api/v1/users"), ("POST", "/somewhere")):
        st, h, body = request(port, method, path)
        assert st == 404 and h["Content-Type"].startswith("text/plain"), (method, path, st)
        assert method == "HEAD" or body == "404 page not found", (method, path, body)
    st, _, body = request(port, "GET", "/health")
    assert (st, body) == (200, '{"status":"ok"}'), (st, body)
    st, h, body = request(port, "GET", "/api/v1/users")
    assert st == 401 and h["WWW-Authenticate"].startswith("Basic "), (st, dict(h))


def curl_socks(socks_port, user, password, node_port):
    # The target is never dialled: the service relays to the node it picks.
    return subprocess.run(
        [
            "curl", "-sS", "--max-time", "10",
            "--socks5-hostname", f"127.0.0.1:{socks_port}",
            "--proxy-user", f"{user}:{password}",
            f"http://127.0.0.1:{node_port}/",
        ],
        capture_output=True, text=True,
    )


def run(args):
    src = os.path.abspath(args.source)
    args.out = os.path.abspath(args.out)
    dist = os.path.join(src, "web/dist")
    if not os.path.isfile(os.path.join(dist, "index.html")):
        skip_or_fail("web/dist is not built (scripts/build-web.sh)")
    for tool in (CHROMIUM, CHROMEDRIVER, shutil.which("curl") or "/usr/bin/curl"):
        if not os.access(tool, os.X_OK):
            skip_or_fail(f"{tool} missing")
    os.makedirs(args.out, exist_ok=True)
    for old in os.listdir(args.out):
        if old.endswith(".png"):
            os.remove(os.path.join(args.out, old))

    work = tempfile.mkdtemp(prefix="qv-browser-")
    node = NodeServer()
    proxy = Microsocks()
    svc = Service_(os.path.abspath(args.binary), work)
    browser = None
    ok = False
    try:
        shutil.copytree(dist, os.path.join(work, "web/dist"))
        os.chdir(work)
        port = free_port()
        make_config(src, work, port)
        base = f"http://127.0.0.1:{port}/"

        # --- first start: install mode, from an empty directory
        svc.start(port)
        browser = Browser(args.out, os.path.join(work, "profile"))
        b = browser
        b.driver.get(base)
        b.tid("install-page")
        b.wait_text('[data-testid="install-state"]', "Not installed")
        b.click("lang")  # to Chinese; the choice is kept for the origin
        b.wait_text("h1", "安装")
        b.shot("install")

        # PostgreSQL is offered, explained, and its refusal shown as the API's text.
        b.el('input[name="db_type"][value="postgres"]').click()
        b.tid("pg-why")
        b.fill("pg_host", "127.0.0.1")
        b.fill("pg_database", "proxy")
        b.fill("admin_user", "admin")
        b.fill("admin_pass", "s3cret-pass")
        b.fill("admin_pass2", "s3cret-pass")
        b.click("install-submit")
        b.wait_text('[data-testid="error"]', "PostgreSQL 支持需要额外配置，请使用 SQLite")
        assert not os.path.exists("data/proxy.db")

        b.el('input[name="db_type"][value="sqlite"]').click()
        b.fill("admin_pass2", "different")
        b.click("install-submit")
        b.wait_text('[data-testid="error"]', "两次输入的密码不一致")
        b.fill("admin_pass2", "s3cret-pass")
        b.click("install-submit")
        b.wait_text('[data-testid="install-message"]', "安装成功")
        assert b.text_of('[data-testid="console-url"]') == f"http://127.0.0.1:8080/"
        b.shot("install-done")
        svc.stop()

        # The installation wrote the fixed public addresses; this test moves them
        # to loopback ports (the same API port, so the browser keeps its origin).
        cfg_path = os.path.join(work, "configs/scheduler.yaml")
        with open(cfg_path) as f:
            cfg = yaml.safe_load(f)
        assert cfg["install"]["installed"] is True and cfg["server"]["port"] == 8080, cfg
        socks_port = free_port()
        cfg["server"].update(host="127.0.0.1", port=port)
        cfg["socks5"].update(host="127.0.0.1", port=socks_port)
        write_yaml(cfg_path, cfg)

        # --- restart: normal operation
        svc.start(port)
        wait_port(socks_port, svc.proc)
        check_normal_mode_files(port)

        b.driver.get(base)
        b.tid("login-page")
        b.wait_text("h1", "管理员登录")
        with AuthPromptWatch(b.devtools_page_ws()) as watch:
            b.fill("username", "admin")
            b.fill("password", "wrong-password")
            b.click("login-submit")
            b.wait_text('[data-testid="login-error"]', "用户名或密码错误")
            assert "未授权" in b.text_of('[data-testid="login-error"]')
            b.shot("login-wrong-password")
            time.sleep(0.3)
            assert watch.prompts == [], f"browser login prompt for {watch.prompts}"
            # The controls: the same call with the browser's default credentials
            # mode raises the prompt although it carries its own header, and so
            # does a management route opened as a page.
            b.driver.execute_script(
                "return await fetch('/api/v1/users', {headers: {Authorization: 'Basic ' + btoa('admin:x')}})"
                ".then(r => r.status)"
            )
            b.wait(lambda: len(watch.prompts) == 1, "the browser's own prompt for a fetch with default credentials")
            b.driver.get(base + "api/v1/users")
            b.wait(lambda: len(watch.prompts) == 2, "the browser's own prompt on a direct navigation")
        assert watch.error is None, watch.error

        b.driver.get(base)
        b.tid("login-page")
        b.click("lang")  # back to English
        b.wait_text("h1", "Administrator's sign-in")
        b.fill("username", "admin")
        b.fill("password", "s3cret-pass")
        b.click("login-submit")
        b.tid("overview-page")
        b.wait_text('[data-testid="stat-users"]', "1")
        b.wait_text('[data-testid="stat-active"]', "1")
        b.wait_text('[data-testid="stat-nodes"]', "0")

        # --- users
        b.click("nav-users")
        b.wait_text('[data-testid="users-total"]', "1 users")
        b.click("user-new")
        b.fill("username", "alice", '[role="dialog"]')
        b.fill("password", "wonderland", '[role="dialog"]')
        b.fill("traffic_quota", "1000", '[role="dialog"]')
        b.fill("expire_days", "30", '[role="dialog"]')
        b.click("submit")
        b.wait_gone('[role="dialog"]')
        row = '[data-testid="user-row-alice"]'
        b.wait_text(row, "1000")
        b.wait_text(row, "active")
        assert "never" not in b.text_of(row), b.text_of(row)
        # A name that is taken: the API's own error text, in the dialog.
        b.click("user-new")
        b.fill("username", "alice", '[role="dialog"]')
        b.fill("password", "other", '[role="dialog"]')
        b.click("submit")
        b.wait(lambda: "UNIQUE" in b.text_of('[role="dialog"] [data-testid="error"]'), "the unique-name error")
        b.el('[role="dialog"] button[type="button"]').click()
        b.wait_gone('[role="dialog"]')
        b.wait_text('[data-testid="users-total"]', "2 users")
        b.shot("users")

        r = curl_socks(socks_port, "alice", "wonderland", node.port)
        assert r.returncode != 0, f"no node is online yet, but curl got {r.stdout!r}"

        # --- nodes
        b.click("nav-nodes")
        b.tid("nodes-page")
        b.click("node-new")
        d = '[role="dialog"]'
        b.fill("node_id", "node-1", d)
        b.fill("name", "first node", d)
        b.fill("host", "127.0.0.1", d)
        b.fill("port", str(proxy.port), d)
        b.fill("country", "JP", d)
        b.fill("region", "Tokyo", d)
        b.click("submit")
        b.wait_gone(d)
        nrow = '[data-testid="node-row-node-1"]'
        b.wait_text(nrow, "offline")
        b.wait_text(nrow, "Tokyo")
        st, _, body = request(
            port, "POST", "/api/v1/agent/heartbeat",
            {"node_id": "node-1", "online": True, "current_ip": "127.0.0.1", "ip_region": "JP", "connections": 3},
        )
        assert st == 200, body
        st, _, body = request(
            port, "POST", "/api/v1/agent/unlock/report",
            {"node_id": "node-1", "unlocks": {"netflix": {"unlocked": True, "region": "JP"}}},
        )
        assert st == 200, body
        b.driver.refresh()
        b.wait_text(f'{nrow} [data-testid="node-status"]', "online")
        assert b.text_of(f'{nrow} [data-testid="node-heartbeat"]') not in ("", "—")
        b.wait_text(nrow, "3 / 1000")
        b.wait_text(nrow, "netflix (JP)")
        b.tid("node-refresh").click()
        b.wait_text('[data-testid="notice"]', "刷新指令已发送")
        b.shot("nodes")

        # The user made in the console logs in through the SOCKS5 port and reaches the node.
        r = curl_socks(socks_port, "alice", "wonderland", node.port)
        assert r.returncode == 0 and r.stdout == NodeServer.BODY.decode(), (r.returncode, r.stdout, r.stderr)
        r = curl_socks(socks_port, "alice", "not-her-password", node.port)
        assert r.returncode != 0, r.stdout

        # Editing the node: name and weight; the edit form keeps the status.
        b.tid("node-edit").click()
        b.fill("name", "renamed node", d)
        b.fill("weight", "50", d)
        b.click("submit")
        b.wait_gone(d)
        b.wait_text(nrow, "renamed node")
        b.wait_text(f'{nrow} [data-testid="node-status"]', "online")

        # --- a user disabled in the console is refused by the proxy, then deleted
        b.click("nav-users")
        b.el(f'{row} [data-testid="user-edit"]').click()
        b.fill("status", "disabled", d)
        b.fill("traffic_quota", "2000", d)
        b.click("submit")
        b.wait_gone(d)
        b.wait_text(row, "disabled")
        b.wait_text(row, "2000")
        r = curl_socks(socks_port, "alice", "wonderland", node.port)
        assert r.returncode != 0, r.stdout
        b.el(f'{row} [data-testid="user-delete"]').click()
        b.wait_text(d, "alice")
        b.click("submit")
        b.wait_gone(row)
        b.wait_text('[data-testid="notice"]', "删除成功")

        # --- IP-refresh rules
        b.click("nav-rules")
        b.tid("rules-page")
        b.click("rule-new")
        b.fill("trigger_type", "interval", d)
        b.fill("trigger_value", "3600", d)
        b.fill("cooldown", "600", d)
        b.click("submit")
        b.wait_gone(d)
        rule = b.el('[data-testid^="rule-row-"]')
        rid = rule.get_attribute("data-testid")
        rrow = f'[data-testid="{rid}"]'
        b.wait_text(rrow, "interval")
        b.wait_text(rrow, "600")
        b.wait_text(rrow, "yes")
        b.el(f'{rrow} [data-testid="rule-edit"]').click()
        b.el(f'{d} input[name="enabled"]').click()
        b.click("submit")
        b.wait_gone(d)
        b.wait_text(rrow, "no")
        b.shot("rules")
        b.el(f'{rrow} [data-testid="rule-delete"]').click()
        b.click("submit")
        b.wait_gone(rrow)
        b.wait_text("td.empty", "No rules.")

        # --- overview with a node online, then the phone-sized screen
        b.click("nav-overview")
        b.wait_text('[data-testid="stat-online"]', "1")
        b.shot("overview")
        b.driver.set_window_size(390, 844)
        b.click("nav-nodes")
        b.wait_text(f'{nrow} [data-testid="node-status"]', "online")
        width = b.driver.execute_script("return document.documentElement.scrollWidth")
        assert width <= 390, f"page is {width}px wide on a 390px screen"
        b.shot("nodes-phone")
        b.driver.set_window_size(1280, 900)

        # Signing out forgets the credentials.
        b.click("signout")
        b.tid("login-page")
        assert b.driver.execute_script("return sessionStorage.getItem('qv.auth')") is None

        svc.stop()
        ok = True
        print(f"browser test: passed; screenshots in {args.out}")
    finally:
        if browser:
            try:
                browser.quit()
            except Exception:
                pass
        svc.kill()
        node.close()
        proxy.close()
        if not ok and svc.log:
            print("--- service log ---")
            print(svc.log_text()[-6000:])
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True, help="the scheduler executable")
    ap.add_argument("--source", required=True, help="the repository's root (web/dist, configs/)")
    ap.add_argument("--out", required=True, help="folder for the screenshots")
    run(ap.parse_args())


if __name__ == "__main__":
    main()
