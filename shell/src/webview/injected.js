// Runs at the start of every document inside the shell: marks the page as hosted by the app,
// gives it the window.ipc bridge and claims a thin band along each viewport edge for resizing.
(function () {
  'use strict';
  var EDGE = 6;
  var CURSORS = {
    n: 'ns-resize', s: 'ns-resize',
    e: 'ew-resize', w: 'ew-resize',
    ne: 'nesw-resize', sw: 'nesw-resize',
    nw: 'nwse-resize', se: 'nwse-resize'
  };
  // WebView2 carries page messages through window.chrome.webview, WebKitGTK through the
  // script message handler the GTK shell registers.
  var channel = window.chrome && window.chrome.webview
    ? window.chrome.webview
    : window.webkit.messageHandlers.corvane;
  var ipc = Object.freeze({
    postMessage: function (text) {
      channel.postMessage(String(text));
    }
  });
  Object.defineProperty(window, 'ipc', {
    value: ipc, writable: false, configurable: false, enumerable: false
  });
  window.__corvaneApp = true;
  // The shell shows the notifications of agents' requests itself (the page asks for them with
  // "ask-notice:"): GTK's with Allow and Deny, Windows' as a balloon whose click opens the chat.
  window.__corvaneAskNotices = true;

  function markRoot() {
    var root = document.documentElement;
    if (root) root.classList.add('app');
  }
  markRoot();
  document.addEventListener('DOMContentLoaded', markRoot);

  // North wins over south and west over east when the viewport is narrower than two bands.
  function direction(x, y) {
    var vertical = y < EDGE ? 'n' : (y > window.innerHeight - EDGE ? 's' : '');
    var horizontal = x < EDGE ? 'w' : (x > window.innerWidth - EDGE ? 'e' : '');
    return vertical + horizontal;
  }

  var cursorSet = false;
  window.addEventListener('mousemove', function (event) {
    var root = document.documentElement;
    if (!root) return;
    var edge = direction(event.clientX, event.clientY);
    if (edge) {
      root.style.cursor = CURSORS[edge];
      cursorSet = true;
    } else if (cursorSet) {
      root.style.cursor = '';
      cursorSet = false;
    }
  }, true);

  window.addEventListener('mousedown', function (event) {
    if (event.button !== 0) return;
    var edge = direction(event.clientX, event.clientY);
    if (!edge) return;
    event.preventDefault();
    event.stopPropagation();
    ipc.postMessage('resize:' + edge);
  }, true);
})();
