#!/usr/bin/env python3
"""The quick-scan program's settings page in headless Chromium, driven through selenium.

Started by webpage_test with the address the program opened (token included) and what it
put on the device; it checks what a browser shows and refuses, and does as a user would:
saves a template, copies the ticked scans into a folder and sends one by e-mail. What
those leave in the store, the folder and the mail sink is judged by the caller. A page
of another origin (a second loopback server) posts a template form, and requests with
another Host, without Origin or without the session are made by hand; each must get 403.
Each failed check is printed; the exit status is the number of failures.
"""
import argparse
import http.client
import http.server
import json
import tempfile
import threading
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def body_text(d):
    return d.find_element(By.TAG_NAME, "body").text


def notice(d):
    """The notice of the page a form brought back, or that page's whole text."""
    WebDriverWait(d, 100).until(lambda x: x.find_elements(By.ID, "notice") or "Forbidden" in body_text(x)
                                or x.find_elements(By.TAG_NAME, "pre"))
    found = d.find_elements(By.ID, "notice")
    return found[0].text if found else body_text(d)


def replaced(element):
    """True once the element's document is gone. While the new page comes in, the driver
    may answer that the node belongs to no document instead of calling it stale: both mean
    the old page went."""
    def predicate(_):
        try:
            element.is_enabled()
            return False
        except WebDriverException:
            return True
    return predicate


def press(d, button_id):
    """Clicks a form's button and waits until its page has been replaced, so that the
    notice read next is the new page's, not the one still shown."""
    page = d.find_element(By.TAG_NAME, "html")
    d.find_element(By.ID, button_id).click()
    WebDriverWait(d, 100).until(replaced(page))


def tick(d, values):
    for box in d.find_elements(By.CSS_SELECTOR, "#scans input[name=row]"):
        if box.get_attribute("value").split(":", 2)[2] in values and not box.is_selected():
            box.click()


def fill(d, css, text):
    field = d.find_element(By.CSS_SELECTOR, css)
    field.clear()
    field.send_keys(text)


