import { describe, expect, it, vi } from 'vitest';
import { shellBridge } from '../../src/bridge';
import { menuEvents, readMenuChoice, requestShow, syncAppMenu } from '../../src/menu';

function fakeWindow(reply: (m: unknown) => unknown) {
  const posted: unknown[] = [];
  const w = {
    webkit: { messageHandlers: { ipc: { postMessage: (m: unknown) => (posted.push(m), Promise.resolve(reply(m))) } } },
  } as Record<string, unknown>;
  return { w, posted };
}

describe('bridge', () => {
  it('sends invoke and show_window messages and reads the replies', async () => {
    const { w, posted } = fakeWindow((m) =>
      (m as { command?: string }).command === 'card_panel'
        ? { ok: true, value: { kind: 'noReader' } }
        : (m as { command?: string }).command === 'pick_pdf'
          ? { ok: true, value: null }
          : (m as { kind: string }).kind === 'show_window'
            ? { ok: true, value: null }
            : { ok: false, error: { code: 'noCard', message: 'no card in the reader' } },
    );
    const bridge = shellBridge(w as never);
    await expect(bridge.invoke('card_panel')).resolves.toEqual({ kind: 'noReader' });
    await expect(bridge.invoke('pick_pdf')).resolves.toBeNull();
    await expect(bridge.invoke('check_pin_attempts')).rejects.toEqual({ code: 'noCard', message: 'no card in the reader' });
    await bridge.showWindow();
    expect(posted).toEqual([
      { kind: 'invoke', command: 'card_panel', args: {} },
      { kind: 'invoke', command: 'pick_pdf', args: {} },
      { kind: 'invoke', command: 'check_pin_attempts', args: {} },
      { kind: 'show_window' },
    ]);
  });

  it('reads the text form of the replies with their members in the order the shell wrote them', async () => {
    const texts: Record<string, string> = {
      pin_attempts: '{"ok":true,"value":{"remaining":3,"max":3,"blocked":false}}',
      card_status:
        '{"ok":true,"value":{"readers":[{"name":"R","cardPresent":true}],"card":{"kind":"ready","reader":"R","version":"v4"}}}',
      open_signed_pdf: '{"ok":false,"error":{"code":"nothingSigned","message":"no signed PDF to open"}}',
      sign_pdf: '{"ok":false,"error":{"code":"wrongPin","message":"wrong PIN; 2 attempts left","remaining":2}}',
    };
    const { w } = fakeWindow((m) => texts[(m as { command: string }).command]);
    const bridge = shellBridge(w as never);
    const seen = async (command: string) => {
      try {
        return { ok: true, value: await bridge.invoke(command) };
      } catch (error) {
        return { ok: false, error };
      }
    };
    for (const [command, text] of Object.entries(texts)) expect(JSON.stringify(await seen(command))).toBe(text);
  });

  it('rejects when there is no channel or the reply is not one', async () => {
    await expect(shellBridge({} as never).invoke('card_panel')).rejects.toBeTypeOf('string');
    const { w } = fakeWindow(() => 42);
    await expect(shellBridge(w as never).invoke('card_panel')).rejects.toBeTypeOf('string');
  });

  it('fans events out to listeners until they unsubscribe', () => {
    const { w } = fakeWindow(() => null);
    const bridge = shellBridge(w as never);
    const seen = vi.fn();
    const off = menuEvents(bridge)(seen);
    const emit = w.__ovekEvent as (n: string, p: unknown) => void;
    emit('app-menu', { kind: 'locale', value: 'en' });
    emit('other', { kind: 'openSettings' });
    emit('app-menu', { kind: 'nonsense' });
    off();
    emit('app-menu', { kind: 'openSettings' });
    expect(seen.mock.calls).toEqual([[{ kind: 'locale', value: 'en' }]]);
  });
});

describe('menu', () => {
  it.each([
    [{ kind: 'locale', value: 'en' }, { kind: 'locale', value: 'en' }],
    ['{"kind":"openSettings"}', { kind: 'openSettings' }],
    ['update.check', { kind: 'checkForUpdates' }],
    ['locale.es', { kind: 'locale', value: 'es' }],
    [{ kind: 'locale', value: 'fr' }, null],
    [{ kind: 'quit' }, null],
    ['about', null],
    [null, null],
  ])('reads %j', (payload, expected) => {
    expect(readMenuChoice(payload)).toEqual(expected);
  });

  it('syncs the 20 labels of the current language and ignores failures', async () => {
    const invoke = vi.fn().mockRejectedValue('menu failed');
    syncAppMenu({ invoke, listen: () => () => {}, showWindow: async () => {} }, 'en', 'dark');
    const [command, args] = invoke.mock.calls[0];
    expect(command).toBe('sync_app_menu');
    expect(args.locale).toBe('en');
    expect(args.theme).toBe('dark');
    expect(Object.keys(args.labels)).toHaveLength(20);
    expect(args.labels.quit).toBe('Quit Ovek');
    expect(args.labels.closeWindow).toBe('Close Window');
  });

  it('asks to show the window once: after two frames or 100 ms, whichever is first', () => {
    const showWindow = vi.fn().mockResolvedValue(undefined);
    const bridge = { invoke: vi.fn(), listen: () => () => {}, showWindow };
    const frames: (() => void)[] = [];
    let timer: (() => void) | null = null;
    requestShow(bridge, (cb) => frames.push(cb), (cb, ms) => {
      expect(ms).toBe(100);
      timer = cb;
    });
    frames.shift()!();
    expect(showWindow).not.toHaveBeenCalled();
    frames.shift()!();
    expect(showWindow).toHaveBeenCalledTimes(1);
    timer!();
    expect(showWindow).toHaveBeenCalledTimes(1);
  });
});
