import type { Locale, Translate } from './i18n/catalog';

export const TIME_ZONE = 'Europe/Madrid';
const DAY_MS = 86_400_000;
const tag = (locale: Locale) => (locale === 'es' ? 'es-ES' : 'en-GB');

const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(locale: Locale, kind: 'short' | 'medium' | 'time'): Intl.DateTimeFormat {
  const key = `${locale}:${kind}`;
  let f = formatters.get(key);
  if (!f) {
    const options: Intl.DateTimeFormatOptions =
      kind === 'short'
        ? { day: '2-digit', month: '2-digit', year: 'numeric' }
        : kind === 'medium'
          ? { day: 'numeric', month: 'short', year: 'numeric' }
          : { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
    f = new Intl.DateTimeFormat(tag(locale), { ...options, timeZone: TIME_ZONE });
    formatters.set(key, f);
  }
  return f;
}

export const shortDate = (ms: number, locale: Locale) => formatter(locale, 'short').format(ms);
export const mediumDate = (ms: number, locale: Locale) => formatter(locale, 'medium').format(ms);
export const shortTime = (ms: number, locale: Locale) => formatter(locale, 'time').format(ms);
export const unixDate = (seconds: number, locale: Locale) => shortDate(seconds * 1000, locale);

const dayParts = new Intl.DateTimeFormat('en-CA', { timeZone: TIME_ZONE, year: 'numeric', month: '2-digit', day: '2-digit' });

// The calendar day in Madrid as "yyyy-mm-dd".
export const madridDay = (ms: number) => dayParts.format(ms);

// The calendar day before the given Madrid day. Subtracting 24 hours from "now" would skip or
// repeat a day in the hour after midnight next to a daylight-saving change.
export function dayBefore(day: string): string {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d) - DAY_MS).toISOString().slice(0, 10);
}

// "when" of a PIN check: today, yesterday or a medium date, always with the time, in Madrid.
export function checkTime(checkedAt: number, now: number, locale: Locale, t: Translate): string {
  const day = madridDay(checkedAt);
  const time = shortTime(checkedAt, locale);
  const today = madridDay(now);
  if (day === today) return t('pinCheck.checkedToday', { time });
  if (day === dayBefore(today)) return t('pinCheck.checkedYesterday', { time });
  return t('pinCheck.checkedOn', { date: mediumDate(checkedAt, locale), time });
}
