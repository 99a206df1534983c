import { IntlMessageFormat } from 'intl-messageformat';
import { describe, expect, it } from 'vitest';
import { catalogues, flatten, format } from '../../src/i18n/catalog';
import { MENU_KEYS } from '../../src/menu';
import { COMMAND_ERROR_CODES } from '../../src/errors';

const es = flatten(catalogues.es);
const en = flatten(catalogues.en);

describe('text catalogues', () => {
  it('have the same 187 keys in the eight groups', () => {
    expect([...es.keys()].sort()).toEqual([...en.keys()].sort());
    expect(es.size).toBe(187);
    const groups = new Map<string, number>();
    for (const key of es.keys()) groups.set(key.split('.')[0], (groups.get(key.split('.')[0]) ?? 0) + 1);
    expect(Object.fromEntries(groups)).toEqual({
      app: 2, menu: 20, card: 55, pinCheck: 15, sign: 35, settings: 19, update: 10, errors: 31,
    });
  });

  it('hold a text for every menu key and every command error code, plus unknown and the PIN variants', () => {
    for (const key of MENU_KEYS) expect(es.has(`menu.${key}`)).toBe(true);
    for (const code of COMMAND_ERROR_CODES) expect(en.has(`errors.${code}`)).toBe(true);
    for (const key of ['errors.unknown', 'errors.wrongPinNoCount']) expect(en.has(key)).toBe(true);
  });

  it('parse as ICU messages and use no quote character that ICU would swallow', () => {
    for (const [name, cat] of [['es', es], ['en', en]] as const) {
      for (const [key, text] of cat) {
        expect(() => new IntlMessageFormat(text, name), `${name} ${key}`).not.toThrow();
        expect(text.includes("'"), `${name} ${key}`).toBe(false);
      }
    }
  });

  it('speak of the Linux desktop where the system is meant', () => {
    const wording: [string, RegExp, RegExp][] = [
      ['card.extensionNotInstalled', /al sistema.*Vuelve a instalar Ovek/, /the system.*Reinstall Ovek/],
      // The way to turn it on under Linux: the registration tool's own command.
      ['card.extensionDisabled', /al sistema.*«pluginkit -e use -i com\.velmora\.tarnveil\.token»/,
        /the system.*“pluginkit -e use -i com\.velmora\.tarnveil\.token”/],
      ['sign.signHint', /El sistema te pedirá el PIN/, /The system will ask for the PIN/],
      ['sign.reveal', /^Mostrar en la carpeta$/, /^Show in folder$/],
      ['settings.themeHint', /apariencia del escritorio/, /desktop appearance/],
    ];
    for (const [key, spanish, english] of wording) {
      expect(es.get(key), `es ${key}`).toMatch(spanish);
      expect(en.get(key), `en ${key}`).toMatch(english);
    }
  });

  it('format plurals, selects and arguments in each language', () => {
    expect(format('en', 'card.expiringSoon', { days: 0 })).toMatch(/^Expires in less than a day: renew it/);
    expect(format('en', 'card.expiringSoon', { days: 1 })).toMatch(/^Expires in 1 day:/);
    expect(format('es', 'card.expiringSoon', { days: 10 })).toMatch(/^Caduca en 10 días:/);
    expect(format('en', 'pinCheck.remaining', { count: 1, max: 3 })).toBe('1 attempt left out of 3');
    expect(format('es', 'sign.suggestedName', { name: 'Contrato' })).toBe('Contrato-firmado.pdf');
    expect(format('en', 'sign.preview', { page: 2, position: 'topCenter' })).toContain('top centre');
    expect(format('es', 'sign.lastPage', { page: 5 })).toBe('5 (última)');
    expect(format('en', 'app.title')).toBe('Ovek');
    expect(format('es', 'app.title')).toBe('Ovek');
  });
});
