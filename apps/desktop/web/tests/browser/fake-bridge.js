// Stands in for the shell's command channel: the page's own bridge module talks to it exactly as
// to WebKit's "ipc" message handler. Runs before the page's scripts; window.__fakeConfig is set first.
(() => {
  const config = window.__fakeConfig || {};
  if (!sessionStorage.getItem('__fakeSeeded')) {
    localStorage.clear();
    for (const [k, v] of Object.entries(config.storage || {})) localStorage.setItem(k, v);
    sessionStorage.setItem('__fakeSeeded', '1');
  }
  const ok = (value) => ({ ok: true, value });
  // The shell answers with the text of the reply object, as here.
  const text = (reply) => JSON.stringify(reply);
  const fake = {
    calls: [],
    pending: [],
    shown: 0,
    replies: Object.assign(
      {
        card_panel: ok({ kind: 'noCard', reader: null }),
        sync_app_menu: ok(null),
        check_for_update: ok(null),
        metrics_consent: ok({ available: true, enabled: false, asked: true, managed: false }),
      },
      config.replies || {},
    ),
    set(command, reply) {
      fake.replies[command] = reply;
    },
    count(command) {
      return fake.calls.filter((c) => c.command === command).length;
    },
    last(command) {
      const all = fake.calls.filter((c) => c.command === command);
      return all[all.length - 1];
    },
    held(command) {
      return fake.pending.filter((p) => p.command === command).length;
    },
    // Answers the oldest held call of a command.
    release(command, reply) {
      const i = fake.pending.findIndex((p) => p.command === command);
      if (i < 0) throw new Error(`no held ${command}`);
      const [p] = fake.pending.splice(i, 1);
      p.resolve(text(reply));
    },
    emit(name, payload) {
      if (window.__ovekEvent) window.__ovekEvent(name, payload);
    },
  };
  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(message) {
          if (message.kind === 'show_window') {
            fake.shown++;
            return Promise.resolve(text(ok(null)));
          }
          const command = message.command;
          fake.calls.push({ command, args: JSON.parse(JSON.stringify(message.args)), at: performance.now() });
          const reply = fake.replies[command];
          if (reply === undefined) return Promise.resolve(text({ ok: false, error: `unknown command ${command}` }));
          if (reply.hold) return new Promise((resolve) => fake.pending.push({ command, resolve }));
          return Promise.resolve(text(reply));
        },
      },
    },
  };
})();
