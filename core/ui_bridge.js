// window.pelko: how a workspace page talks to its host (the desktop's interface or the phone
// application). Compiled into the core and put into every page the core hands out.
(function () {
  'use strict';
  // A page that receives the script twice keeps its first bridge.
  if (window.pelko) return;

  var pending = Object.create(null); // request number -> {resolve, reject}
  var listeners = Object.create(null); // event name -> callbacks in registration order
  var counter = 0;
  var native = window.PelkoNative;

  function post(message) {
    if (native) native.postMessage(JSON.stringify(message));
    else window.parent.postMessage(message, '*');
  }

  function call(method, params) {
    counter += 1;
    var id = counter;
    return new Promise(function (resolve, reject) {
      pending[id] = { resolve: resolve, reject: reject };
      post({ pelko: 1, id: id, method: method, params: params || {} });
    });
  }

  function receive(message) {
    if (!message || typeof message !== 'object') return;
    var entry = message.id ? pending[message.id] : undefined;
    if (entry) {
      delete pending[message.id];
      if (message.error) entry.reject(new Error(String(message.error)));
      else entry.resolve(message.result);
      return;
    }
    if (!message.event) return;
    var callbacks = (listeners[message.event] || []).slice();
    for (var i = 0; i < callbacks.length; i += 1) {
      try {
        callbacks[i](message.data);
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Only the frame that embeds the page may speak for the host (the page itself when it is
  // the top document): a sibling frame's messages never reach the bridge. A top document also
  // hears its own requests and reports; those carry a method, which replies and pushes never do.
  window.addEventListener('message', function (event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (data && data.pelko && !('method' in data)) receive(data);
  });

  function report(message) {
    post({ pelko: 1, method: 'error', params: { message: message } });
  }
  window.addEventListener('error', function (event) {
    report(event.message || String(event));
  });
  window.addEventListener('unhandledrejection', function (event) {
    report(String(event.reason));
  });

  window.pelko = {
    state: function () { return call('state', {}); },
    send: function (text) { return call('send', { text: String(text) }); },
    point: function () { return call('point', {}); },
    stop: function () { return call('stop', {}); },
    speak: function (text) { return call('speak', { text: String(text) }); },
    listen: function () { return call('listen', {}); },
    on: function (event, callback) {
      (listeners[event] = listeners[event] || []).push(callback);
    },
    _receive: receive,
  };

  if (!window.__pelkoRemote) return;

  // Remote mode: the project's own application, whose requests travel through the host.
  function toBase64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(text) {
    var raw = atob(text || '');
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  window.fetch = async function (input, options) {
    var request = new Request(input, options || {});
    var url = new URL(request.url, location.href);
    if (url.origin !== location.origin) {
      throw new TypeError("Pelko: requête hors de l'application refusée (" + url.href + ')');
    }
    var method = request.method;
    var body = null;
    if (method !== 'GET' && method !== 'HEAD') {
      body = toBase64(new Uint8Array(await request.arrayBuffer()));
    }
    var reply = await call('fetch', {
      method: method,
      path: url.pathname + url.search,
      contentType: request.headers.get('Content-Type'),
      body: body,
    });
    var empty = reply.status === 204 || reply.status === 304;
    return new Response(empty ? null : fromBase64(reply.body), {
      status: reply.status,
      headers: { 'Content-Type': reply.contentType },
    });
  };

  // The page lives inside the application: it must not install a worker of its own.
  if ('serviceWorker' in navigator && navigator.serviceWorker) {
    navigator.serviceWorker.register = function () {
      return Promise.reject(new Error('Pelko: pas de service worker'));
    };
  }
})();
