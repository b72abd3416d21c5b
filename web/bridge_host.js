// The bridge's host side in the page. The shell builds this file into the
// program and runs it at document start in the top frame only, in the
// bridge's own script world, the one world that holds the message handler:
// no script of a page, and nothing in any inner frame, can reach the
// handler. It passes on what the page script of this same window posts
// (bridge.js), and carries the answers back.
(function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quorlen;
  if (!channel || window.quorlenBridge) return;
  const TAG = 'quorlen-bridge';
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;  // another frame's window: refused
    const d = event.data;
    if (!d || typeof d !== 'object' || d[TAG] !== 'call' || !d.message || typeof d.message !== 'object') return;
    // The document's own address, as this world sees it (no page script can
    // change it), goes with every message.
    channel.postMessage(Object.assign({}, d.message, {page: String(location.href)}));
  });
  function answer(kind, id, value) { window.postMessage({[TAG]: kind, id: id, value: value}, '*'); }
  window.quorlenBridge = Object.freeze({
    _settle(id, value) { answer('settle', id, value); },
    _ack(id) { answer('ack', id); },
  });
})();
