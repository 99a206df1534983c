import { IntlMessageFormat } from 'intl-messageformat';
import { en } from './en';
import { es, type Catalogue } from './es';

export type Locale = 'es' | 'en';
export const catalogues: Record<Locale, Catalogue> = { es, en };

type Group = keyof Catalogue;
export type TextKey = { [G in Group]: `${G}.${Extract<keyof Catalogue[G], string>}` }[Group];
export type TextArgs = Record<string, string | number>;
export type Translate = (key: TextKey, args?: TextArgs) => string;

export function flatten(catalogue: Catalogue): Map<string, string> {
  const out = new Map<string, string>();
  for (const [group, texts] of Object.entries(catalogue)) {
    for (const [key, text] of Object.entries(texts as Record<string, string>)) out.set(`${group}.${key}`, text);
  }
  return out;
}

const compiled = new Map<string, IntlMessageFormat>();

export function format(locale: Locale, key: TextKey, args?: TextArgs): string {
  const cacheKey = `${locale}:${key}`;
  let message = compiled.get(cacheKey);
  if (!message) {
    const [group, name] = key.split('.') as [Group, string];
    const text = (catalogues[locale][group] as Record<string, string> | undefined)?.[name];
    if (text === undefined) return key;
    message = new IntlMessageFormat(text, locale);
    compiled.set(cacheKey, message);
  }
  return String(message.format(args));
}

export function translator(locale: Locale): Translate {
  return (key, args) => format(locale, key, args);
}
