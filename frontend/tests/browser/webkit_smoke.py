#!/usr/bin/env python3
"""Loads a page in a WebKitGTK web view the way the program's shell does (the
bridge key injected by a user script at document start), waits until an element
shows the expected text, and saves a snapshot.

usage: webkit_smoke.py URL KEY LABEL SELECTOR EXPECTED PNG [TIMEOUT_S] [REPORT_JS]
An element without text reads as "(element)". REPORT_JS, when given, is
evaluated once the text appeared or the time ran out, and its value printed on
one line "REPORT <value>" (a promise is awaited). WEBKIT_WINDOW=WxH sizes the
window (default 1180x780, the main window's).
Exit status 0 when the text appeared, 1 otherwise (the last text is printed).
"""
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


def main() -> int:
    url, key, label, selector, expected, png = sys.argv[1:7]
    timeout_s = float(sys.argv[7]) if len(sys.argv) > 7 else 20.0
    report_js = sys.argv[8] if len(sys.argv) > 8 else None
    result = {"ok": False, "last": ""}

    manager = WebKit2.UserContentManager()
    source = "window.__TR_BRIDGE__ = %s;" % json.dumps({"key": key, "label": label})
    manager.add_script(WebKit2.UserScript(
        source, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    view.get_settings().set_enable_write_console_messages_to_stdout(True)
    window = Gtk.Window(title="Tovak Remote")
    width, height = (int(v) for v in os.environ.get("WEBKIT_WINDOW", "1180x780").split("x"))
    window.set_default_size(width, height)
    window.add(view)
    window.show_all()

    def finish(ok: bool) -> None:
        result["ok"] = ok
        Gtk.main_quit()

    def reported(v, res, ok):
        try:
            value = v.call_async_javascript_function_finish(res)
            print("REPORT " + (value.to_string() if value is not None else "null"), flush=True)
        except GLib.Error as e:
            print("REPORT error: " + e.message, flush=True)
        finish(ok)

    def done(ok: bool) -> None:
        if result.get("finishing"):
            return
        result["finishing"] = True
        if report_js is None:
            finish(ok)
            return
        view.call_async_javascript_function(
            "return JSON.stringify(await (async () => { %s })());" % report_js, -1, None, None, None, None,
            lambda v, res: reported(v, res, ok))

    def saved(v, res):
        try:
            surface = v.get_snapshot_finish(res)
            surface.write_to_png(png)
        except Exception as e:  # the page passed; a missing snapshot is only reported
            print("snapshot failed:", e, file=sys.stderr)
        done(True)

    def evaluated(v, res):
        try:
            text = v.evaluate_javascript_finish(res).to_string()
        except GLib.Error as e:
            text = "error: " + e.message
        result["last"] = text
        if expected in text and not result.get("snapping"):
            result["snapping"] = True
            v.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, saved)

    script = "(() => { const e = document.querySelector(%s); return e ? (e.textContent || '(element)') : ''; })()" % json.dumps(
        selector)

    def poll() -> bool:
        view.evaluate_javascript(script, -1, None, None, None, evaluated)
        return True

    GLib.timeout_add(250, poll)
    GLib.timeout_add(int(timeout_s * 1000), lambda: done(False))
    view.load_uri(url)
    Gtk.main()
    if not result["ok"]:
        print("expected %r, last text %r" % (expected, result["last"]), file=sys.stderr)
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