class OtherOrigin(http.server.BaseHTTPRequestHandler):
    """A page of another origin whose form posts a template to the program's page."""
    target = ""

    def do_GET(self):
        page = ('<!DOCTYPE html><html><body><form id="f" method="post" action="%s/template">'
                '<input name="name" value="Evil"><input name="format" value="2">'
                '<input name="resolution" value="0"><input name="type" value="0">'
                '<input name="size" value="20"><input name="sides" value="0">'
                '</form><script>document.getElementById("f").submit()</script></body></html>'
                % self.target)
        data = page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def raw(port, method, path, headers, body=""):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    for k, v in headers.items():
        c.putheader(k, v)
    data = body.encode()
    if method == "POST":
        c.putheader("Content-Length", str(len(data)))
    c.endheaders(data if method == "POST" else None)
    status = c.getresponse().status
    c.close()
    return status


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--names", required=True, help="JSON list of the scans, newest first")
    p.add_argument("--copy-folder", required=True)
    p.add_argument("--send", required=True, help="the scan to send")
    p.add_argument("--to", required=True)
    a = p.parse_args()
    names = json.loads(a.names)
    u = urllib.parse.urlsplit(a.address)
    origin = "%s://%s" % (u.scheme, u.netloc)
    port = u.port

    opts = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-proxy-server", "--user-data-dir=" + tempfile.mkdtemp(prefix="bsq-chromium-")):
        opts.add_argument(arg)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        d.set_page_load_timeout(120)
        # Without the token, or with a wrong one: 403.
        d.get(origin + "/")
        check("Forbidden" in body_text(d), "the page without a token was served: " + body_text(d))
        d.get(origin + "/?token=" + "0" * 64)
        check("Forbidden" in body_text(d), "a wrong token was taken")

        d.get(a.address)
        check(d.current_url == origin + "/", "the token stayed in the address bar: " + d.current_url)
        shown = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#scans li.scan .name")]
        check(shown == names, "scans shown %s, expected newest first %s" % (shown, names))
        for img in d.find_elements(By.CSS_SELECTOR, "#scans img.thumb"):
            WebDriverWait(d, 30).until(lambda x: x.execute_script("return arguments[0].complete", img))
            size = d.execute_script("return [arguments[0].naturalWidth, arguments[0].naturalHeight]", img)
            check(size == [70, 90], "a thumbnail did not decode as 70 x 90: %s" % size)

        # A template saved from the page; a name with a space is refused with the sheet's text.
        fill(d, "#template input[name=name]", "Bad name")
        press(d, "template-button")
        shown = notice(d)
        check("Spaces are not valid" in shown, "a name with a space: " + shown)
        fill(d, "#template input[name=name]", "Invoices")
        Select(d.find_element(By.CSS_SELECTOR, "#template select[name=format]")).select_by_value("3")
        Select(d.find_element(By.CSS_SELECTOR, "#template select[name=resolution]")).select_by_value("2")
        press(d, "template-button")
        check(notice(d) == "Template Invoices saved.", "template: " + notice(d))

        # Copy to Folder with every scan ticked; nothing ticked is refused.
        fill(d, "#copy input[name=base]", "Memo")
        fill(d, "#copy input[name=folder]", a.copy_folder)
        press(d, "copy-button")
        check(notice(d) == "Tick at least one scan.", "a copy of nothing: " + notice(d))
        tick(d, names)
        fill(d, "#copy input[name=base]", "Memo")
        fill(d, "#copy input[name=folder]", a.copy_folder)
        press(d, "copy-button")
        check(notice(d).startswith("Copied %d scans" % len(names)), "copy: " + notice(d))

        # Scan to Email with one scan ticked.
        tick(d, [a.send])
        fill(d, "#send input[name=attachment]", "Page")
        fill(d, "#send input[name=to]", a.to)
        fill(d, "#send input[name=subject]", "From the page <b>")
        fill(d, "#send textarea[name=message]", "Sent through the browser")
        press(d, "send-button")
        check(notice(d) == "Sent to %s." % a.to, "send: " + notice(d))
        # The subject came back as text, never as markup.
        check(not d.find_elements(By.CSS_SELECTOR, "#notice b"), "text became markup")

        session = d.get_cookie("bsq_session")
        check(session is not None and session.get("httpOnly") and session.get("sameSite") == "Strict",
              "the session cookie: %s" % session)
        cookie = "bsq_session=" + (session or {}).get("value", "")

        # A page of another origin posts a form with the session's cookie: 403.
        OtherOrigin.target = origin
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherOrigin)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        d.get("http://127.0.0.1:%d/" % other.server_address[1])
        WebDriverWait(d, 30).until(lambda x: x.current_url.startswith(origin))
        check("Forbidden" in body_text(d), "a form from another origin was taken: " + body_text(d))
        other.shutdown()

        form = "name=Evil&format=2&resolution=0&type=0&size=20&sides=0"
        post = {"Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"}
        cases = [
            ("GET with another host name", "GET", {"Host": "rebound.example:%d" % port, "Cookie": cookie}),
            ("POST with another host name", "POST", dict(post, Host="rebound.example:%d" % port, Origin=origin)),
            ("POST without Origin", "POST", dict(post, Host=u.netloc)),
            ("POST from another origin", "POST", dict(post, Host=u.netloc, Origin="http://127.0.0.1:1")),
            ("POST without the session", "POST", {"Host": u.netloc, "Origin": origin,
                                                  "Content-Type": "application/x-www-form-urlencoded"}),
            ("GET without the session", "GET", {"Host": u.netloc}),
        ]
        for what, method, headers in cases:
            status = raw(port, method, "/template" if method == "POST" else "/", headers, form)
            check(status == 403, "%s: %d" % (what, status))
        check(raw(port, "GET", "/", {"Host": u.netloc, "Cookie": cookie}) == 200, "the session's own GET")
    finally:
        d.quit()
    return len(failures)


if __name__ == "__main__":
    raise SystemExit(main())
