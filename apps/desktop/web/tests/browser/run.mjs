// The page's production build in Debian's Chromium against a fake command channel.
// Usage: node tests/browser/run.mjs --dist DIR --out DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const dist = resolve(arg('--dist', join(here, '../../dist')));
const out = resolve(arg('--out', join(here, '../../browser-artefacts')));
const only = arg('--only', '');
mkdirSync(join(out, 'screenshots'), { recursive: true });
assert.ok(existsSync(join(dist, 'index.html')), `no build in ${dist}`);

const fakeSource = readFileSync(join(here, 'fake-bridge.js'), 'utf8');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// ---- a static server for the build, on a port of its own ----
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.txt': 'text/plain' };
const server = createServer((req, res) => {
  let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (path === '/') path = '/index.html';
  const file = normalize(join(dist, path));
  if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
    res.writeHead(404, { 'content-type': 'text/html' });
    createReadStream(join(dist, '404.html')).pipe(res);
    return;
  }
  res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
  createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// ---- the browser ----
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // next
    }
  }
  throw new Error('chromium not found on PATH (set CHROMIUM)');
}
const profile = mkdtempSync(join(tmpdir(), 'tarnveil-web-browser-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: findChromium(),
  headless: true,
  // Playwright adds --no-sandbox unless asked for the sandbox; only root goes without it.
  chromiumSandbox: process.getuid?.() !== 0,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 520, height: 640 },
  locale: 'es-ES',
  timezoneId: 'Europe/Madrid',
});
const outside = [];
await context.route('**/*', (route) => {
  const url = route.request().url();
  if (url.startsWith(base + '/')) return route.continue();
  outside.push(url);
  return route.abort();
});

// ---- helpers ----
const ok = (value) => ({ ok: true, value });
const err = (error) => ({ ok: false, error });
const cmdErr = (code, extra = {}) => err({ code, message: `${code} (developer text)`, ...extra });
const HOLD = { hold: true };
const NOW = Math.floor(Date.now() / 1000);
const DAY = 86400;
const POLICE = 'DIRECCION GENERAL DE LA POLICIA';
const cert = (validity, over = {}) => ({ issuer: POLICE, notBefore: NOW - 400 * DAY, notAfter: NOW + 700 * DAY, validity, daysLeft: 700, ...over });
const READY = {
  kind: 'ready',
  holder: { name: 'María José Núñez Güell' },
  reader: { name: 'Virtual PCD 00 00', version: 'v4' },
  authentication: cert('valid'),
  signing: cert('expiringSoon', { notAfter: NOW + 10 * DAY + 600, daysLeft: 10 }),
};
const A4 = { x: 0, y: 0, width: 595, height: 842 };
const DOC = {
  path: '/home/ana/Documentos/Contrato.PDF',
  name: 'Contrato.PDF',
  pages: [A4, { x: 0, y: 0, width: 300, height: 842 }, A4, A4, A4],
};
const SIGNED = {
  path: '/home/ana/Documentos/Contrato-firmado.pdf',
  name: 'Contrato-firmado.pdf',
  folder: 'Documentos',
  signer: 'MARÍA JOSÉ NÚÑEZ GÜELL',
  signedAt: NOW,
};

async function openPage({ replies = {}, storage = {}, colorScheme = 'light' } = {}) {
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => m.type() === 'error' && page.problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  await page.emulateMedia({ colorScheme });
  await page.addInitScript({ content: `window.__fakeConfig = ${JSON.stringify({ replies, storage })};\n${fakeSource}` });
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => window.__fake && window.__fake.calls.length > 0);
  return page;
}
const fake = (page, fn, a) => page.evaluate(fn, a);
const calls = (page, command) => fake(page, (c) => window.__fake.calls.filter((x) => x.command === c), command);
const setReply = (page, command, reply) => fake(page, ([c, r]) => window.__fake.set(c, r), [command, reply]);
const release = (page, command, reply) => fake(page, ([c, r]) => window.__fake.release(c, r), [command, reply]);
const emit = (page, payload) => fake(page, (p) => window.__fake.emit('app-menu', p), payload);
const waitCount = (page, command, n) =>
  page.waitForFunction(([c, k]) => window.__fake.count(c) >= k, [command, n], { timeout: 10000 });
