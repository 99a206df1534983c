import { describe, expect, it } from 'vitest';
import { COMMAND_ERROR_CODES, errorText } from '../../src/errors';
import { format, translator } from '../../src/i18n/catalog';

const en = translator('en');
const es = translator('es');

describe('errorText', () => {
  it('gives each of the 29 codes its own text in both languages', () => {
    expect(COMMAND_ERROR_CODES).toHaveLength(29);
    expect(new Set(COMMAND_ERROR_CODES).size).toBe(29);
    for (const code of COMMAND_ERROR_CODES) {
      if (code === 'wrongPin') continue;
      const error = { code, message: 'ignored' };
      expect(errorText(error, en)).toBe(format('en', `errors.${code}` as never));
      expect(errorText(error, es)).toBe(format('es', `errors.${code}` as never));
      expect(errorText(error, en)).not.toBe(en('errors.unknown'));
    }
  });

  it('reads the attempts left of a wrong PIN', () => {
    expect(errorText({ code: 'wrongPin', message: 'x', remaining: 0 }, en)).toBe(en('errors.pinBlocked'));
    expect(errorText({ code: 'wrongPin', message: 'x' }, en)).toBe('Wrong PIN.');
    expect(errorText({ code: 'wrongPin', message: 'x', remaining: 1 }, en)).toBe(
      'Wrong PIN. You have 1 attempt left before it is blocked.',
    );
    expect(errorText({ code: 'wrongPin', message: 'x', remaining: 2 }, es)).toBe(
      'PIN incorrecto. Te quedan 2 intentos antes de que se bloquee.',
    );
  });

  it.each([
    ['an unknown code', { code: 'noCardd', message: 'x' }],
    ['a code in another case', { code: 'NOCARD', message: 'x' }],
    ['a plain text from the shell', 'invalid args `locale` for command `sync_app_menu`'],
    ['a code without message', { code: 'noCard' }],
    ['a message that is not text', { code: 'noCard', message: 3 }],
    ['null', null],
    ['a number', 7],
    ['an inherited code name', { code: 'toString', message: 'x' }],
  ])('shows the generic text for %s', (_, value) => {
    expect(errorText(value, en)).toBe('An unexpected error occurred. Try again.');
  });

  it('never shows the message', () => {
    expect(errorText({ code: 'noCard', message: 'SECRET DETAIL' }, en)).not.toContain('SECRET');
  });
});
