#!/usr/bin/python3
"""Loads a page holding the ukeyplug element in QtWebKit and calls its methods.

Usage: qtwebkit_page.py CALLS.json RESULTS.json
CALLS is a list of [method, [arguments...]]; the method "()" calls the element
itself. RESULTS gets one object per call: {"type": typeof answer, "value": answer}
or {"error": text of the exception}. The plug-in is found through
QTWEBKIT_PLUGIN_PATH; this runs under xvfb-run.
"""
import json
import sys

from PyQt5.QtCore import QTimer, QUrl
from PyQt5.QtWebKit import QWebSettings
from PyQt5.QtWebKitWidgets import QWebView
from PyQt5.QtWidgets import QApplication

PAGE = """<html><body>
<embed id="p" type="application/ukeyplug" width="1" height="1">
</body></html>"""


def call_source(method, args):
    target = "p" if method == "()" else "p." + method
    return """(function() {
  var p = document.getElementById('p');
  try {
    var r = %s(%s);
    return JSON.stringify({type: typeof r, value: r});
  } catch (e) {
    return JSON.stringify({error: String(e)});
  }
})()""" % (target, ", ".join(json.dumps(a) for a in args))


def main():
    calls = json.load(open(sys.argv[1]))
    app = QApplication(sys.argv[:1])
    settings = QWebSettings.globalSettings()
    settings.setAttribute(QWebSettings.PluginsEnabled, True)
    settings.setAttribute(QWebSettings.JavascriptEnabled, True)
    view = QWebView()
    results = []
    done = []

    def loaded(ok):
        frame = view.page().mainFrame()
        for method, args in calls:
            text = frame.evaluateJavaScript(call_source(method, args))
            results.append(json.loads(text) if isinstance(text, str) else {"error": "no answer"})
        with open(sys.argv[2], "w") as out:
            json.dump({"loaded": ok, "results": results}, out)
        done.append(True)
        app.quit()

    view.loadFinished.connect(loaded)
    view.setHtml(PAGE, QUrl("file:///"))
    # The load may finish inside setHtml already, before a loop runs.
    if not done:
        # Never hang a test run.
        QTimer.singleShot(60000, app.quit)
        app.exec_()
    sys.stdout.flush()


if __name__ == "__main__":
    main()