const waitHeld = (page, command) => page.waitForFunction((c) => window.__fake.held(c) > 0, command, { timeout: 10000 });
const text = (page, testId) => page.getByTestId(testId).innerText();
const storageOf = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function axe(page, where) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(
    bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`),
    [],
    `serious accessibility violations in ${where}`,
  );
}
const shot = (page, name) => page.screenshot({ path: join(out, 'screenshots', `${name}.png`) });

async function tabTo(page, predicate, max = 25, key = 'Tab') {
  const [fn, value] = Array.isArray(predicate) ? predicate : [predicate, null];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(key);
    if (await page.evaluate(fn, value)) return;
  }
  throw new Error('focus never reached the element');
}
const focusedText = (t) => [(want) => document.activeElement?.textContent.trim() === want, t];

// ---- the tests ----
const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('first start: placeholder without badge, window shown early, Spanish menu synced', async (open) => {
  const page = await open({ replies: { card_panel: HOLD } });
  await page.getByText('Buscando tu DNIe…').waitFor();
  assert.equal(await page.getByTestId('status-badge').count(), 0);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'es');
  assert.equal(await page.title(), 'Ovek');
  assert.equal(
    await page.evaluate(() => document.querySelector('meta[name=description]').content),
    'Usa tu DNIe y tus certificados digitales sin complicaciones',
  );
  await page.waitForFunction(() => window.__fake.shown > 0);
  // Asked once, with the page already rendered; its timing rule is a unit test of the bridge
  // (fake timers), not something a loaded machine can time here.
  assert.equal(await page.evaluate(() => window.__fake.shown), 1);
  const [sync] = await calls(page, 'sync_app_menu');
  assert.equal(sync.args.locale, 'es');
  assert.equal(sync.args.theme, 'system');
  assert.equal(Object.keys(sync.args.labels).length, 20);
  assert.equal(sync.args.labels.checkForUpdates, 'Buscar actualizaciones…');
  assert.equal(sync.args.labels.view, 'Visualización');
  assert.equal(await page.getByRole('tab', { name: 'Mi DNIe' }).getAttribute('aria-selected'), 'true');
  assert.equal(await page.getByRole('tablist', { name: 'Secciones' }).count(), 1);
});

test('polling waits for each answer and asks again two seconds later', async (open) => {
  const page = await open({ replies: { card_panel: HOLD } });
  await waitHeld(page, 'card_panel');
  await sleep(2500);
  assert.equal((await calls(page, 'card_panel')).length, 1, 'a second call started before the first answered');
  const answeredAt = await page.evaluate(() => performance.now());
  await release(page, 'card_panel', ok({ kind: 'noReader' }));
  await waitCount(page, 'card_panel', 2);
  const [, second] = await calls(page, 'card_panel');
  const gap = second.at - answeredAt;
  assert.ok(gap >= 1950, `next poll only ${gap} ms after the answer`);
  await release(page, 'card_panel', cmdErr('internal'));
  await page.getByTestId('card-failure').waitFor();
  assert.equal(await text(page, 'status-badge'), 'Error');
  // The next good answer replaces the error notice.
  await waitHeld(page, 'card_panel');
  await release(page, 'card_panel', ok({ kind: 'multipleCards' }));
  await page.getByTestId('card-multiple').waitFor();
});

const VARIANTS = [
  ['unsupported', { kind: 'unsupported' }, 'card-unsupported', null, 'Ovek no puede leer el DNIe en este sistema.'],
  ['not installed', { kind: 'extensionUnavailable', reason: 'notInstalled' }, 'card-extension', 'Extensión no disponible', 'Vuelve a instalar Ovek'],
  ['disabled', { kind: 'extensionUnavailable', reason: 'disabled' }, 'card-extension', 'Extensión no disponible', 'está desactivada'],
  ['no reader', { kind: 'noReader' }, 'card-noReader', 'Sin lector', 'No se encuentra ningún lector'],
  ['no card, named reader', { kind: 'noCard', reader: { name: 'Lector USB', version: null } }, 'card-noCard', 'Sin tarjeta', 'Conectado: Lector USB'],
  ['no card, no reader known', { kind: 'noCard', reader: null }, 'card-noCard', 'Sin tarjeta', 'No hay ninguna tarjeta'],
  ['unsupported card', { kind: 'unsupportedCard' }, 'card-unsupported-card', 'Tarjeta no compatible', 'Usa un DNIe 3.0 o 4.0.'],
  ['reading', { kind: 'reading', reader: { name: 'Virtual PCD 00 00', version: 'v4' } }, 'card-reading', 'Leyendo', 'DNIe detectado'],
  ['several cards', { kind: 'multipleCards' }, 'card-multiple', 'Varias tarjetas', 'Hay más de un DNIe conectado.'],
  ['ready', READY, 'card-ready', 'Conectado', 'María José Núñez Güell'],
];

test('every card-panel variant with its badge and texts', async (open) => {
  const page = await open({ replies: { card_panel: HOLD } });
  for (const [name, panel, testId, badge, contains] of VARIANTS) {
    await waitHeld(page, 'card_panel');
    await release(page, 'card_panel', ok(panel));
    await page.getByTestId(testId).waitFor();
    const body = await text(page, testId);
    assert.ok(body.includes(contains), `${name}: "${contains}" not in ${body}`);
    const badges = page.getByTestId('status-badge');
    if (badge === null) assert.equal(await badges.count(), 0, name);
    else assert.equal(await badges.innerText(), badge, name);
    await shot(page, `card-${name.replaceAll(/[ ,]+/g, '-')}`);
  }
  // The reader is crossed out and named nowhere for "noReader", even when the reply has one.
  await waitHeld(page, 'card_panel');
  await release(page, 'card_panel', ok({ kind: 'noReader', reader: { name: 'Stale', version: null } }));
  await page.getByTestId('card-noReader').waitFor();
  assert.ok(!(await text(page, 'card-noReader')).includes('Stale'));
});

test('ready view: holder, card and reader, certificate states, issuer and PIN block', async (open) => {
  const checkedAt = Date.now() - 60_000;
  const page = await open({
    replies: { card_panel: ok(READY) },
    storage: { 'tarnveil.pinCheck': JSON.stringify({ remaining: 1, max: 3, checkedAt }) },
  });
  await page.getByTestId('card-ready').waitFor();
  const ready = await text(page, 'card-ready');
  assert.ok(ready.includes('Tarjeta DNI 4.0 · Lector Virtual PCD 00 00'), ready);
  const auth = await text(page, 'cert-authentication');
  assert.ok(auth.includes('Válido') && auth.includes('· Policía Nacional'), auth);
  const signing = await text(page, 'cert-signing');
  assert.ok(signing.includes('Caduca pronto'), signing);
  assert.ok(signing.includes('Caduca en 10 días: renuévalo en un Punto de Actualización del DNIe (PAD).'), signing);
  assert.ok(!signing.includes('Policía'), 'issuer shown for an expiring certificate');
  const squares = await page.getByTestId('pin-squares').locator('[data-filled=true]').count();
  assert.equal(squares, 1);
  assert.equal(await page.getByTestId('pin-summary').getAttribute('data-tone'), 'danger');
  assert.ok((await text(page, 'pin-block')).includes('Queda 1 intento de 3'));
  assert.ok((await text(page, 'pin-block')).includes('Última comprobación: hoy a las'));

  await setReply(page, 'card_panel', ok({
    ...READY,
    authentication: null,
    signing: cert('notYetValid', { issuer: 'OTRA AUTORIDAD', notBefore: Date.UTC(2031, 0, 2) / 1000 }),
    reader: null,
  }));
  await page.getByText('No disponible').waitFor({ timeout: 5000 });
  assert.ok((await text(page, 'cert-authentication')).includes('La tarjeta no tiene este certificado.'));
  assert.ok((await text(page, 'cert-signing')).includes('Válido a partir del 02/01/2031 · OTRA AUTORIDAD'));
  await setReply(page, 'card_panel', ok({ ...READY, signing: cert('expired', { notAfter: Date.UTC(2026, 4, 6, 12) / 1000, daysLeft: 0 }) }));
  await page.getByText('Caducado', { exact: true }).waitFor({ timeout: 5000 });
  assert.ok((await text(page, 'cert-signing')).includes('Caducó el 06/05/2026'));
});

test('stored PIN checks: tone per attempts, blocked, none', async (open) => {
  for (const [stored, tone, filled, words] of [
    [{ remaining: 2, max: 3 }, 'warning', 2, 'Quedan 2 intentos de 3'],
    [{ remaining: 3, max: 3 }, 'neutral', 3, 'Quedan 3 intentos de 3'],
    [{ remaining: 0, max: 3 }, 'danger', 0, 'El PIN está bloqueado.'],
  ]) {
    const page = await open({
      replies: { card_panel: ok(READY) },
      storage: { 'tarnveil.pinCheck': JSON.stringify({ ...stored, checkedAt: Date.parse('2026-01-05T10:00:00Z') }) },
    });
    await page.getByTestId('pin-summary').waitFor();
    assert.equal(await page.getByTestId('pin-summary').getAttribute('data-tone'), tone);
    assert.equal(await page.getByTestId('pin-squares').locator('[data-filled=true]').count(), filled);
    const block = await text(page, 'pin-block');
    assert.ok(block.includes(words), block);
    assert.ok(block.includes('el 5 ene 2026 a las 11:00'), block);
    await page.close();
  }
  const page = await open({ replies: { card_panel: ok(READY) }, storage: { 'tarnveil.pinCheck': '{"remaining":"x"}' } });
  await page.getByTestId('pin-block').waitFor();
  const block = await text(page, 'pin-block');
  assert.ok(block.includes('Todavía no has comprobado los intentos del PIN.'), block);
  assert.ok(block.includes('Punto de Actualización del DNIe (PAD)'), block);
});

test('PIN dialog: confirm, checking cannot be dismissed, result stored, low notice', async (open) => {
  const page = await open({ replies: { card_panel: ok(READY), check_pin_attempts: HOLD } });
  await page.getByRole('button', { name: 'Comprobar intentos' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('¿Comprobar los intentos del PIN?').waitFor();
  assert.ok((await dialog.innerText()).includes('si un navegador está usando el DNIe, puede volver a pedirte el PIN'));
  await shot(page, 'pin-confirm');
  await axe(page, 'PIN dialog');
  await dialog.getByRole('button', { name: 'Comprobar', exact: true }).click();
  await dialog.getByText('Leyendo el DNIe…').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Cancelar' }).isDisabled(), true);
  assert.equal(await dialog.getByRole('button', { name: 'Comprobar', exact: true }).isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await page.getByRole('dialog').count(), 1, 'dismissed while checking');
  await shot(page, 'pin-checking');
  await release(page, 'check_pin_attempts', ok({ remaining: 2, max: 3, blocked: false }));
  await dialog.getByText('Intentos del PIN').waitFor();
  assert.equal(await page.getByTestId('pin-low').getAttribute('data-tone'), 'warning');
  const stored = JSON.parse(await storageOf(page, 'tarnveil.pinCheck'));
  assert.deepEqual([stored.remaining, stored.max], [2, 3]);
  assert.ok(Math.abs(stored.checkedAt - Date.now()) < 60_000);
  await shot(page, 'pin-result');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.ok((await text(page, 'pin-block')).includes('Quedan 2 intentos de 3'));

  // One attempt left: danger notice; then blocked: no notice, remaining stored as 0.
  for (const [reply, lowTone, words] of [
    [{ remaining: 1, max: 3, blocked: false }, 'danger', 'Queda 1 intento de 3'],
    [{ remaining: 3, max: 3, blocked: true }, null, 'El PIN está bloqueado.'],
  ]) {
    await page.getByRole('button', { name: 'Comprobar intentos' }).click();
    await page.getByRole('dialog').getByText(/Última comprobación: hoy a las/).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Comprobar', exact: true }).click();
    await waitHeld(page, 'check_pin_attempts');
    await release(page, 'check_pin_attempts', ok(reply));
    await page.getByRole('dialog').getByText(words).waitFor();
    if (lowTone) assert.equal(await page.getByTestId('pin-low').getAttribute('data-tone'), lowTone);
    else assert.equal(await page.getByTestId('pin-low').count(), 0);
    await page.getByRole('dialog').getByRole('button', { name: 'Cerrar' }).click();
  }
  assert.equal(JSON.parse(await storageOf(page, 'tarnveil.pinCheck')).remaining, 0);
});

test('PIN dialog errors: the reinsert hint only where it helps', async (open) => {
  const page = await open({ replies: { card_panel: ok(READY) } });
  for (const [code, text, hint] of [
    ['noCard', 'No hay ninguna tarjeta en el lector. Introduce tu DNIe.', false],
    ['noReader', 'No se encuentra ningún lector de tarjetas.', false],
    ['notImplemented', 'Esta función todavía no está disponible.', false],
    ['secureChannelLost', 'Se ha perdido la conexión segura con el DNIe.', true],
    ['pinBlocked', 'El PIN está bloqueado.', true],
  ]) {
    await setReply(page, 'check_pin_attempts', cmdErr(code));
    await page.getByRole('button', { name: 'Comprobar intentos' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Comprobar', exact: true }).click();
    await page.getByRole('dialog').getByText(text).waitFor();
    assert.equal(await page.getByTestId('pin-reinsert').count(), hint ? 1 : 0, code);
    assert.ok(!(await page.getByRole('dialog').innerText()).includes('developer text'));
    await page.getByRole('dialog').getByRole('button', { name: 'Cerrar' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  }
  assert.equal(await storageOf(page, 'tarnveil.pinCheck'), null);
});

test('keyboard only: tabs with the arrow keys, the PIN dialog and the sign button', async (open) => {
  const page = await open({ replies: { card_panel: ok(READY), check_pin_attempts: ok({ remaining: 3, max: 3, blocked: false }), pick_pdf: ok(null) } });
  await page.getByTestId('card-ready').waitFor();
  await tabTo(page, focusedText('Comprobar intentos'));
  await page.keyboard.press('Enter');
  await page.getByRole('dialog').waitFor();
  await tabTo(page, focusedText('Comprobar'), 6);
  await page.keyboard.press('Enter');
  await page.getByRole('dialog').getByText('Quedan 3 intentos de 3').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.getByRole('tab', { name: 'Mi DNIe' }).focus();
  await page.keyboard.press('ArrowRight');
  await page.getByRole('tab', { name: 'Firmar', selected: true }).waitFor({ timeout: 3000 });
  await page.getByTestId('sign-start').waitFor({ timeout: 3000 });
  assert.equal(await page.getByTestId('card-ready').isVisible(), false);
  assert.equal(await page.getByTestId('card-ready').count(), 1, 'the card tab was unmounted');
  await tabTo(page, focusedText('Elegir PDF'), 6);
  await page.keyboard.press('Enter');
  await waitCount(page, 'pick_pdf', 1);
  await tabTo(page, () => document.activeElement?.getAttribute('role') === 'tab', 6, 'Shift+Tab');
  await page.keyboard.press('ArrowLeft');
  await page.getByRole('tab', { name: 'Mi DNIe', selected: true }).waitFor({ timeout: 3000 });
  await page.getByTestId('card-ready').waitFor({ timeout: 3000 });
});

test('language from the native menu: English at once, stored, menu synced', async (open) => {
  const page = await open({ replies: { card_panel: ok(READY) } });
  await page.getByTestId('card-ready').waitFor();
  await emit(page, { kind: 'locale', value: 'en' });
  await page.getByRole('tab', { name: 'My DNIe' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await storageOf(page, 'tarnveil.locale'), 'en');
  const sync = (await calls(page, 'sync_app_menu')).at(-1);
  assert.equal(sync.args.locale, 'en');
  assert.equal(sync.args.labels.checkForUpdates, 'Check for Updates…');
  assert.equal(sync.args.labels.quit, 'Quit Ovek');
  assert.ok((await text(page, 'cert-authentication')).includes('Spanish National Police'));
  await emit(page, { kind: 'locale', value: 'fr' });
  await emit(page, 'nonsense');
  await page.reload();
  await page.getByRole('tab', { name: 'My DNIe' }).waitFor();
  await emit(page, { kind: 'locale', value: 'es' });
  await page.getByRole('tab', { name: 'Mi DNIe' }).waitFor();
});

test('theme: system appearance followed live, stored choice from the settings', async (open) => {
  const page = await open({ colorScheme: 'dark', storage: { 'tarnveil.theme': 'sepia' } });
  const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
  assert.equal(await dark(), true);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  await emit(page, { kind: 'openSettings' });
  await page.getByRole('radio', { name: 'Oscuro' }).click();
  assert.equal(await dark(), true);
  assert.equal(await storageOf(page, 'tarnveil.theme'), 'dark');
  assert.equal((await calls(page, 'sync_app_menu')).at(-1).args.theme, 'dark');
  await page.getByRole('radio', { name: 'Claro' }).focus();
  await page.keyboard.press('Space');
  assert.equal(await dark(), false);
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await dark(), false);
  await page.getByRole('radio', { name: 'Sistema' }).click();
  assert.equal(await dark(), true);
  assert.equal(await storageOf(page, 'tarnveil.theme'), 'system');
});

async function pickDocument(page) {
  await page.getByRole('tab', { name: 'Firmar' }).click();
  await page.getByRole('button', { name: 'Elegir PDF' }).click();
  await page.getByTestId('sign-document').waitFor();
}

test('sign tab: start view, cancelled pick, document view with pages, positions and preview', async (open) => {
  const page = await open({ replies: { card_panel: ok(READY), pick_pdf: ok(null) } });
  await page.getByRole('tab', { name: 'Firmar' }).click();
  await page.getByTestId('sign-start').waitFor();
  assert.ok((await text(page, 'sign-start')).includes('Firmar PDF'));
  await page.getByRole('button', { name: 'Elegir PDF' }).click();
  await waitCount(page, 'pick_pdf', 1);
  await sleep(100);
  assert.equal(await page.getByTestId('sign-start').isVisible(), true);
  assert.equal(await page.getByTestId('sign-error').count(), 0);
  await setReply(page, 'pick_pdf', cmdErr('invalidPdf'));
  await page.getByRole('button', { name: 'Elegir PDF' }).click();
  await page.getByText('El archivo no es un PDF válido o está dañado.').waitFor();

  await setReply(page, 'pick_pdf', ok(DOC));
  await page.getByRole('button', { name: 'Elegir PDF' }).click();
  await page.getByTestId('sign-document').waitFor();
  assert.equal(await page.getByTestId('sign-error').count(), 0);
  assert.equal(await text(page, 'doc-name'), 'Contrato.PDF');
  assert.ok((await text(page, 'sign-document')).includes('5 páginas'));
  const options = await page.getByTestId('page-select').locator('option').allInnerTexts();
  assert.deepEqual(options, ['5 (última)', '1', '2', '3', '4']);
  assert.equal(await page.getByTestId('page-select').inputValue(), '5');
  const pressed = await page.getByTestId('position-grid').getByRole('button', { pressed: true }).getAttribute('aria-label');
  assert.equal(pressed, 'Abajo a la derecha');
  assert.equal(await text(page, 'position-name'), 'Abajo a la derecha');
  assert.equal(
    await page.getByTestId('preview').getAttribute('aria-label'),
    'Vista previa de la página 5 con la firma abajo a la derecha',
  );
  assert.ok((await text(page, 'sign-document')).includes('Página 5 de 5'));
  assert.ok((await text(page, 'preview-signer')).startsWith('Firmado por MARÍA JOSÉ NÚÑEZ GÜELL'));

  // The box sits where the rectangle puts it: 319/595 from the left, 36/842 from the bottom.
  const pageBox = await page.getByTestId('preview').boundingBox();
  const box = await page.getByTestId('preview-box').boundingBox();
  const border = 1;
  const inner = { x: pageBox.x + border, y: pageBox.y + border, w: pageBox.width - 2 * border, h: pageBox.height - 2 * border };
  assert.ok(Math.abs(box.x - inner.x - (inner.w * 319) / 595) < 1.5, 'box left');
  assert.ok(Math.abs(inner.y + inner.h - (box.y + box.height) - (inner.h * 36) / 842) < 1.5, 'box bottom');
  assert.ok(Math.abs(box.width - (inner.w * 240) / 595) < 1.5, 'box width');
  assert.ok(Math.abs(pageBox.width / pageBox.height - 595 / 842) < 0.02, 'page ratio');

  await page.getByRole('button', { name: 'Arriba en el centro' }).click();
  assert.equal(await text(page, 'position-name'), 'Arriba en el centro');
  const top = await page.getByTestId('preview-box').boundingBox();
  assert.ok(Math.abs(top.y - inner.y - (inner.h * 36) / 842) < 1.5, 'top box');
  await shot(page, 'sign-document');
  await axe(page, 'sign document view');

  // A page too narrow for the box: warning, no box, no signing; another page still works.
  await page.getByTestId('page-select').selectOption('2');
  await page.getByTestId('page-too-small').waitFor();
  assert.ok((await text(page, 'page-too-small')).includes('Esta página es demasiado pequeña para la firma. Elige otra página.'));
  assert.equal(await page.getByTestId('preview-box').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Firmar y guardar' }).isDisabled(), true);
  await page.getByTestId('page-select').selectOption('1');
  assert.equal(await page.getByRole('button', { name: 'Firmar y guardar' }).isDisabled(), false);
  // The card tab's state is kept while the sign tab is shown and back.
  await page.getByRole('tab', { name: 'Mi DNIe' }).click();
  await page.getByRole('tab', { name: 'Firmar' }).click();
  assert.equal(await page.getByTestId('page-select').inputValue(), '1');
});

test('sign tab: without a ready card the preview reads only the label and the date', async (open) => {
  const page = await open({ replies: { card_panel: ok({ kind: 'noCard', reader: null }), pick_pdf: ok(DOC) } });
  await pickDocument(page);
  const signer = await text(page, 'preview-signer');
  assert.equal(signer, 'Firmado por');
  const date = await page.getByTestId('preview-box').innerText();
  assert.match(date, /Fecha \d\d\/\d\d\/\d{4}/);
});

test('signing: request shape, cancelled save, failure keeps the choice, result view, tools', async (open) => {
  const page = await open({ replies: { card_panel: ok(READY), pick_pdf: ok(DOC), sign_pdf: HOLD } });
  await pickDocument(page);
  await page.getByRole('button', { name: 'Firmar y guardar' }).click();
  await page.getByText('Firmando… Si el sistema te pide el PIN del DNIe, introdúcelo en su ventana.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Elegir otro PDF' }).isDisabled(), true);
  assert.equal(await page.getByTestId('page-select').isDisabled(), true);
  const [call] = await calls(page, 'sign_pdf');
  assert.deepEqual(call.args, {
    request: {
      path: '/home/ana/Documentos/Contrato.PDF',
      page: 5,
      rect: { x: 319, y: 36, width: 240, height: 60 },
      suggestedName: 'Contrato-firmado.pdf',
      labels: { signedBy: 'Firmado por', date: 'Fecha' },
    },
  });
  await release(page, 'sign_pdf', ok(null));
  await page.getByRole('button', { name: 'Firmar y guardar' }).waitFor();
  await sleep(100);
  assert.equal(await page.getByTestId('sign-document').isVisible(), true);
  assert.equal(await page.getByTestId('sign-error').count(), 0);

  await page.getByTestId('page-select').selectOption('3');
  await page.getByRole('button', { name: 'Arriba a la izquierda' }).click();
  await page.getByRole('button', { name: 'Firmar y guardar' }).click();
  await waitHeld(page, 'sign_pdf');
  await release(page, 'sign_pdf', cmdErr('cancelled'));
  await page.getByText('Has cancelado la firma. El documento no se ha firmado.').waitFor();
  assert.equal(await page.getByTestId('page-select').inputValue(), '3');
  assert.equal(await text(page, 'position-name'), 'Arriba a la izquierda');
  assert.equal(await text(page, 'doc-name'), 'Contrato.PDF');
  assert.deepEqual((await calls(page, 'sign_pdf'))[1].args.request.rect, { x: 36, y: 746, width: 240, height: 60 });
  // Changing the position clears the error.
  await page.getByRole('button', { name: 'Abajo a la derecha' }).click();
  assert.equal(await page.getByTestId('sign-error').count(), 0);

  await page.getByRole('button', { name: 'Firmar y guardar' }).click();
  await waitHeld(page, 'sign_pdf');
  await release(page, 'sign_pdf', ok(SIGNED));
  await page.getByTestId('sign-result').waitFor();
  const result = await text(page, 'sign-result');
  assert.ok(result.includes('Documento firmado'), result);
  assert.equal(await text(page, 'signed-text'), 'Guardado como “Contrato-firmado.pdf” en Documentos.');
  assert.equal(await text(page, 'result-signer'), 'MARÍA JOSÉ NÚÑEZ GÜELL');
  assert.ok(result.includes('PAdES, firma visible en la página 3'), result);
  assert.ok(result.includes('Puedes comprobarla en Adobe Acrobat o en VALIDe.'));
  await shot(page, 'sign-result');
  await axe(page, 'sign result view');

  await setReply(page, 'reveal_signed_pdf', cmdErr('nothingSigned'));
  await page.getByRole('button', { name: 'Mostrar en la carpeta' }).click();
  await page.getByText('No hay ningún PDF firmado que abrir. Firma un documento primero.').waitFor();
  await setReply(page, 'open_signed_pdf', ok(null));
  await page.getByRole('button', { name: 'Abrir' }).click();
  await waitCount(page, 'open_signed_pdf', 1);
  assert.equal(await page.getByTestId('sign-result').isVisible(), true);

  await setReply(page, 'pick_pdf', ok({ ...DOC, name: 'otro.pdf', path: '/tmp/otro.pdf', pages: [A4] }));
  await page.getByRole('button', { name: 'Firmar otro documento' }).click();
  await page.getByTestId('sign-document').waitFor();
  assert.equal(await text(page, 'doc-name'), 'otro.pdf');
  assert.deepEqual(await page.getByTestId('page-select').locator('option').allInnerTexts(), ['1 (última)']);
});

test('settings: managed consent locked off, details, closing', async (open) => {
  const page = await open({ replies: { metrics_consent: ok({ available: true, enabled: true, asked: true, managed: true }) } });
  await emit(page, { kind: 'openSettings' });
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Tu organización ha desactivado las estadísticas de uso en este ordenador. Ovek no envía ningún dato.').waitFor();
  const sw = dialog.getByRole('switch');
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  assert.equal(await sw.isDisabled(), true);
  await dialog.getByText('¿Qué datos se envían?').click();
  await dialog.getByText(/PostHog guarda los datos/).waitFor();
  assert.ok((await dialog.innerText()).includes('Sistema sigue la apariencia del escritorio.'));
  await shot(page, 'settings-managed');
  await axe(page, 'settings dialog');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  // Reopening always reloads the consent.
  await setReply(page, 'metrics_consent', ok({ available: false, enabled: true, asked: true, managed: false }));
  await emit(page, { kind: 'openSettings' });
  await dialog.getByText('Las estadísticas de uso no están disponibles en esta versión de Ovek.').waitFor();
  assert.equal(await calls(page, 'metrics_consent').then((c) => c.length), 2);
  assert.equal(await dialog.getByRole('switch').isDisabled(), true);
  await dialog.getByRole('button', { name: 'Cerrar' }).click();
  await setReply(page, 'metrics_consent', cmdErr('internal'));
  await emit(page, { kind: 'openSettings' });
  await dialog.getByText('Algo ha fallado en Ovek. Cierra la app y vuelve a abrirla.').waitFor();
  assert.equal(await dialog.getByRole('switch').isDisabled(), true);
  await dialog.getByRole('radio', { name: 'Oscuro' }).click();
  assert.equal(await storageOf(page, 'tarnveil.theme'), 'dark');
});

test('settings: a double toggle sends one request; a failed save restores the consent', async (open) => {
  const consent = { available: true, enabled: false, asked: true, managed: false };
  const page = await open({ replies: { metrics_consent: ok(consent), set_metrics_consent: HOLD } });
  await emit(page, { kind: 'openSettings' });
  const dialog = page.getByRole('dialog');
  const sw = dialog.getByRole('switch');
  await sw.waitFor();
  await page.waitForFunction(() => !document.querySelector('[role=switch]').disabled);
  await sw.click();
  await sw.click({ force: true });
  await waitHeld(page, 'set_metrics_consent');
  await sleep(200);
  assert.deepEqual((await calls(page, 'set_metrics_consent')).map((c) => c.args), [{ enabled: true }]);
  assert.equal(await dialog.getByRole('button', { name: 'Cerrar' }).isDisabled(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('dialog').count(), 1, 'closed while saving');
  await release(page, 'set_metrics_consent', ok({ ...consent, enabled: true }));
  await page.waitForFunction(() => document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true');

  await sw.click();
  await waitHeld(page, 'set_metrics_consent');
  await release(page, 'set_metrics_consent', cmdErr('metricsSaveFailed'));
  await dialog.getByText('No se ha podido guardar tu elección sobre las métricas. Inténtalo de nuevo.').waitFor();
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  assert.equal(await sw.isDisabled(), false);
  // Keyboard: the switch toggles with Space.
  await sw.focus();
  await page.keyboard.press('Space');
  await waitHeld(page, 'set_metrics_consent');
  assert.deepEqual((await calls(page, 'set_metrics_consent')).at(-1).args, { enabled: false });
  await release(page, 'set_metrics_consent', ok(consent));
});

test('settings: opening again while a choice is being saved reloads the consent', async (open) => {
  const consent = { available: true, enabled: false, asked: true, managed: false };
  const page = await open({ replies: { metrics_consent: ok(consent), set_metrics_consent: HOLD } });
  await emit(page, { kind: 'openSettings' });
  const sw = page.getByRole('dialog').getByRole('switch');
  await sw.waitFor();
  await page.waitForFunction(() => !document.querySelector('[role=switch]').disabled);
  await setReply(page, 'metrics_consent', ok({ ...consent, enabled: true }));
  await sw.click();
  await waitHeld(page, 'set_metrics_consent');
  await emit(page, { kind: 'openSettings' });
  await waitCount(page, 'metrics_consent', 2);
  await page.waitForFunction(() => document.querySelector('[role=switch]')?.getAttribute('aria-checked') === 'true');
  assert.equal(await sw.isDisabled(), false);
  // The save's late answer belongs to the earlier opening: dropped.
  await release(page, 'set_metrics_consent', ok(consent));
  await sleep(200);
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
});

test('update dialog: one check for two menu choices, stale answers dropped, every state', async (open) => {
  const page = await open({ replies: { check_for_update: ok(null) } });
  await waitCount(page, 'check_for_update', 1); // the banner's silent check
  await setReply(page, 'check_for_update', HOLD);
  await emit(page, { kind: 'checkForUpdates' });
  await emit(page, { kind: 'checkForUpdates' });
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Buscando actualizaciones…').waitFor();
  assert.equal((await calls(page, 'check_for_update')).length, 2);
  await shot(page, 'update-checking');
  // Closing while checking is allowed; the reopened dialog shows only the second answer.
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await emit(page, { kind: 'checkForUpdates' });
  await waitCount(page, 'check_for_update', 3);
  await release(page, 'check_for_update', ok({ version: '9.9.9', currentVersion: '1.0.0' }));
  await sleep(100);
  assert.equal(await text(page, 'update-status'), 'Buscando actualizaciones…');
  await release(page, 'check_for_update', ok(null));
  await dialog.getByText('Ovek está actualizado.').waitFor();
  await shot(page, 'update-up-to-date');
  await dialog.getByRole('button', { name: 'Cerrar' }).click();

  await emit(page, { kind: 'checkForUpdates' });
  await waitHeld(page, 'check_for_update');
  await release(page, 'check_for_update', cmdErr('updateCheckFailed'));
  await dialog.getByText('No se han podido buscar actualizaciones.', { exact: false }).waitFor();
  await shot(page, 'update-failed');
  await dialog.getByRole('button', { name: 'Volver a buscar' }).click();
  await waitHeld(page, 'check_for_update');
  await release(page, 'check_for_update', ok({ version: '2.0.0', currentVersion: '1.0.0' }));
  await dialog.getByText('Hay una nueva versión de Ovek disponible: 2.0.0.').waitFor();
  await dialog.getByRole('button', { name: 'Ahora no' }).waitFor();
  await shot(page, 'update-available');
  await axe(page, 'update dialog');
  await setReply(page, 'install_update', HOLD);
  await dialog.getByRole('button', { name: 'Instalar y reiniciar' }).click();
  await dialog.getByText('Instalando la versión 2.0.0… Ovek se reiniciará al terminar.').waitFor();
  assert.equal(await dialog.getByRole('button').count(), 0);
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await page.getByRole('dialog').count(), 1, 'closed while installing');
  await emit(page, { kind: 'checkForUpdates' });
  await shot(page, 'update-installing');
  await release(page, 'install_update', cmdErr('noPendingUpdate'));
  await dialog.getByText('La actualización ya no está disponible. Busca actualizaciones de nuevo.').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Volver a buscar' }).count(), 1);
});

test('update banner: silent check at start, not now, install and its failure', async (open) => {
  for (const reply of [ok(null), cmdErr('updateCheckFailed')]) {
    const page = await open({ replies: { check_for_update: reply } });
    await waitCount(page, 'check_for_update', 1);
    await sleep(200);
    assert.equal(await page.getByTestId('update-banner').count(), 0);
    await page.close();
  }
  const page = await open({ replies: { check_for_update: ok({ version: '2.0.0', currentVersion: '1.0.0' }), install_update: HOLD } });
  const banner = page.getByRole('region', { name: 'Actualización' });
  await banner.getByText('Hay una nueva versión de Ovek disponible: 2.0.0.').waitFor();
  await shot(page, 'banner-available');
  await banner.getByRole('button', { name: 'Ahora no' }).click();
  assert.equal(await page.getByTestId('update-banner').count(), 0);
  assert.equal((await calls(page, 'check_for_update')).length, 1);

  await page.reload();
  await banner.getByRole('button', { name: 'Instalar y reiniciar' }).click();
  await banner.getByText('Instalando la versión 2.0.0… Ovek se reiniciará al terminar.').waitFor();
  assert.equal(await banner.getByRole('button').count(), 0);
  await release(page, 'install_update', cmdErr('updateInstallFailed'));
  await banner.getByText('No se ha podido instalar la actualización. Vuelve a intentarlo más tarde.').waitFor();
  await shot(page, 'banner-failed');
  await banner.getByRole('button', { name: 'Cerrar' }).click();
  assert.equal(await page.getByTestId('update-banner').count(), 0);
});

for (const locale of ['es', 'en']) {
  for (const scheme of ['light', 'dark']) {
    test(`screenshots and accessibility, ${locale} ${scheme}`, async (open) => {
      const page = await open({
        colorScheme: scheme,
        storage: {
          'tarnveil.locale': locale,
          'tarnveil.pinCheck': JSON.stringify({ remaining: 2, max: 3, checkedAt: Date.now() - 86_400_000 }),
        },
        replies: { card_panel: ok(READY), pick_pdf: ok(DOC), check_for_update: ok({ version: '2.0.0', currentVersion: '1.0.0' }) },
      });
      await page.getByTestId('card-ready').waitFor();
      await page.getByTestId('update-banner').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), scheme === 'dark');
      await page.evaluate(() => document.fonts.ready);
      await shot(page, `${locale}-${scheme}-card`);
      await axe(page, `card tab ${locale} ${scheme}`);
      await page.getByRole('tab', { name: locale === 'es' ? 'Firmar' : 'Sign' }).click();
      await page.getByRole('button', { name: locale === 'es' ? 'Elegir PDF' : 'Choose PDF' }).click();
      await page.getByTestId('sign-document').waitFor();
      await shot(page, `${locale}-${scheme}-sign`);
      await axe(page, `sign tab ${locale} ${scheme}`);
      await emit(page, { kind: 'openSettings' });
      await page.getByRole('dialog').getByRole('switch').waitFor();
      await shot(page, `${locale}-${scheme}-settings`);
      await axe(page, `settings ${locale} ${scheme}`);
      const fonts = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family));
      assert.ok(fonts.some((f) => f.includes('Inter')), `fonts loaded: ${fonts}`);
    });
  }
}

test('the accessibility check itself reports a serious fault', async (open) => {
  const page = await open();
  await page.evaluate(() => {
    const img = document.createElement('img');
    img.src = '/favicon.svg';
    document.body.append(img);
  });
  await assert.rejects(axe(page, 'a page with an unlabelled image'), /image-alt/);
});

test('the not-found page and the font licences are served from the build', async () => {
  const page = await context.newPage();
  const res = await page.goto(`${base}/no/such/page`);
  assert.equal(res.status(), 404);
  await page.getByText('Page not found', { exact: false }).waitFor();
  // The shell hashes inline scripts into the policy; the build has none to hash.
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  assert.deepEqual(html.match(/<script(?![^>]*\ssrc=)[^>]*>/g) ?? [], [], 'inline script in index.html');
  for (const name of ['Inter', 'InterTight', 'JetBrainsMono']) {
    const licence = readFileSync(join(dist, 'licenses', `${name}-OFL.txt`), 'utf8');
    assert.match(licence, /SIL OPEN FONT LICENSE Version 1\.1/i);
  }
  await page.close();
});

// ---- run ----
let passed = 0;
let failed = 0;
for (const { name, fn } of tests) {
  if (only && !name.includes(only)) continue;
  const pages = [];
  const open = async (options) => {
    const page = await openPage(options);
    pages.push(page);
    return page;
  };
  const started = Date.now();
  try {
    await fn(open);
    for (const page of pages) assert.deepEqual(page.problems, [], 'console errors');
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(e.stack || e).split('\n').slice(0, 6).join('\n     ')}`);
    const last = pages.filter((p) => !p.isClosed()).at(-1);
    if (last) await last.screenshot({ path: join(out, `failed-${name.replaceAll(/\W+/g, '-')}.png`) }).catch(() => {});
  } finally {
    for (const page of pages) if (!page.isClosed()) await page.close();
  }
}
if (outside.length) {
  failed++;
  console.log(`FAIL requests outside the page's own origin: ${[...new Set(outside)].join(', ')}`);
} else passed++;

await context.close();
server.close();
rmSync(profile, { recursive: true, force: true });
console.log(`screenshots in ${join(out, 'screenshots')}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
