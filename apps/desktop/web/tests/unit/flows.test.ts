import { describe, expect, it } from 'vitest';
import type { Bridge } from '../../src/bridge';
import { settingsFlow, switchView } from '../../src/settings/flow';
import { updateBanner, updateFlow } from '../../src/update/flow';

// A bridge whose every call waits until the test answers it.
function heldBridge() {
  const calls: { command: string; args: unknown; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const bridge: Bridge = {
    invoke: (command, args) => new Promise((resolve, reject) => calls.push({ command, args, resolve, reject })) as never,
    listen: () => () => {},
    showWindow: async () => {},
  };
  return { bridge, calls };
}
const settle = () => new Promise((r) => setTimeout(r, 0));
const info = (version: string) => ({ version, currentVersion: '1.0.0' });

describe('update dialog', () => {
  it('starts one check for two quick menu choices', async () => {
    const { bridge, calls } = heldBridge();
    const flow = updateFlow(bridge);
    flow.menuCheck();
    flow.menuCheck();
    expect(calls.map((c) => c.command)).toEqual(['check_for_update']);
    calls[0].resolve(null);
    await settle();
    expect(flow.get()).toEqual({ kind: 'upToDate' });
  });

  it('drops the answer of a check made before the dialog was closed and reopened', async () => {
    const { bridge, calls } = heldBridge();
    const flow = updateFlow(bridge);
    flow.menuCheck();
    flow.close();
    expect(flow.get().kind).toBe('closed');
    flow.menuCheck();
    expect(calls).toHaveLength(2);
    calls[0].resolve(info('2.0.0'));
    await settle();
    expect(flow.get()).toEqual({ kind: 'checking' });
    calls[1].resolve(info('2.1.0'));
    await settle();
    expect(flow.get()).toEqual({ kind: 'available', info: info('2.1.0') });
  });

  it('shows failures, retries, installs and cannot be closed while installing', async () => {
    const { bridge, calls } = heldBridge();
    const flow = updateFlow(bridge);
    flow.menuCheck();
    calls[0].reject({ code: 'updateCheckFailed', message: 'x' });
    await settle();
    expect(flow.get()).toEqual({ kind: 'failed', error: { code: 'updateCheckFailed', message: 'x' } });
    flow.retry();
    calls[1].resolve(info('2.0.0'));
    await settle();
    flow.install();
    expect(calls[2].command).toBe('install_update');
    expect(flow.get().kind).toBe('installing');
    flow.close();
    flow.menuCheck();
    expect(flow.get().kind).toBe('installing');
    expect(calls).toHaveLength(3);
    calls[2].reject({ code: 'noPendingUpdate', message: 'x' });
    await settle();
    expect(flow.get()).toEqual({ kind: 'failed', error: { code: 'noPendingUpdate', message: 'x' } });
    flow.close();
    flow.menuCheck();
    expect(calls).toHaveLength(4);
  });

  it('keeps the banner hidden on no update or a failed check, and shows install failures', async () => {
    for (const answer of [null, 'fail'] as const) {
      const { bridge, calls } = heldBridge();
      const banner = updateBanner(bridge);
      banner.start();
      banner.start();
      expect(calls).toHaveLength(1);
      if (answer === 'fail') calls[0].reject({ code: 'updateCheckFailed', message: 'x' });
      else calls[0].resolve(answer);
      await settle();
      expect(banner.get().kind).toBe('hidden');
    }
    const { bridge, calls } = heldBridge();
    const banner = updateBanner(bridge);
    banner.start();
    calls[0].resolve(info('3.0.0'));
    await settle();
    expect(banner.get()).toEqual({ kind: 'available', info: info('3.0.0') });
    banner.install();
    banner.hide();
    expect(banner.get().kind).toBe('installing');
    calls[1].reject({ code: 'updateInstallFailed', message: 'x' });
    await settle();
    expect(banner.get().kind).toBe('installFailed');
    banner.hide();
    expect(banner.get().kind).toBe('hidden');
  });
});

describe('settings dialog', () => {
  const consent = (over = {}) => ({ available: true, enabled: false, asked: true, managed: false, ...over });

  it('sends one request for two quick toggles and shows the reply', async () => {
    const { bridge, calls } = heldBridge();
    const flow = settingsFlow(bridge);
    flow.open();
    expect(switchView(flow.get())).toEqual({ on: false, disabled: true });
    calls[0].resolve(consent());
    await settle();
    flow.toggle(true);
    flow.toggle(false);
    expect(calls.map((c) => [c.command, c.args])).toEqual([
      ['metrics_consent', undefined],
      ['set_metrics_consent', { enabled: true }],
    ]);
    expect(switchView(flow.get()).disabled).toBe(true);
    flow.close();
    expect(flow.get().kind).toBe('open');
    calls[1].resolve(consent({ enabled: true }));
    await settle();
    expect(switchView(flow.get())).toEqual({ on: true, disabled: false });
  });

  it('restores the previous consent with the error when saving fails', async () => {
    const { bridge, calls } = heldBridge();
    const flow = settingsFlow(bridge);
    flow.open();
    calls[0].resolve(consent({ enabled: true }));
    await settle();
    flow.toggle(false);
    calls[1].reject({ code: 'metricsSaveFailed', message: 'x' });
    await settle();
    expect(flow.get()).toEqual({
      kind: 'open', consent: consent({ enabled: true }), saving: false, error: { code: 'metricsSaveFailed', message: 'x' },
    });
  });

  it.each([
    ['managed', { managed: true, enabled: true }],
    ['not available', { available: false, enabled: true }],
  ])('locks the switch off when %s', async (_, over) => {
    const { bridge, calls } = heldBridge();
    const flow = settingsFlow(bridge);
    flow.open();
    calls[0].resolve(consent(over));
    await settle();
    expect(switchView(flow.get())).toEqual({ on: false, disabled: true });
    flow.toggle(false);
    expect(calls).toHaveLength(1);
  });

  it('reloads on an opening that arrives while a choice is being saved', async () => {
    const { bridge, calls } = heldBridge();
    const flow = settingsFlow(bridge);
    flow.open();
    calls[0].resolve(consent());
    await settle();
    flow.toggle(true);
    expect(flow.get()).toMatchObject({ kind: 'open', saving: true });
    flow.open();
    expect(calls.map((c) => c.command)).toEqual(['metrics_consent', 'set_metrics_consent', 'metrics_consent']);
    expect(flow.get().kind).toBe('loading');
    calls[1].resolve(consent({ enabled: true, asked: false }));  // the save's answer comes first: dropped
    await settle();
    expect(flow.get().kind).toBe('loading');
    calls[2].resolve(consent({ enabled: true }));
    await settle();
    expect(flow.get()).toEqual({ kind: 'open', consent: consent({ enabled: true }), saving: false, error: null });
  });

  it('drops a late load after closing and reloads on every opening', async () => {
    const { bridge, calls } = heldBridge();
    const flow = settingsFlow(bridge);
    flow.open();
    flow.close();
    calls[0].resolve(consent());
    await settle();
    expect(flow.get().kind).toBe('closed');
    flow.open();
    calls[1].reject('state not managed');
    await settle();
    expect(flow.get()).toEqual({ kind: 'loadFailed', error: 'state not managed' });
    flow.open();
    expect(calls).toHaveLength(3);
  });
});
