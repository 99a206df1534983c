// Prints what the production build weighs, beside the build it replaces.
import { readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const ORIGINAL_EXPANDED = 1_258_858;
const dist = process.argv[2];
const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push({ path: relative(dist, path), size: statSync(path).size });
  }
})(dist);

const sum = (test) => files.filter((f) => test(f.path)).reduce((n, f) => n + f.size, 0);
const scripts = sum((p) => p.endsWith('.js'));
const styles = sum((p) => p.endsWith('.css'));
const fonts = sum((p) => p.endsWith('.woff2'));
const total = sum(() => true);
const n = (v) => v.toLocaleString('en-US');
console.log(
  `web build: scripts ${n(scripts)} + style sheet ${n(styles)} + fonts ${n(fonts)} = ${n(scripts + styles + fonts)} bytes; ` +
    `all ${files.length} files ${n(total)} bytes (original build: 1,258,858 bytes expanded, ` +
    `${((total / ORIGINAL_EXPANDED) * 100).toFixed(1)}% of it)`,
);
