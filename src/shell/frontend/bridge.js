// The page's bridge to the program, installed by the desktop shells before the page's scripts.
// The one definition of `window.velarix`:
//   call(method, args) -> Promise of the method's result (rejected with the program's error)
//   on(event, fn)      -> fn(payload) for every event of that name; returns an unsubscribe
// The transport below is the shell's own: send({method, args}) -> Promise<{result, error}>,
// listen(deliver) with deliver(event, payload).
(function (transport) {
  'use strict';
  if (window.velarix) return;
  const listeners = new Map();
  transport.listen((event, payload) => {
    for (const fn of [...(listeners.get(event) || [])]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  });
  Object.defineProperty(window, 'velarix', {
    configurable: false,
    writable: false,
    value: Object.freeze({
      call(method, args) {
        const request = { method: String(method), args: Array.isArray(args) ? args : [] };
        return transport.send(request).then((reply) => {
          if (reply && reply.error) throw new Error(reply.error);
          return reply ? reply.result ?? null : null;
        });
      },
      on(event, fn) {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(fn);
        return () => {
          const list = listeners.get(event) || [];
          const at = list.indexOf(fn);
          if (at >= 0) list.splice(at, 1);
        };
      },
    }),
  });
})(__VELARIX_TRANSPORT__);
