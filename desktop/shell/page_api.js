// The page API of the desktop program, injected into every page before the
// page's own scripts. It talks to the program over the web channel; the
// program knows which window sent each call, so nothing here names it.
(function () {
  "use strict";
  if (window.__BROLT__) return;

  var bridge = null;
  var waiting = [];
  var pending = new Map();
  var nextId = 1;
  var listeners = new Map();
  var nextListener = 1;

  function whenReady(fn) {
    if (bridge) fn(bridge); else waiting.push(fn);
  }

  function connect() {
    if (typeof qt === "undefined" || !qt.webChannelTransport || typeof QWebChannel === "undefined") {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var b = channel.objects.brolt;
      b.reply.connect(function (id, ok, json) {
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        var value;
        try { value = JSON.parse(json); } catch (e) { value = json; }
        if (ok) p.resolve(value); else p.reject(value);
      });
      b.event.connect(function (name, json) {
        var payload;
        try { payload = JSON.parse(json); } catch (e) { payload = null; }
        var set = listeners.get(name);
        if (!set) return;
        set.forEach(function (cb) {
          try { cb({ event: name, id: 0, payload: payload }); } catch (e) { console.error(e); }
        });
      });
      bridge = b;
      var fns = waiting;
      waiting = [];
      fns.forEach(function (fn) { fn(b); });
    });
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { pending.delete(id); reject(String(e)); return; }
      whenReady(function (b) { b.call(String(cmd), text, id); });
    });
  }

  function listen(event, cb) {
    return invoke("plugin:event|listen", { event: event }).then(function () {
      var key = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(key, cb);
      return function unlisten() {
        var set = listeners.get(event);
        if (set) set.delete(key);
      };
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  function windowCall(op) {
    return function () { return invoke("plugin:window|" + op, {}); };
  }

  // The window's label is known before the channel connects: the program
  // places it on the page at document creation, so the first render already
  // knows which window it is in.
  function ownLabel() {
    if (bridge) return bridge.label;
    return typeof window.__BROLT_WINDOW_LABEL__ === "string" ? window.__BROLT_WINDOW_LABEL__ : null;
  }

  var currentWindow = {
    get label() { return ownLabel(); },
    isVisible: windowCall("is_visible"),
    isMinimized: windowCall("is_minimized"),
    show: windowCall("show"),
    hide: windowCall("hide"),
    minimize: windowCall("minimize"),
    unminimize: windowCall("unminimize"),
    setFocus: windowCall("set_focus"),
    center: windowCall("center"),
    close: windowCall("close"),
    startDragging: windowCall("start_dragging"),
  };

  var api = {
    get label() { return ownLabel(); },
    ready: new Promise(function (resolve) { whenReady(function () { resolve(); }); }),
    invoke: invoke,
    listen: listen,
    emit: emit,
    getCurrentWindow: function () { return currentWindow; },
    deepLink: {
      getCurrent: function () { return invoke("plugin:deep-link|get_current", {}); },
      onOpenUrl: function (cb) {
        return listen("deep-link://new-url", function (e) { cb(e.payload); });
      },
    },
    opener: {
      openUrl: function (url) { return invoke("plugin:opener|open_url", { url: String(url) }); },
    },
  };

  // Links meant for a new window, or clicked with Ctrl or Shift, open in the
  // system's browser instead of replacing the page.
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    api.opener.openUrl(url.href);
  }, true);

  // A drag area marked data-drag-region moves the frameless window.
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0) return;
    var el = e.target && e.target.closest ? e.target.closest("[data-drag-region]") : null;
    if (el && !(e.target.closest("button, a, input, select, textarea"))) {
      currentWindow.startDragging();
    }
  });

  Object.defineProperty(window, "__BROLT__", { value: Object.freeze(api), writable: false, configurable: false });
  Object.defineProperty(window, "__invoke", { value: invoke, writable: false, configurable: false });
  connect();
})();
