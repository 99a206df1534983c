import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n/catalog';
import { checkTime, dayBefore, shortDate, shortTime, unixDate } from '../../src/time';

const en = translator('en');
const es = translator('es');
const at = (iso: string) => Date.parse(iso);

describe('check time in Europe/Madrid', () => {
  it.each([
    ['today', '2027-03-10T08:05:00+01:00', '2027-03-10T12:00:00+01:00', 'today at 08:05', 'hoy a las 08:05'],
    // 22:30 and 23:10 UTC are the same UTC day, but midnight has passed in Madrid.
    ['yesterday 23:30', '2027-03-10T23:30:00+01:00', '2027-03-11T00:10:00+01:00', 'yesterday at 23:30', 'ayer a las 23:30'],
    ['older', '2027-01-05T09:07:00+01:00', '2027-03-10T12:00:00+01:00', 'on 5 Jan 2027 at 09:07', 'el 5 ene 2027 a las 09:07'],
    ['in summer time', '2027-07-01T21:15:00+02:00', '2027-07-01T23:59:00+02:00', 'today at 21:15', 'hoy a las 21:15'],
    // Clocks go forward on 28 March 2027: the previous day is still "yesterday".
    ['across spring forward', '2027-03-27T23:30:00+01:00', '2027-03-28T12:00:00+02:00', 'yesterday at 23:30', 'ayer a las 23:30'],
    ['just after midnight after spring forward', '2027-03-28T10:00:00+02:00', '2027-03-29T00:30:00+02:00', 'yesterday at 10:00', 'ayer a las 10:00'],
    ['two days back after spring forward', '2027-03-27T23:45:00+01:00', '2027-03-29T00:30:00+02:00', 'on 27 Mar 2027 at 23:45', 'el 27 mar 2027 a las 23:45'],
    // Clocks go back on 31 October 2027: a 25-hour day.
    ['late on the long autumn day', '2027-10-30T20:00:00+02:00', '2027-10-31T23:30:00+01:00', 'yesterday at 20:00', 'ayer a las 20:00'],
  ])('%s', (_, check, now, english, spanish) => {
    expect(checkTime(at(check), at(now), 'en', en)).toBe(english);
    expect(checkTime(at(check), at(now), 'es', es)).toBe(spanish);
  });

  it('formats short dates as dd/mm/yyyy and times on a 24-hour clock in both languages', () => {
    const ms = at('2027-02-03T23:04:00Z'); // 00:04 on 4 February in Madrid
    expect(shortDate(ms, 'es')).toBe('04/02/2027');
    expect(shortDate(ms, 'en')).toBe('04/02/2027');
    expect(shortTime(ms, 'en')).toBe('00:04');
    expect(unixDate(1893456000, 'es')).toBe('01/01/2030');
  });

  it('steps back over month and year ends', () => {
    expect(dayBefore('2027-03-01')).toBe('2027-02-28');
    expect(dayBefore('2028-03-01')).toBe('2028-02-29');
    expect(dayBefore('2027-01-01')).toBe('2026-12-31');
  });
});
