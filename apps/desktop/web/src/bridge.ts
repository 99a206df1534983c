// The only module that speaks to the shell's command channel. Everything else goes through
// the Bridge interface, so tests can hand the page another one.

export type Unsubscribe = () => void;

export interface Bridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Unsubscribe;
  showWindow(): Promise<void>;
}

interface Channel {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

type EventSink = (name: string, payload: unknown) => void;
type ShellWindow = Window & {
  webkit?: { messageHandlers?: { ipc?: Channel } };
  __ovekEvent?: EventSink;
};

const NO_CHANNEL = 'the command channel is not available';

function readReply(reply: unknown): unknown {
  // The shell answers with the text of a JSON object, whose members keep the order in which
  // the native side wrote them once parsed; an object is read as well.
  const value = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (value && typeof value === 'object' && 'ok' in value) {
    const r = value as { ok: unknown; value?: unknown; error?: unknown };
    if (r.ok === true) return r.value ?? null;
    if (r.ok === false) throw r.error;
  }
  throw 'malformed reply from the shell';
}

export function shellBridge(w: ShellWindow = window as ShellWindow): Bridge {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  w.__ovekEvent = (name, payload) => {
    for (const handler of [...(listeners.get(name) ?? [])]) {
      try {
        handler(payload);
      } catch (e) {
        console.warn('event handler failed', e);
      }
    }
  };

  async function post(message: unknown): Promise<unknown> {
    const channel = w.webkit?.messageHandlers?.ipc;
    if (!channel) throw NO_CHANNEL;
    return readReply(await channel.postMessage(message));
  }

  return {
    invoke<T>(command: string, args: Record<string, unknown> = {}) {
      return post({ kind: 'invoke', command, args }) as Promise<T>;
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
    async showWindow() {
      await post({ kind: 'show_window' });
    },
  };
}
