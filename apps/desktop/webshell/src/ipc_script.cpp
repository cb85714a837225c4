/*
 * Builds the JavaScript that gives a page its window.__WEBSHELL__ object, with the invoke key and
 * the endpoint written in as string literals. In the page, invoke() sends a call and settles its
 * promise from the response, while deliver() passes native messages to callbacks registered
 * through transformCallback().
 */
#include "internal.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::webshell::detail {

// The page side of the command channel. Calls are POSTs to the ipc scheme: the reply is read as
// a response body (JSON or bytes), never evaluated as script, so its size does not matter. The
// invoke key lives only in this closure. Events come the other way, through `deliver`.
std::string channel_script(std::string_view invoke_key, std::string_view ipc_endpoint) {
  // The script puts no quotes around either value, so append_escaped() has to supply them along
  // with the escapes. Pasting the raw text instead would let a quote or backslash break the
  // script.
  std::string key_literal;
  common::json::append_escaped(key_literal, invoke_key);
  std::string endpoint_literal;
  common::json::append_escaped(endpoint_literal, ipc_endpoint);
  // The header and handler names in this text repeat kInvokeKeyHeader, kReplyHeader and
  // kReplyReadHandler, and must change with them. The key is set after the caller's headers, so it
  // replaces one of the same name. A response without a reply number gives Number(null), which is
  // 0, and no word is sent back. A callback's exception is rethrown from a timer, so the rest of
  // its batch still runs. A response that is not ok rejects with its decoded body.
  return R"JS((function () {
  "use strict";
  if (window.__WEBSHELL__) return;
  var KEY = )JS" + key_literal + R"JS(;
  var ENDPOINT = )JS" + endpoint_literal + R"JS(;
  // Taken now, before any page script runs: the page's word that it has read a reply whose
  // room the native side keeps until then.
  var handlers = window.webkit && window.webkit.messageHandlers;
  var replyRead = handlers && handlers.webshellReplyRead;
  var callbacks = new Map();
  var nextCallback = 1;
  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, value) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.fn(value); } catch (e) { setTimeout(function () { throw e; }); }
  }
  // Native events arrive as batches: a JSON array of callback id and message pairs, in order.
  // Read as JSON, a message is the object its text spells, nothing a script could make of it.
  function deliver(batch) {
    var items = JSON.parse(batch);
    for (var i = 0; i + 1 < items.length; i += 2) runCallback(items[i], items[i + 1]);
  }
  function invoke(cmd, args, options) {
    var headers = new Headers((options && options.headers) || {});
    headers.set("Webshell-Invoke-Key", KEY);
    var body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers.set("Content-Type", "application/octet-stream");
      body = args;
    } else {
      headers.set("Content-Type", "application/json");
      body = JSON.stringify(args === undefined ? {} : args);
    }
    return fetch(ENDPOINT + encodeURIComponent(cmd), { method: "POST", headers: headers, body: body })
      .then(function (response) {
        var type = response.headers.get("Content-Type") || "";
        var number = Number(response.headers.get("Webshell-Reply"));
        var read = type.indexOf("application/json") === 0 ? response.json() : response.arrayBuffer();
        if (number && replyRead) {
          read = read.then(function (value) {
            try { replyRead.postMessage(number).catch(function () {}); } catch (e) {}
            return value;
          }, function (error) {
            // A reply written while it is read ends in a read error when it fails part-way; the
            // shell's answer to the word that it is done with is then the call's failure.
            var asked;
            try { asked = replyRead.postMessage(number); } catch (e) { throw error; }
            return asked.then(function (failure) {
              throw failure === null || failure === undefined ? error : failure;
            }, function () { throw error; });
          });
        }
        return read.then(function (value) {
          if (!response.ok) throw value;
          return value;
        });
      });
  }
  Object.defineProperty(window, "__WEBSHELL__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
      deliver: deliver
    }),
    writable: false,
    configurable: false
  });
})();)JS";
}

}  // namespace zelk::webshell::detail
