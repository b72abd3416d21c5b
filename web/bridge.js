// The window's bridge as the page sees it: window.quorlenBridge (call,
// chooseFolder, saveWav, saveToFolder, openUrl). The shell builds this file
// into the program and runs it at document start in the top frame of every
// page of the window, in the page's own script world. It has no handle on
// the native side: it posts its messages to its own window, where the host
// script (bridge_host.js) picks them up.
(function () {
  'use strict';
  if (window.quorlenBridge) return;
  const TAG = 'quorlen-bridge';
  const pending = new Map();   // id -> {resolve, reject}
  const acks = new Map();      // id -> resolve(continue?)
  let counter = 0;
  const CHUNK_CHARS = 4 * 1024 * 1024;        // Base64 characters per message (multiple of 4)
  const BLOB_SLICE_BYTES = 3 * 1024 * 1024;   // bytes encoded per message (multiple of 3)

  function newId() {
    counter += 1;
    return 'q' + Date.now().toString(36) + '-' + counter + '-' + Math.random().toString(36).slice(2);
  }
  function post(message) { window.postMessage({[TAG]: 'call', message: message}, '*'); }
  function expect(id) {
    return new Promise((resolve, reject) => pending.set(id, {resolve, reject}));
  }
  function nextAck(id) {
    return new Promise((resolve) => acks.set(id, resolve));
  }
  function settle(id, value) {
    const ack = acks.get(id);
    if (ack) { acks.delete(id); ack(false); }
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    entry.resolve(value);
  }
  function acknowledge(id) {
    const ack = acks.get(id);
    if (ack) { acks.delete(id); ack(true); }
  }
  // Answers come from the host script of this very window; whatever another
  // frame posts here is not an answer.
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const d = event.data;
    if (!d || typeof d !== 'object') return;
    if (d[TAG] === 'settle') settle(d.id, d.value);
    else if (d[TAG] === 'ack') acknowledge(d.id);
  });
  function sliceToBase64(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const text = String(reader.result);
        resolve(text.slice(text.indexOf(',') + 1));
      };
      reader.onerror = () => reject(reader.error || new Error('cannot read the data'));
      reader.readAsDataURL(blob);
    });
  }

  function simpleCall(name, args) {
    const id = newId();
    const result = expect(id);
    try {
      post({id: id, op: 'call', name: String(name), args: args});
    } catch (e) {
      pending.delete(id);
      return Promise.reject(e);
    }
    return result;
  }

  // Sends the file in pieces under one request id for `operation`
  // ('save_wav' or 'save_to_folder'); `place` is its directory or folder.
  async function upload(operation, filename, data, place, options) {
    const onProgress = options && typeof options.onProgress === 'function' ? options.onProgress : null;
    const id = newId();
    const result = expect(id);
    let blob = null;
    let invalid = null;
    if (typeof data === 'string') {
      // sent as it is
    } else if (data instanceof Blob) {
      blob = data;
    } else if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
      blob = new Blob([data]);
    } else {
      invalid = 'base64_data must be text';
    }
    try {
      const begin = {id: id, op: 'begin', name: operation, args: [filename, place === undefined ? null : place]};
      if (invalid) begin.invalid = invalid;
      let ack = nextAck(id);
      post(begin);
      if (!(await ack)) return result;
      if (!invalid) {
        const total = blob ? blob.size : data.length;
        const step = blob ? BLOB_SLICE_BYTES : CHUNK_CHARS;
        for (let offset = 0; offset < total; offset += step) {
          const piece = blob ? await sliceToBase64(blob.slice(offset, offset + step))
                             : data.slice(offset, offset + step);
          ack = nextAck(id);
          post({id: id, op: 'chunk', data: piece});
          if (!(await ack)) return result;
          if (onProgress) onProgress(Math.min(offset + step, total), total);
        }
      }
      post({id: id, op: 'end'});
    } catch (e) {
      pending.delete(id);
      acks.delete(id);
      try { post({id: id, op: 'abort'}); } catch (ignored) {}
      throw e;
    }
    return result;
  }

  const bridge = {
    call(name, ...args) {
      if (name === 'save_wav' || name === 'save_to_folder') return upload(name, args[0], args[1], args[2]);
      return simpleCall(name, args);
    },
    chooseFolder() { return simpleCall('choose_folder', []); },
    saveWav(filename, data, directory, options) { return upload('save_wav', filename, data, directory, options); },
    // Into a folder chosen with chooseFolder, without a dialog; a name
    // already taken there gets a number.
    saveToFolder(filename, data, folder, options) { return upload('save_to_folder', filename, data, folder, options); },
    openUrl(url) { return simpleCall('open_url', [url]); },
  };
  Object.defineProperty(window, 'quorlenBridge', {value: Object.freeze(bridge), writable: false, configurable: false});
})();
