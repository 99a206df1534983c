import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const root = join(__dirname, '../../src');
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : /\.tsx?$/.test(name) ? [path] : [];
  });
}
const files = sources(root).map((path) => ({ path: path.slice(root.length + 1), text: readFileSync(path, 'utf8') }));

describe('page sources', () => {
  it('reach the shell only through the bridge module', () => {
    const touching = files.filter((f) => /webkit|__ovekEvent|messageHandlers/.test(f.text)).map((f) => f.path);
    expect(touching).toEqual(['bridge.ts']);
  });

  it('build no markup from text, evaluate no code and open no connection', () => {
    const banned = /innerHTML|outerHTML|dangerouslySetInnerHTML|insertAdjacentHTML|document\.write|\beval\s*\(|new Function|\bfetch\s*\(|XMLHttpRequest|WebSocket|EventSource|sendBeacon/;
    expect(files.filter((f) => banned.test(f.text)).map((f) => f.path)).toEqual([]);
  });
});
